// Uniforms drawn ahead: the values handed out, and the generator state left
// behind, are those of drawing one value at a time with Rf_runif.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "r_harness.h"
#include "uniforms.h"

namespace {

using orvanel::UniformStream;

// R's own answer: after set.seed(seed) under `kind`, the values of `ranges`
// calls of runif(1, 0, b), and the generator state after them.
struct Reference {
  std::vector<double> values;
  std::vector<int> seed;
};

Reference oneAtATime(const std::string &kind, int seed, const std::vector<double> &bounds) {
  rtest::eval("suppressWarnings(RNGkind(\"" + kind + "\")); set.seed(" + std::to_string(seed) + ")");
  Reference r;
  for (double b : bounds) r.values.push_back(rtest::evalDoubles("runif(1, 0, " + std::to_string(b) + ")")[0]);
  r.seed = rtest::randomSeed();
  return r;
}

// Upper bounds of the draws: whole-number totals, zero-width ranges (which
// consume nothing) and unit ranges, as the samplers make them.
std::vector<double> mixedBounds(int count) {
  std::vector<double> bounds;
  for (int i = 0; i < count; ++i) bounds.push_back(i % 7 == 3 ? 0.0 : (i % 5 == 0 ? 1.0 : 17.0 + i % 11));
  return bounds;
}

TEST(UniformStream, DrawnAheadEqualsOneAtATimeForEveryKindAndStoppingPoint) {
  const int block = UniformStream::kBlock;
  // Stopping points inside the first block, on its boundary, just past it,
  // and deep into later ones.
  const int stops[] = {1, 5, block - 1, block, block + 1, 3 * block + 17};
  for (const char *kind : {"Mersenne-Twister", "Wichmann-Hill", "Knuth-TAOCP-2002", "L'Ecuyer-CMRG"}) {
    for (int stop : stops) {
      const std::vector<double> bounds = mixedBounds(stop);
      const Reference expected = oneAtATime(kind, 42, bounds);
      rtest::setSeed(42);
      UniformStream stream(true);
      stream.open();
      ASSERT_TRUE(stream.drawsAhead()) << kind;
      std::vector<double> got;
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Looking ahead, as the sweep does, must not move anything.
        double ahead;
        if (i % 3 == 0) stream.peek(7, &ahead);
        got.push_back(stream.uniform(0.0, bounds[i]));
      }
      stream.close();
      EXPECT_EQ(got, expected.values) << kind << ", stop " << stop;
      EXPECT_EQ(rtest::randomSeed(), expected.seed) << kind << ", stop " << stop;
    }
  }
  rtest::eval("RNGkind('Mersenne-Twister')");
}

TEST(UniformStream, PeekShowsTheValueADrawWillUse) {
  rtest::setSeed(9);
  UniformStream stream(true);
  stream.open();
  std::vector<double> peeked(40);
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(stream.peek(k, &peeked[k]));
  for (int k = 0; k < 40; ++k) EXPECT_EQ(stream.uniform(0.0, 1.0), peeked[k]) << k;
  stream.close();
}

TEST(UniformStream, OneAtATimeWhenNotDrawingAhead) {
  const std::vector<double> bounds = mixedBounds(30);
  const Reference expected = oneAtATime("Mersenne-Twister", 3, bounds);
  rtest::setSeed(3);
  UniformStream stream(false);
  stream.open();
  double u;
  EXPECT_FALSE(stream.peek(0, &u));
  std::vector<double> got;
  for (double b : bounds) got.push_back(stream.uniform(0.0, b));
  stream.close();
  EXPECT_EQ(got, expected.values);
  EXPECT_EQ(rtest::randomSeed(), expected.seed);
}

}  // namespace
