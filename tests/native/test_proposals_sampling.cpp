// Uniform and weighted draws without replacement, and the extreme scans.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "proposals.h"
#include "test_proposals_support.h"

namespace {

using proptest::expectedUniform;
using proptest::expectedWeighted;
using proptest::UniformStream;
using proptest::WeightedOutcome;

// Every ordered comparison with NaN is false, so a NaN can neither replace the current extreme nor
// be replaced by a later value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ExtremeScans, WorkedCases) {
  struct IntCase {
    std::vector<int> v;
    int n;
    int expected;
  };
  // Ties go to the first position, and n rather than the vector length bounds the scan: {5, 1}
  // with n = 1 gives 0 although a smaller value follows.
  for (const IntCase &c : std::vector<IntCase>{
           {{3, 1, 1}, 3, 1}, {{4}, 1, 0}, {{9, 8, 7, -2}, 4, 3}, {{2, 2}, 2, 0},
           {{5, 1}, 1, 0}}) {
    std::vector<int> v = c.v;
    EXPECT_EQ(minimo_ind_int(c.n, v.data()), c.expected);
  }

  struct DoubleCase {
    std::vector<double> v;
    int n;
    int minAt;
    int maxAt;
    double maxValue;
  };
  // The minimum is expected to start from the first element, so a leading NaN stays at index 0.
  // The maximum starts from -320000 instead: a leading NaN is passed over, and when no entry
  // exceeds that floor the index is 0 and the value -320000, as for {-400000, -500000}.
  for (const DoubleCase &c : std::vector<DoubleCase>{
           {{2.0, kNaN, 1.0}, 3, 2, 0, 2.0},
           {{kNaN, 0.5, -1.0}, 3, 0, 1, 0.5},
           {{5, 7, 7}, 3, 0, 1, 7},
           {{1.5, kNaN}, 2, 0, 0, 1.5},
           {{-400000, -500000}, 2, 1, 0, -320000},
           {{-320000, -1e9, -320000.5}, 3, 1, 0, -320000},
           {{-400000, 3, 3}, 3, 0, 1, 3},
       }) {
    std::vector<double> v = c.v;
    EXPECT_EQ(minimo_ind(c.n, v.data()), c.minAt);
    EXPECT_EQ(maximo_ind(c.n, v.data()), c.maxAt);
    EXPECT_EQ(maximo(c.n, v.data()), c.maxValue);
  }
}

// The null pointer makes any read of an element fail, and the negative counts show that they are
// treated like 0. What comes back is the starting index or the starting value.
TEST(ExtremeScans, EmptyInputReadsNothing) {
  EXPECT_EQ(minimo_ind_int(0, nullptr), 0);
  EXPECT_EQ(minimo_ind_int(-3, nullptr), 0);
  EXPECT_EQ(minimo_ind(0, nullptr), 0);
  EXPECT_EQ(maximo_ind(0, nullptr), 0);
  EXPECT_EQ(maximo(-1, nullptr), -320000.0);
}

TEST(SampleFun, MatchesRStreamAndStoredState) {
  std::mt19937 gen(11);
  for (int seed = 1; seed <= 150; ++seed) {
    const int nPool = 1 + static_cast<int>(gen() % 9);
    // Between 0 and nPool, so a draw without replacement can always be filled. With 0 the state
    // must equal the one right after seeding.
    const int nDraw = static_cast<int>(gen() % (nPool + 1));
    std::vector<int> values(nPool);
    for (int &v : values) v = static_cast<int>(gen() % 100) - 20;

    UniformStream stream(seed, nDraw);
    std::vector<int> dst(nDraw, -1);
    EXPECT_EQ(SampleFun(nDraw, nPool, nPool, values.data(), dst.data()), dst.data());
    // Snapshot taken first, because expectStateAfter reseeds R to compute its reference.
    const std::vector<int> stateNow = rtest::randomSeed();

    EXPECT_EQ(dst, expectedUniform(stream, nDraw, values)) << "seed " << seed;
    proptest::expectStateAfter(stateNow, stream);
  }
}

TEST(SampleFun, FullDrawIsPermutationAndSizeIsFloorOfFourU) {
  std::vector<int> values{10, 20, 30, 40, 50};
  for (int seed = 1; seed <= 30; ++seed) {
    rtest::setSeed(seed);
    std::vector<int> dst(5, 0);
    SampleFun(5, 5, 5, values.data(), dst.data());
    std::vector<int> sorted = dst;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, values);
  }
  // Each value equals its own position, so the single pick shows directly which index the uniform
  // selected.
  std::vector<int> sizes{0, 1, 2, 3};
  for (int seed = 1; seed <= 30; ++seed) {
    const double u = rtest::uniformsAfterSeed(seed, 1)[0];
    int k = -1;
    SampleFun(1, 4, 4, sizes.data(), &k);
    EXPECT_EQ(k, static_cast<int>(std::floor(4 * u)));
  }
}

TEST(SamplePesoFun, MatchesRStreamAndStoredState) {
  std::mt19937 gen(23);
  for (int seed = 1; seed <= 150; ++seed) {
    const int nPool = 1 + static_cast<int>(gen() % 7);
    std::vector<int> values(nPool);
    std::vector<double> weights(nPool);
    int positive = 0;
    for (int i = 0; i < nPool; ++i) {
      values[i] = 100 + i;
      // Small whole weights keep sums and differences exact in double, so the reference and the
      // function can be compared for equality.
      weights[i] = static_cast<double>(gen() % 4);  // zeros included
      positive += weights[i] > 0;
    }
    // Gives the pool at least one drawable entry; without it the total would be 0.
    if (positive == 0) weights[0] = 2.0;
    positive = std::max(positive, 1);
    // No more draws than positive weights, so each draw finds an entry to pick.
    const int nDraw = static_cast<int>(gen() % (positive + 1));

    UniformStream stream(seed, nDraw);
    std::vector<int> dst(nDraw, -1);
    // The function changes the weights it is given, so it gets a copy and the originals go to the
    // reference.
    std::vector<double> w = weights;
    EXPECT_EQ(SamplePesoFun(nDraw, nPool, nPool, values.data(), w.data(), dst.data()),
              dst.data());
    const std::vector<int> stateNow = rtest::randomSeed();

    const WeightedOutcome want = expectedWeighted(stream, nDraw, values, weights);
    EXPECT_EQ(dst, want.picks) << "seed " << seed;
    // The weights left behind are part of the contract: a drawn position is refilled with the last
    // live weight.
    EXPECT_EQ(w, want.weightsAfter) << "seed " << seed;
    proptest::expectStateAfter(stateNow, stream);
  }
}

TEST(SamplePesoFun, WorkedCases) {
  // Weight 0 is never drawn.
  for (int seed = 1; seed <= 40; ++seed) {
    rtest::setSeed(seed);
    std::vector<int> values{7, 8, 9};
    std::vector<double> w{0, 5, 0};
    int dst = -1;
    SamplePesoFun(1, 3, 3, values.data(), w.data(), &dst);
    EXPECT_EQ(dst, 8);
  }
  // Both drawn; the weights left reveal which went first.
  for (int seed = 1; seed <= 40; ++seed) {
    rtest::setSeed(seed);
    std::vector<int> values{1, 2};
    // If 1 goes first, the last weight 3 is moved into its slot, leaving {3, 3}. If 2 goes first,
    // it already is the last live entry and is copied onto itself, leaving {1, 3}.
    std::vector<double> w{1, 3};
    std::vector<int> dst(2, -1);
    SamplePesoFun(2, 2, 2, values.data(), w.data(), dst.data());
    if (dst[0] == 1) {
      EXPECT_EQ(dst[1], 2);
      EXPECT_EQ(w, (std::vector<double>{3, 3}));
    } else {
      EXPECT_EQ(dst, (std::vector<int>{2, 1}));
      EXPECT_EQ(w, (std::vector<double>{1, 3}));
    }
  }
}

TEST(SamplePesoFun, DrawOnABoundaryGoesToTheLaterPosition) {
  // Weights (5, 3): u = 0.625 puts the draw at exactly 5.0.
  ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({0.625}));
  std::vector<int> values{10, 11};
  std::vector<double> w{5, 3};
  int dst = -1;
  // 0.625 * 8 = 5.0 is not below 5, so the scan moves on to the second entry. That is also the
  // last live one, so the weights stay as they were.
  SamplePesoFun(1, 2, 2, values.data(), w.data(), &dst);
  EXPECT_EQ(dst, 11);
  EXPECT_EQ(w, (std::vector<double>{5, 3}));
}

TEST(SamplePesoFun, DrawThatPicksNothingLeavesDstSlot) {
  // All weights zero: total is 0, every scan passes without a pick.
  rtest::setSeed(3);
  std::vector<int> values{4, 5};
  std::vector<double> w{0, 0};
  std::vector<int> dst{-11, -12};
  // Each draw gives u = 0, and 0 < 0 is false at both positions. The two different markers in dst
  // show that neither slot is written.
  SamplePesoFun(2, 2, 2, values.data(), w.data(), dst.data());
  EXPECT_EQ(dst, (std::vector<int>{-11, -12}));
  EXPECT_EQ(w, (std::vector<double>{0, 0}));
}

TEST(SamplingDraws, NoDrawLeavesDstAndGeneratorAlone) {
  std::vector<int> values{1, 2, 3};
  std::vector<double> w{1, 1, 1};
  std::vector<int> dst{-5, -6};
  EXPECT_FALSE(proptest::touchesGenerator(
      [&] { SampleFun(0, 3, 3, values.data(), dst.data()); }));
  EXPECT_FALSE(proptest::touchesGenerator(
      [&] { SamplePesoFun(0, 3, 3, values.data(), w.data(), dst.data()); }));
  // Checked before the last call below, which does write to dst.
  EXPECT_EQ(dst, (std::vector<int>{-5, -6}));
  EXPECT_EQ(w, (std::vector<double>{1, 1, 1}));
  // And the detector does see a call that draws.
  EXPECT_TRUE(proptest::touchesGenerator(
      [&] { SampleFun(1, 3, 3, values.data(), dst.data()); }));
}

}  // namespace
