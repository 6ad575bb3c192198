// Parent-frequency tallies of single-parent and multi-parent states.
#include <vector>

#include <gtest/gtest.h>

#include "sampler.h"

namespace {

// An n x n int tally as a row-pointer matrix over one owned block.
class Tally {
 public:
  // Widening to size_t before multiplying keeps n * n from overflowing int.
  explicit Tally(int n) : n_(n), block_(static_cast<std::size_t>(n) * n, 0), rows_(n) {
    // Row i starts at element i * n, so writes through rows() land in the block that at() and
    // all() read. The pointers stay valid only while block_ is never resized.
    for (int i = 0; i < n; ++i) rows_[i] = block_.data() + static_cast<std::size_t>(i) * n;
  }
  int **rows() { return rows_.data(); }
  // Both indices are 0-based while node ids start at 1: node 1 with parent 2 is at(0, 1).
  int at(int i, int k) const { return block_[static_cast<std::size_t>(i) * n_ + k]; }
  const std::vector<int> &all() const { return block_; }

 private:
  int n_;
  std::vector<int> block_;
  std::vector<int *> rows_;
};

TEST(RedPromPreBIC, AddsOnlyNodesFlaggedExactlyOne) {
  Tally tally(4);
  // Nodes 2 and 3 carry valid parent ids, so only their flags, 0 and 2, keep them out of the
  // tally.
  std::vector<int> hasParent = {1, 0, 2, 1};
  std::vector<int> parent = {2, 3, 1, 4};
  RedPromPreBIC(4, hasParent.data(), parent.data(), tally.rows());
  std::vector<int> expected(16, 0);
  expected[0 * 4 + 1] = 1;  // node 1, parent 2
  expected[3 * 4 + 3] = 1;  // node 4 as its own parent
  EXPECT_EQ(tally.all(), expected);

  // A second call on the same tally shows that counts accumulate instead of starting over.
  RedPromPreBIC(4, hasParent.data(), parent.data(), tally.rows());
  EXPECT_EQ(tally.at(0, 1), 2);
  EXPECT_EQ(tally.at(3, 3), 2);
  EXPECT_EQ(tally.at(2, 0), 0) << "a flag of 2 adds nothing";
}

TEST(RedProm, CountsEveryListedParentIncludingRepeats) {
  Tally tally(3);
  std::vector<int> nParents = {2, 0, 3};
  // The 9s lie past each node's count and are no valid id among 3 nodes, so they must not be used.
  std::vector<int> row0 = {3, 3, 9}, row1 = {9, 9, 9}, row2 = {1, 2, 3};
  std::vector<int *> lists = {row0.data(), row1.data(), row2.data()};
  RedProm(3, nParents.data(), lists.data(), tally.rows());
  // Row 0 lists parent 3 twice, giving 2 in its last column; row 2 gives one to each column, its
  // own included.
  EXPECT_EQ(tally.all(), (std::vector<int>{0, 0, 2, 0, 0, 0, 1, 1, 1}));
}

TEST(Tallies, NothingChangesForEmptyOrNegativeCounts) {
  for (int n : {0, -3}) {
    Tally tally(2);
    std::vector<int> ones = {1, 1}, parent = {1, 2};
    std::vector<int *> lists = {parent.data(), parent.data()};
    RedPromPreBIC(n, ones.data(), parent.data(), tally.rows());
    RedProm(n, ones.data(), lists.data(), tally.rows());
    EXPECT_EQ(tally.all(), std::vector<int>(4, 0)) << "n = " << n;
  }
  Tally tally(2);
  std::vector<int> negative = {-1, 0}, parent = {1, 2};
  std::vector<int *> lists = {parent.data(), parent.data()};
  RedProm(2, negative.data(), lists.data(), tally.rows());
  EXPECT_EQ(tally.all(), std::vector<int>(4, 0));
}

TEST(Tallies, IdsBelowOneOrMissingArraysLeaveTheTallyAsItWas) {
  struct Case {
    const char *name;
    std::vector<int> parent;
  };
  // In each case one id is valid, yet the tally must stay all zero: a bad id cancels the whole
  // call, even for a good node before it.
  for (const Case &c : {Case{"id 0 after a good one", {2, 0}}, Case{"negative id", {-4, 1}}}) {
    Tally tally(2);
    std::vector<int> parent = c.parent, ones = {1, 1};
    std::vector<int *> lists = {&parent[0], &parent[1]};
    RedPromPreBIC(2, ones.data(), parent.data(), tally.rows());
    RedProm(2, ones.data(), lists.data(), tally.rows());
    EXPECT_EQ(tally.all(), std::vector<int>(4, 0)) << c.name;
  }
  // A node without its flag set is not read: its id does not matter.
  Tally tally(2);
  std::vector<int> flags = {1, 0}, parent = {2, 0};
  RedPromPreBIC(2, flags.data(), parent.data(), tally.rows());
  EXPECT_EQ(tally.all(), (std::vector<int>{0, 1, 0, 0}));
  RedPromPreBIC(2, nullptr, parent.data(), tally.rows());
  RedPromPreBIC(2, flags.data(), parent.data(), nullptr);
  RedProm(2, flags.data(), nullptr, tally.rows());
  // Still 1 and not 2: the calls with a null array added nothing for node 1.
  EXPECT_EQ(tally.all(), (std::vector<int>{0, 1, 0, 0}));
}

TEST(Tallies, SingleParentListsTallyLikeFlags) {
  const int n = 5;
  std::vector<int> parent = {2, 5, 1, 1, 3};
  std::vector<int> ones(n, 1);
  std::vector<int *> lists(n);
  // Each list is a single element inside parent, so both functions see the same ids.
  for (int i = 0; i < n; ++i) lists[i] = &parent[i];
  Tally byFlags(n), byLists(n);
  RedPromPreBIC(n, ones.data(), parent.data(), byFlags.rows());
  RedProm(n, ones.data(), lists.data(), byLists.rows());
  EXPECT_EQ(byFlags.all(), byLists.all());
}

}  // namespace
