// Fixtures for the proposal tests: small two-layer link structures laid out
// as the row-pointer tables the proposal functions read, reference path
// counts computed the obvious way, and R's uniform stream as a reference.
#ifndef ORVANEL_TESTS_PROPOSALS_SUPPORT_H
#define ORVANEL_TESTS_PROPOSALS_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "r_harness.h"

namespace proptest {

// Cells that must never be read hold this: used as an id it indexes no row.
constexpr int kJunk = -7777;

// An int row-pointer matrix owning its rows.
class IntRows {
 public:
  explicit IntRows(std::vector<std::vector<int>> rows) : rows_(std::move(rows)) {
    for (auto &r : rows_) ptrs_.push_back(r.data());
    if (ptrs_.empty()) ptrs_.push_back(nullptr);
  }
  int **get() { return ptrs_.data(); }

 private:
  std::vector<std::vector<int>> rows_;
  std::vector<int *> ptrs_;
};

// Own layer of nNodes ids, partner layer of nPartners ids; 1-based ids in all
// lists. links[n]: partners linked to own node n; parents[q-1]: parents of
// partner q; back[p-1]: own nodes linked to partner p.
struct Network {
  int nNodes = 1;
  int nPartners = 1;
  std::vector<std::vector<int>> links;
  std::vector<std::vector<int>> parents;
  std::vector<std::vector<int>> back;
};

// List matrix with the count one column before a trailing junk column, so
// that reading past the count or past the count column shows.
struct ListMatrix {
  IntRows rows;
  int countCol;  // 1-based
};

inline ListMatrix makeListMatrix(const std::vector<std::vector<int>> &lists) {
  std::size_t longest = 0;
  for (const auto &l : lists) longest = std::max(longest, l.size());
  const int width = static_cast<int>(longest) + 2;
  std::vector<std::vector<int>> rows;
  for (const auto &l : lists) {
    std::vector<int> row(width, kJunk);
    std::copy(l.begin(), l.end(), row.begin());
    row[width - 2] = static_cast<int>(l.size());
    rows.push_back(row);
  }
  return {IntRows(rows), width - 1};
}

inline IntRows makeParentTriples(const std::vector<std::vector<int>> &parents) {
  std::vector<std::vector<int>> rows;
  for (const auto &p : parents) {
    std::vector<int> row(5, kJunk);
    std::copy(p.begin(), p.end(), row.begin());
    row[3] = static_cast<int>(p.size());
    rows.push_back(row);
  }
  return IntRows(rows);
}

// The three tables of a network, ready to pass.
struct Tables {
  explicit Tables(const Network &net)
      : links(makeListMatrix(net.links)),
        parents(makeParentTriples(net.parents)),
        back(makeListMatrix(net.back)) {}
  ListMatrix links;
  IntRows parents;
  ListMatrix back;
};

// Number of walks node -> q -> p -> t for every own id t (index t-1).
inline std::vector<int> pathCounts(const Network &net, int node) {
  std::vector<int> count(net.nNodes, 0);
  for (int q : net.links[node])
    for (int p : net.parents[q - 1])
      for (int t : net.back[p - 1]) ++count[t - 1];
  return count;
}

// Weight of t: sum over parents p of multiplicity(p)^2 times the occurrences
// of t among the back links of p, multiplicity(p) = how many linked partners
// (with repeats) have p as a parent.
inline std::vector<int> multiplicityWeights(const Network &net, int node) {
  std::vector<int> mult(net.nPartners, 0);
  for (int q : net.links[node])
    for (int p : net.parents[q - 1]) ++mult[p - 1];
  std::vector<int> weight(net.nNodes, 0);
  for (int p = 1; p <= net.nPartners; ++p)
    for (int t : net.back[p - 1]) weight[t - 1] += mult[p - 1] * mult[p - 1];
  return weight;
}

// Small random networks; lists may repeat ids, parent sets are distinct.
inline Network randomNetwork(unsigned seed) {
  std::mt19937 gen(seed);
  auto below = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  Network net;
  net.nNodes = 1 + below(7);
  net.nPartners = 1 + below(5);
  for (int n = 0; n < net.nNodes; ++n) {
    std::vector<int> l;
    for (int k = below(4); k > 0; --k) l.push_back(1 + below(net.nPartners));
    net.links.push_back(l);
  }
  for (int q = 0; q < net.nPartners; ++q) {
    std::vector<int> ids(net.nPartners);
    for (int i = 0; i < net.nPartners; ++i) ids[i] = i + 1;
    std::shuffle(ids.begin(), ids.end(), gen);
    ids.resize(std::min(net.nPartners, below(4)));
    net.parents.push_back(ids);
  }
  for (int p = 0; p < net.nPartners; ++p) {
    std::vector<int> b;
    for (int k = below(5); k > 0; --k) b.push_back(1 + below(net.nNodes));
    net.back.push_back(b);
  }
  return net;
}

// Ids with a non-zero weight, rising.
inline std::vector<int> candidatesOf(const std::vector<int> &weight) {
  std::vector<int> ids;
  for (std::size_t i = 0; i < weight.size(); ++i)
    if (weight[i] != 0) ids.push_back(static_cast<int>(i) + 1);
  return ids;
}

// R's unit uniforms after set.seed(seed), handed out one by one as
// runif(1, a, b) = a + (b - a) * u would give them.
class UniformStream {
 public:
  UniformStream(int seed, int n) : seed_(seed), u_(rtest::uniformsAfterSeed(seed, n)) {}
  double next(double a, double b) {
    if (used_ >= u_.size()) {
      ADD_FAILURE() << "reference stream exhausted";
      return a;
    }
    return a + (b - a) * u_[used_++];
  }
  int used() const { return static_cast<int>(used_); }
  int seed() const { return seed_; }

 private:
  int seed_;
  std::vector<double> u_;
  std::size_t used_ = 0;
};

// .Random.seed after set.seed(seed) and n uniforms drawn by R itself.
inline std::vector<int> seedAfterDraws(int seed, int n) {
  return rtest::evalInts("set.seed(" + std::to_string(seed) + "); invisible(runif(" +
                         std::to_string(n) + ")); .Random.seed");
}

// The stored generator state now equals R's after stream.used() uniforms.
inline void expectStateAfter(const std::vector<int> &stateNow, const UniformStream &stream) {
  EXPECT_EQ(stateNow, seedAfterDraws(stream.seed(), stream.used()))
      << "seed " << stream.seed() << ", " << stream.used() << " uniforms";
}

// Runs f with .Random.seed removed and reports whether f recreated it, which
// any load/save of the generator does.
template <typename F>
bool touchesGenerator(F f) {
  rtest::eval(
      "if (exists('.Random.seed', envir = globalenv())) rm(.Random.seed, envir = globalenv())");
  f();
  const bool touched =
      rtest::evalInts("as.integer(exists('.Random.seed', envir = globalenv()))")[0] == 1;
  rtest::setSeed(1);
  return touched;
}

// Uniform draws re-derived from R's stream: the pick is the entry at
// floor(remaining * u) of the positions left, refilled from the end.
inline std::vector<int> expectedUniform(UniformStream &s, int nDraw,
                                        const std::vector<int> &values) {
  std::vector<int> left(values.size());
  std::iota(left.begin(), left.end(), 0);
  std::vector<int> out;
  for (int j = 0; j < nDraw; ++j) {
    const double u = s.next(0.0, 1.0);
    const std::size_t i = static_cast<std::size_t>(std::floor(left.size() * u));
    out.push_back(values[left[i]]);
    left[i] = left.back();
    left.pop_back();
  }
  return out;
}

// Weighted draws re-derived: u = total * unit uniform lands in the interval
// [cum, cum + w) of one live position, laid out in pool order.
struct WeightedOutcome {
  std::vector<int> picks;
  std::vector<double> weightsAfter;
};

inline WeightedOutcome expectedWeighted(UniformStream &s, int nDraw,
                                        const std::vector<int> &values,
                                        std::vector<double> weights) {
  std::vector<int> pool(values.size());
  std::iota(pool.begin(), pool.end(), 0);
  double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  std::size_t live = pool.size();
  WeightedOutcome out;
  for (int j = 0; j < nDraw; ++j) {
    const double u = s.next(0.0, total);
    double cum = 0.0;
    for (std::size_t i = 0; i < live; ++i) {
      if (u < cum + weights[i]) {
        out.picks.push_back(values[pool[i]]);
        total -= weights[i];
        --live;
        pool[i] = pool[live];
        weights[i] = weights[live];
        break;
      }
      cum += weights[i];
    }
  }
  out.weightsAfter = weights;
  return out;
}


// Makes R's next unit uniforms exactly `us`, each a multiple of 2^-32, so that
// a draw can land exactly on a boundary. Mersenne-Twister hands out
// temper(mt[i]) * 2^-32 in turn; the state is set to read mt[1], mt[2], ...
// next, holding the untempered words.
inline std::uint32_t untemper(std::uint32_t y) {
  y ^= y >> 18;
  y ^= (y << 15) & 0xefc60000u;
  std::uint32_t x = y;
  for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
  return x ^ (x >> 11) ^ (x >> 22);
}

inline void setNextUniforms(const std::vector<double> &us) {
  std::string code = "RNGkind('Mersenne-Twister'); set.seed(1); s <- .Random.seed; s[2] <- 1L; ";
  for (std::size_t j = 0; j < us.size(); ++j) {
    const auto word = untemper(static_cast<std::uint32_t>(std::ldexp(us[j], 32)));
    const auto asInt = static_cast<std::int32_t>(word);
    ASSERT_NE(asInt, INT32_MIN) << "word is R's NA";
    code += "s[" + std::to_string(4 + j) + "] <- as.integer(" + std::to_string(asInt) + "); ";
  }
  code += "assign('.Random.seed', s, envir = globalenv())";
  rtest::eval(code);
  const std::vector<int> state = rtest::randomSeed();
  ASSERT_EQ(rtest::evalDoubles("runif(" + std::to_string(us.size()) + ")"), us);
  rtest::eval("assign('.Random.seed', s, envir = globalenv())");
  ASSERT_EQ(rtest::randomSeed(), state);
}

}  // namespace proptest

#endif  // ORVANEL_TESTS_PROPOSALS_SUPPORT_H
