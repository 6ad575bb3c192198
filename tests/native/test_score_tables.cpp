// The score-table engine's stop callback: asked on the calling thread only,
// between chunks of parallel work, and a stop ends the build with the
// interrupted status; a build that is not stopped matches one without a
// callback bit for bit, and its fingerprint is that of the finished table.
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "score_tables.h"
#include "set_scores.h"

namespace {

struct CallbackLog {
  std::thread::id caller;
  int calls = 0;
  int offThread = 0;
  bool stopAtFirst = false;
};
CallbackLog callbackLog;

bool recordingStop() {
  ++callbackLog.calls;
  if (std::this_thread::get_id() != callbackLog.caller) ++callbackLog.offThread;
  return callbackLog.stopAtFirst;
}

void resetLog(bool stopAtFirst) {
  callbackLog = CallbackLog();
  callbackLog.caller = std::this_thread::get_id();
  callbackLog.stopAtFirst = stopAtFirst;
}

// 400 rows x 2000 nodes: 11 parent blocks, a few per chunk, so the build
// asks the callback more than once.
class ScoreTablesStop : public ::testing::Test {
 protected:
  static constexpr int kRows = 400;
  static constexpr int kNodes = 2000;

  void SetUp() override {
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    data_.resize(static_cast<std::size_t>(kRows) * kNodes);
    for (double &v : data_) v = normal(rng);
  }

  orvanel::TableStatus build(int threads, orvanel::StopRequested stop, std::vector<double> &table,
                             std::uint64_t &fingerprint) {
    std::vector<double> noParent(kNodes);
    table.assign(static_cast<std::size_t>(kNodes) * kNodes, 0.0);
    return orvanel::singleParentScores(data_.data(), kRows, kNodes, 0, threads, noParent.data(),
                                       table.data(), &fingerprint, stop);
  }

  std::vector<double> data_;
};

// The own-lag build adds a pass (the parents' Gram matrix) with stops of its
// own; the candidate scan and the set scores run on helper threads of their
// own. All ask the callback on the calling thread only (if at all: 2000
// nodes are one chunk of sets), and give the same results on any number of
// threads.
TEST_F(ScoreTablesStop, OwnLagBuildAndSetScoresStopOnTheCallingThreadAndAgreeAcrossThreads) {
  orvanel::FixedColumns fixed;
  fixed.ownLag = true;
  const orvanel::PairedRows rows = orvanel::PairedRows::lagged(data_.data(), kRows, 1);
  std::vector<double> noParent(kNodes), table(static_cast<std::size_t>(kNodes) * kNodes);
  std::uint64_t fingerprint = 0;
  int collinear = 0;
  resetLog(true);
  EXPECT_EQ(orvanel::singleParentScores(rows, kNodes, fixed, 3, noParent.data(), table.data(), &fingerprint,
                                        &collinear, recordingStop),
            orvanel::TableStatus::interrupted);
  EXPECT_EQ(callbackLog.calls, 1);
  EXPECT_EQ(callbackLog.offThread, 0);
  ASSERT_EQ(orvanel::singleParentScores(rows, kNodes, fixed, 3, noParent.data(), table.data(), &fingerprint,
                                        &collinear, nullptr),
            orvanel::TableStatus::ok);
  EXPECT_EQ(collinear, -1);

  orvanel::PreparedColumns columns;
  ASSERT_EQ(orvanel::prepareColumns(rows, kNodes, fixed, &columns), orvanel::TableStatus::ok);
  const orvanel::ForbiddenByChild forbidden(nullptr, nullptr, 0, kNodes);
  std::vector<int> nodes(kNodes);
  for (int v = 0; v < kNodes; ++v) nodes[v] = v;
  constexpr int kCandidates = 8;
  const std::size_t nPairs = orvanel::choose(kCandidates, 2), nTriples = orvanel::choose(kCandidates, 3);
  auto sets = [&](int threads, orvanel::StopRequested stop, std::vector<double> &out) {
    std::vector<int> ids(static_cast<std::size_t>(kCandidates) * kNodes), count(kNodes);
    std::vector<double> logSums(kNodes);
    orvanel::TableStatus status = orvanel::bestCandidates(table.data(), kNodes, forbidden, nodes.data(), kNodes,
                                                          kCandidates, threads, ids.data(), count.data(),
                                                          logSums.data(), stop);
    if (status != orvanel::TableStatus::ok) return status;
    out.assign((nPairs + nTriples) * kNodes, 0.0);
    double *const parts[2] = {out.data(), out.data() + nPairs * kNodes};
    status = orvanel::setScores(columns, nodes.data(), kNodes, ids.data(), count.data(), kCandidates, 3, threads,
                                parts, stop);
    out.insert(out.end(), logSums.begin(), logSums.end());
    return status;
  };
  std::vector<double> one, four;
  ASSERT_EQ(sets(1, nullptr, one), orvanel::TableStatus::ok);
  resetLog(false);
  ASSERT_EQ(sets(4, recordingStop, four), orvanel::TableStatus::ok);
  EXPECT_EQ(callbackLog.offThread, 0);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
}

TEST_F(ScoreTablesStop, StopEndsTheBuildAndIsAskedOnTheCallingThreadOnly) {
  for (int threads : {1, 3}) {
    std::vector<double> table;
    std::uint64_t fingerprint = 0;
    resetLog(true);
    EXPECT_EQ(build(threads, recordingStop, table, fingerprint), orvanel::TableStatus::interrupted);
    EXPECT_EQ(callbackLog.calls, 1) << threads << " threads";
    EXPECT_EQ(callbackLog.offThread, 0);
  }
}

TEST_F(ScoreTablesStop, UnstoppedBuildMatchesOneWithoutCallback) {
  std::vector<double> plain, polled;
  std::uint64_t plainPrint = 0, polledPrint = 0;
  ASSERT_EQ(build(1, nullptr, plain, plainPrint), orvanel::TableStatus::ok);
  resetLog(false);
  ASSERT_EQ(build(2, recordingStop, polled, polledPrint), orvanel::TableStatus::ok);
  EXPECT_GT(callbackLog.calls, 1);
  EXPECT_EQ(callbackLog.offThread, 0);
  EXPECT_EQ(std::memcmp(plain.data(), polled.data(), plain.size() * sizeof(double)), 0);
  EXPECT_EQ(plainPrint, polledPrint);

  std::uint64_t recomputed = 0;
  ASSERT_EQ(orvanel::tableFingerprint(plain.data(), kNodes, 3, &recomputed, nullptr),
            orvanel::TableStatus::ok);
  EXPECT_EQ(recomputed, plainPrint);
  plain[12345] = -plain[12345];
  ASSERT_EQ(orvanel::tableFingerprint(plain.data(), kNodes, 3, &recomputed, nullptr),
            orvanel::TableStatus::ok);
  EXPECT_NE(recomputed, plainPrint);
}

}  // namespace
