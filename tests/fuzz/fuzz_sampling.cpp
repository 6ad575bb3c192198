// Uniform and weighted draws without replacement and the extreme-value scans.
// Draws are checked against R's own uniform stream (picks, rearranged
// weights, untouched slots, the generator state left); scans against plain
// loops, NaNs and the -320000 floor included.
//
// Input: seed take(0, 65535); a flag; nPool take(0, 40), nDraw take(0,
// nPool); per position a weight: a whole number take(0, 6), or with the flag
// set the magnitude of smallReal(); then n take(0, 12) scan values, each
// real() followed by a flag that keeps it (set) or scales it by 1e6 (so that
// values below -320000 come up), and n ints take(-3, 3).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "proposals.h"

namespace {

constexpr int kSentinel = -4242;

void checkUniformDraw(int nDraw, int nPool, int seed) {
  std::vector<int> values(nPool);
  for (int i = 0; i < nPool; ++i) values[i] = 1000 + 7 * i;
  fuzz::setSeed(seed);
  const std::vector<int> start = fuzz::randomSeed();
  fuzz::Uniforms stream(fuzz::peekUniforms(nDraw));
  std::vector<int> left = values;
  std::vector<int> expected(nDraw + 1, kSentinel);
  for (int j = 0; j < nDraw; ++j) {
    const std::size_t i = static_cast<std::size_t>(left.size() * stream.next(0.0, 1.0));
    expected[j] = left[i];
    left[i] = left.back();
    left.pop_back();
  }
  std::vector<int> dst(nDraw + 1, kSentinel);
  std::vector<int> in = values;
  fuzz::check(SampleFun(nDraw, nPool, nPool, in.data(), dst.data()) == dst.data(),
              "SampleFun returns dst");
  fuzz::check(dst == expected, "SampleFun picks differ from R's stream");
  fuzz::check(in == values, "SampleFun changed its values");
  std::vector<int> picked(dst.begin(), dst.begin() + nDraw);
  std::sort(picked.begin(), picked.end());
  fuzz::check(std::adjacent_find(picked.begin(), picked.end()) == picked.end(),
              "SampleFun drew a position twice");
  fuzz::check(fuzz::randomSeed() == (nDraw > 0 ? fuzz::stateAfter(start, nDraw) : start),
              "SampleFun generator state");
}

void checkWeightedDraw(int nDraw, int nPool, const std::vector<double> &weights, int seed) {
  std::vector<int> values(nPool);
  for (int i = 0; i < nPool; ++i) values[i] = 2000 + 3 * i;
  fuzz::setSeed(seed);
  const std::vector<int> start = fuzz::randomSeed();
  fuzz::Uniforms stream(fuzz::peekUniforms(nDraw));

  // The documented rule: u on (0, total), the first live position whose
  // weight exceeds what is left of u; the drawn slot takes the last live one.
  std::vector<int> pool(nPool);
  std::iota(pool.begin(), pool.end(), 0);
  std::vector<double> w = weights;
  double total = 0.0;
  for (double x : w) total += x;
  int remaining = nPool;
  std::vector<int> expected(nDraw + 1, kSentinel);
  int picks = 0;
  for (int j = 0; j < nDraw; ++j) {
    double r = stream.next(0.0, total);
    for (int i = 0; i < remaining; ++i) {
      if (w[i] > r) {
        --remaining;
        expected[j] = values[pool[i]];
        pool[i] = pool[remaining];
        total -= w[i];
        w[i] = w[remaining];
        ++picks;
        break;
      }
      r -= w[i];
    }
  }

  std::vector<int> dst(nDraw + 1, kSentinel);
  std::vector<double> got = weights;
  std::vector<int> in = values;
  SamplePesoFun(nDraw, nPool, nPool, in.data(), got.data(), dst.data());
  fuzz::check(dst == expected, "SamplePesoFun picks differ from the rule on R's stream");
  for (int i = 0; i < nPool; ++i)
    fuzz::check(fuzz::sameDouble(got[i], nDraw > 0 ? w[i] : weights[i]),
                "SamplePesoFun rearranged weights");
  for (int j = 0; j < nDraw; ++j) {
    if (dst[j] == kSentinel) continue;
    const int pos = (dst[j] - 2000) / 3;
    fuzz::check(weights[pos] > 0.0, "SamplePesoFun drew a position of weight 0");
  }
  std::vector<int> drawn;
  for (int j = 0; j < nDraw; ++j)
    if (dst[j] != kSentinel) drawn.push_back(dst[j]);
  fuzz::check(static_cast<int>(drawn.size()) == picks, "SamplePesoFun pick count");
  std::sort(drawn.begin(), drawn.end());
  fuzz::check(std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end(),
              "SamplePesoFun drew a position twice");
  // A draw once every weight is drawn is on (0, 0), which uses no uniform.
  fuzz::check(fuzz::randomSeed() == (nDraw > 0 ? fuzz::stateAfter(start, stream.used()) : start),
              "SamplePesoFun generator state");
}

void checkScans(const std::vector<double> &v, const std::vector<int> &iv) {
  const int n = static_cast<int>(v.size());
  int minAt = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] < v[minAt]) minAt = i;
  int minIntAt = 0;
  for (int i = 1; i < n; ++i)
    if (iv[i] < iv[minIntAt]) minIntAt = i;
  double best = -320000.0;
  int maxAt = 0;
  for (int i = 0; i < n; ++i)
    if (v[i] > best) {
      best = v[i];
      maxAt = i;
    }
  std::vector<double> dv = v;
  std::vector<int> div = iv;
  fuzz::check(minimo_ind(n, dv.data()) == minAt, "minimo_ind");
  fuzz::check(minimo_ind_int(n, div.data()) == minIntAt, "minimo_ind_int");
  fuzz::check(maximo_ind(n, dv.data()) == maxAt, "maximo_ind");
  const double mx = maximo(n, dv.data());
  fuzz::check(fuzz::sameDouble(mx, best), "maximo");
  fuzz::check(mx >= -320000.0 && !std::isnan(mx), "maximo below its floor");
  if (n > 0 && best > -320000.0) fuzz::check(fuzz::sameDouble(dv[maximo_ind(n, dv.data())], mx),
                                             "maximo_ind and maximo disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  const int seed = in.take(0, 65535);
  const bool fractional = in.flag();
  const int nPool = in.take(0, 40);
  const int nDraw = in.take(0, nPool);
  std::vector<double> weights(nPool);
  for (double &w : weights) w = fractional ? std::fabs(in.smallReal()) : in.take(0, 6);

  checkUniformDraw(nDraw, nPool, seed);
  // The caller guarantees a positive total whenever something is drawn.
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  checkWeightedDraw(total > 0.0 ? nDraw : 0, nPool, weights, seed);

  const int n = in.take(0, 12);
  std::vector<double> v(n);
  std::vector<int> iv(n);
  for (double &x : v) {
    const double r = in.real();
    x = in.flag() ? r : r * 1e6;
  }
  for (int &x : iv) x = in.take(-3, 3);
  checkScans(v, iv);
  return 0;
}
