// Parent-set proposals of a random size drawn from a triple of potential
// parents.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proposals.h"
#include "test_proposals_support.h"

namespace {

using proptest::UniformStream;

using TwoArgs = int *(*)(int *, int *);
using ThreeArgs = int *(*)(int *, int *, int *);

// Takes the triple by value so that the function gets writable data and the caller's vector stays
// intact. The comparison with the copy requires the source to be left unchanged; -9 marks result
// slots that were not written.
std::vector<int> callTwo(TwoArgs f, std::vector<int> triple) {
  const std::vector<int> before = triple;
  std::vector<int> result(4, -9);
  EXPECT_EQ(f(triple.data(), result.data()), result.data());
  EXPECT_EQ(triple, before);
  return result;
}

std::vector<int> callWeighted(ThreeArgs f, std::vector<int> triple, std::vector<int> freqs) {
  const std::vector<int> tripleBefore = triple;
  const std::vector<int> freqsBefore = freqs;
  std::vector<int> result(4, -9);
  EXPECT_EQ(f(triple.data(), freqs.data(), result.data()), result.data());
  EXPECT_EQ(triple, tripleBefore);
  // SamplePesoFun reorders the weights it receives, so this check requires the weighted pair to
  // keep such changes away from the caller's frequencies.
  EXPECT_EQ(freqs, freqsBefore);
  return result;
}

// The size k and the ids each variant keeps, re-derived from R's stream.
int sizeFromUnit(UniformStream &s) { return static_cast<int>(std::floor(4 * s.next(0.0, 1.0))); }

int sizeFromZeroToFour(UniformStream &s) {
  const int k = static_cast<int>(std::floor(s.next(0.0, 4.0)));
  // A draw of exactly 4.0 would give size 4, one more than a triple can hold.
  return std::min(k, 3);
}

// cutToCount decides two things: where emptiness is read, and whether k is capped by the number of
// ids held. For {7, 0, 0, 1} and k = 2 the capped form returns {7, 0, 0, 1}, the other {7, 0, 0,
// 2}, where the count includes an empty slot.
std::vector<int> leading(const std::vector<int> &triple, int k, bool cutToCount) {
  std::vector<int> out(4, 0);
  const bool empty = cutToCount ? triple[3] == 0 : triple[0] == 0;
  if (k == 0 || empty) return out;
  const int kept = cutToCount ? std::min(k, triple[3]) : k;
  for (int i = 0; i < kept; ++i) out[i] = triple[i];
  out[3] = kept;
  return out;
}

std::vector<int> expectedWeightedSet(UniformStream &s, const std::vector<int> &triple,
                                     const std::vector<int> &freqs) {
  // The size is drawn before the source is looked at, so an empty source still costs one uniform.
  const int k = sizeFromUnit(s);
  std::vector<int> out(4, 0);
  if (k == 0 || triple[0] == 0) return out;
  const int held = triple[3];
  const int kept = std::min(k, held);
  // Only the held entries enter the pool; the zero slots behind them are not ids.
  const std::vector<int> ids(triple.begin(), triple.begin() + held);
  const std::vector<double> w(freqs.begin(), freqs.begin() + held);
  // Each id kept costs one more uniform, so a call uses at most four in all.
  const std::vector<int> picks = proptest::expectedWeighted(s, kept, ids, w).picks;
  std::copy(picks.begin(), picks.end(), out.begin());
  out[3] = kept;
  return out;
}

// Both callables take the triple and the frequencies, so weighted and unweighted variants fit one
// table; the unweighted ones ignore the second argument.
struct SizeVariant {
  std::string name;
  std::function<std::vector<int>(const std::vector<int> &, const std::vector<int> &)> call;
  std::function<std::vector<int>(UniformStream &, const std::vector<int> &,
                                 const std::vector<int> &)>
      expected;
};

std::vector<SizeVariant> sizeVariants() {
  auto two = [](TwoArgs f) {
    return [f](const std::vector<int> &t, const std::vector<int> &) { return callTwo(f, t); };
  };
  auto three = [](ThreeArgs f) {
    return [f](const std::vector<int> &t, const std::vector<int> &q) {
      return callWeighted(f, t, q);
    };
  };
  return {
      {"GenSrcRedPropFun", two(GenSrcRedPropFun),
       [](UniformStream &s, const std::vector<int> &t, const std::vector<int> &) {
         return leading(t, sizeFromUnit(s), false);
       }},
      {"GenSrcRedPropFunMAX", two(GenSrcRedPropFunMAX),
       [](UniformStream &s, const std::vector<int> &t, const std::vector<int> &) {
         return leading(t, sizeFromUnit(s), true);
       }},
      {"GrpSrcRedPropFun", two(GrpSrcRedPropFun),
       [](UniformStream &s, const std::vector<int> &t, const std::vector<int> &) {
         return leading(t, sizeFromZeroToFour(s), true);
       }},
      {"GrpSrcRedPropFunMAXRnd", three(GrpSrcRedPropFunMAXRnd), expectedWeightedSet},
      {"GenSrcRedPropFunMAXRnd", three(GenSrcRedPropFunMAXRnd), expectedWeightedSet},
  };
}

// A random source triple: 0 to 3 distinct ids, positive path counts for them.
void randomSource(std::mt19937 &gen, std::vector<int> &triple, std::vector<int> &freqs) {
  const int held = static_cast<int>(gen() % 4);
  triple.assign(4, 0);
  freqs.assign(3, 0);
  // All ids are non-zero, because a 0 in slot 0 reads as an empty source for some variants.
  std::vector<int> ids{3, 8, 5, 11, 2};
  std::shuffle(ids.begin(), ids.end(), gen);
  for (int i = 0; i < held; ++i) {
    triple[i] = ids[i];
    // At least 1, so every held id can be drawn and the weighted draw never runs out of positive
    // weight.
    freqs[i] = 1 + static_cast<int>(gen() % 6);
  }
  triple[3] = held;
}

TEST(ParentSetProposals, MatchRStreamAndStoredState) {
  for (const SizeVariant &v : sizeVariants()) {
    SCOPED_TRACE(v.name);
    // Restarted for each variant, so all of them are tested on the same 250 sources.
    std::mt19937 gen(5);
    for (int seed = 1; seed <= 250; ++seed) {
      std::vector<int> triple, freqs;
      randomSource(gen, triple, freqs);
      // Eight uniforms are more than the four a call can need, so the reference does not run dry.
      // Building the stream must also leave R at the start of this seed, since the call follows
      // without a setSeed.
      UniformStream stream(seed, 8);
      const std::vector<int> got = v.call(triple, freqs);
      const std::vector<int> stateNow = rtest::randomSeed();
      EXPECT_EQ(got, v.expected(stream, triple, freqs)) << "seed " << seed;
      proptest::expectStateAfter(stateNow, stream);
    }
  }
}

// Finds a seed whose first uniform gives size k through floor(4u).
int seedForSize(int k) {
  // The search has no upper bound and ends only for k from 0 to 3, the values floor(4u) can take.
  for (int seed = 1;; ++seed) {
    if (static_cast<int>(std::floor(4 * rtest::uniformsAfterSeed(seed, 1)[0])) == k) return seed;
  }
}

TEST(ParentSetProposals, WorkedCases) {
  // With the same uniform, floor(4u) = floor(0 + 4u), so one seed fixes k for
  // every variant.
  struct Case {
    std::vector<int> triple;
    int k;
    std::vector<int> genSrc, genSrcMax, grpSrc;
  };
  // In the first case k = 3 exceeds the two ids held: the first function copies three slots and
  // reports 3, the other two stop at the count and report 2.
  const std::vector<Case> cases{
      {{5, 9, 0, 2}, 3, {5, 9, 0, 3}, {5, 9, 0, 2}, {5, 9, 0, 2}},
      {{5, 9, 4, 3}, 2, {5, 9, 0, 2}, {5, 9, 0, 2}, {5, 9, 0, 2}},
      {{5, 9, 4, 3}, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0}, 3, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{7, 0, 0, 1}, 2, {7, 0, 0, 2}, {7, 0, 0, 1}, {7, 0, 0, 1}},
      // Emptiness is read from slot 0 by one and from the count by the others.
      {{0, 9, 0, 2}, 2, {0, 0, 0, 0}, {0, 9, 0, 2}, {0, 9, 0, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("k = " + std::to_string(c.k));
    const int seed = seedForSize(c.k);
    rtest::setSeed(seed);
    EXPECT_EQ(callTwo(GenSrcRedPropFun, c.triple), c.genSrc);
    // Each call consumes the size uniform, so the seed is set again before the next one to give it
    // the same k.
    rtest::setSeed(seed);
    EXPECT_EQ(callTwo(GenSrcRedPropFunMAX, c.triple), c.genSrcMax);
    rtest::setSeed(seed);
    EXPECT_EQ(callTwo(GrpSrcRedPropFun, c.triple), c.grpSrc);
  }

  // Weighted: (4, 0, 0, 1) with k = 3 keeps its one id; k = 2 of three ids
  // gives two distinct of them; an empty source stays empty.
  rtest::setSeed(seedForSize(3));
  EXPECT_EQ(callWeighted(GrpSrcRedPropFunMAXRnd, {4, 0, 0, 1}, {2, 0, 0}),
            (std::vector<int>{4, 0, 0, 1}));
  rtest::setSeed(seedForSize(2));
  const std::vector<int> two = callWeighted(GenSrcRedPropFunMAXRnd, {5, 9, 4, 3}, {1, 2, 3});
  EXPECT_EQ(two[2], 0);
  EXPECT_EQ(two[3], 2);
  EXPECT_NE(two[0], two[1]);
  // Which two ids come out depends on the later uniforms, so only membership and distinctness are
  // checked.
  for (int id : {two[0], two[1]}) EXPECT_TRUE(id == 5 || id == 9 || id == 4) << id;
  rtest::setSeed(seedForSize(3));
  EXPECT_EQ(callWeighted(GrpSrcRedPropFunMAXRnd, {0, 0, 0, 0}, {0, 0, 0}),
            (std::vector<int>{0, 0, 0, 0}));
  // A zero in slot 0 means empty to the weighted pair, whatever the count:
  // nothing is drawn beyond the size.
  const int seed = seedForSize(2);
  UniformStream stream(seed, 1);
  EXPECT_EQ(callWeighted(GenSrcRedPropFunMAXRnd, {0, 9, 0, 2}, {1, 1, 0}),
            (std::vector<int>{0, 0, 0, 0}));
  // Advances the reference by the size draw alone, so a further uniform used by the call would
  // show in the state.
  stream.next(0.0, 1.0);
  proptest::expectStateAfter(rtest::randomSeed(), stream);
}

TEST(ParentSetProposals, WeightedIdDrawOnABoundaryTakesTheLaterId) {
  // Size from u = 0.5 is 2; frequencies (3, 1), u = 0.75 lands at exactly 3.0.
  for (ThreeArgs f : {GrpSrcRedPropFunMAXRnd, GenSrcRedPropFunMAXRnd}) {
    // The third uniform serves the second id: 0.5 * 3 = 1.5 falls to id 4, the only one left.
    ASSERT_NO_FATAL_FAILURE(proptest::setNextUniforms({0.5, 0.75, 0.5}));
    EXPECT_EQ(callWeighted(f, {4, 7, 0, 2}, {3, 1, 0}), (std::vector<int>{7, 4, 0, 2}));
  }
}

TEST(ParentSetProposals, EverySizeDrawIsMadeEvenForAnEmptySource) {
  for (const SizeVariant &v : sizeVariants()) {
    SCOPED_TRACE(v.name);
    // touchesGenerator leaves R at seed 1, so the state check below needs the fresh stream for
    // seed 77.
    EXPECT_TRUE(proptest::touchesGenerator([&] { v.call({0, 0, 0, 0}, {0, 0, 0}); }));
    UniformStream stream(77, 1);
    EXPECT_EQ(v.call({0, 0, 0, 0}, {0, 0, 0}), (std::vector<int>{0, 0, 0, 0}));
    stream.next(0.0, 1.0);
    proptest::expectStateAfter(rtest::randomSeed(), stream);
  }
}

TEST(ParentSetProposals, SizeIsUniformAndFrequenciesWeightTheIds) {
  rtest::setSeed(99);
  const int calls = 8000;
  int bySize[4] = {0, 0, 0, 0};
  int sizeOne = 0, idFour = 0;
  for (int i = 0; i < calls; ++i) {
    const std::vector<int> r = callWeighted(GrpSrcRedPropFunMAXRnd, {4, 7, 2, 3}, {6, 1, 1});
    // The count in slot 3 is used as an index, so it has to lie between 0 and 3.
    ++bySize[r[3]];
    // With a single id kept, r[0] is the only weighted draw, and id 4 holds 6 of the total weight
    // 8.
    if (r[3] == 1) {
      ++sizeOne;
      idFour += r[0] == 4;
    }
  }
  // Over 8000 calls the standard error of a share of 0.25 is about 0.005, so 0.02 allows roughly
  // four of them.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(bySize[k] / double(calls), 0.25, 0.02) << k;
  // This share rests on about a quarter of the calls, some 2000, which is why its tolerance is
  // wider.
  EXPECT_NEAR(idFour / double(sizeOne), 6.0 / 8, 0.03);
}

}  // namespace
