// Uniform draws for the gibbs sampler from a counter-based generator.
//
// The gibbs sweep draws a layer's nodes on several threads. For the chain to
// be the same on any number of threads, in any order of nodes, a node's
// draws must depend on nothing but the chain and the node's place in it. A
// counter-based generator gives exactly that: its output is a keyed
// function of a counter, so the draws of node j of layer l in iteration t
// are the outputs at counters (t, l, j, 0), (t, l, j, 1), ... under the
// chain's key, computed wherever and whenever they are needed.
//
// The generator is Threefry-4x64 with 20 rounds (sitmo::threefry_20_64), a
// stripped-down Threefish cipher; each counter gives four 64-bit outputs.
// The key is 128 bits, taken from the chain's own R stream once at its start
// (see the R side), so that set.seed() decides every draw.
//
// uniform(a, b) with a < b maps the top 53 bits of an output to the middle
// of one of 2^53 equal steps of (0, 1), so that a value is never 0 or 1, and
// returns a + (b - a) * u; a range of zero width returns its bound, as
// Rf_runif does. peek() gives a later draw's value without consuming it: the
// draws are known before they are made, for reading ahead what they select.
#ifndef ORVANEL_COUNTER_UNIFORMS_H
#define ORVANEL_COUNTER_UNIFORMS_H

#include <cstdint>
#include <limits>

#include <threefry.h>

namespace orvanel {

class CounterUniforms {
 public:
  using Engine = sitmo::threefry_20_64;

  // Outputs per counter value.
  static constexpr int kPerCounter = 4;

  CounterUniforms() { setKey(nullptr); }

  // The chain's key as four 32-bit words; null for the all-zero key.
  void setKey(const std::uint32_t *words) {
    KeyWords seq{};
    for (int i = 0; i < 4; ++i) seq.word[i] = words != nullptr ? words[i] : 0u;
    engine_.seed(seq);
  }

  // Starts the draws of one node of one layer in one iteration.
  void start(std::int64_t iteration, int layer, int node) {
    iteration_ = static_cast<std::uint64_t>(iteration);
    stream_ = (static_cast<std::uint64_t>(layer) << 32) | static_cast<std::uint32_t>(node);
    consumed_ = 0;
    for (auto &h : held_) h = kNone;
  }

  double uniform(double a, double b) {
    if (!(a < b)) return a == b ? a : std::numeric_limits<double>::quiet_NaN();
    return a + (b - a) * next01();
  }

  // The value in (0, 1) the draw `ahead` draws from now (0: the next) on a
  // range of non-zero width will use.
  bool peek(int ahead, double *u) {
    const std::uint64_t index = consumed_ + static_cast<std::uint64_t>(ahead);
    *u = toUnit(output(index));
    return true;
  }

 private:
  // Eight 32-bit words for the engine's 256-bit key: the chain's 128 bits,
  // then zeros. Threefry's key schedule is set up only when it is seeded
  // through a sequence like this one.
  struct KeyWords {
    using result_type = std::uint32_t;
    std::uint32_t word[4];
    template <typename It>
    void generate(It first, It last) {
      for (int i = 0; first != last; ++first, ++i) *first = i < 4 ? word[i] : 0u;
    }
  };

  static constexpr std::uint64_t kNone = ~std::uint64_t(0);

  static double toUnit(std::uint64_t x) {
    return (static_cast<double>(x >> 11) + 0.5) * 0x1.0p-53;
  }

  double next01() { return toUnit(output(consumed_++)); }

  // Output `index` of the node's stream. The outputs of kHeld consecutive
  // counters are held: the draws and the peeks a few draws ahead of them
  // then compute each counter's block once.
  std::uint64_t output(std::uint64_t index) {
    const std::uint64_t block = index / kPerCounter;
    const int slot = static_cast<int>(block % kHeld);
    if (held_[slot] != block) {
      engine_.set_counter(block, stream_, iteration_, 0, 0);
      for (auto &o : out_[slot]) o = engine_();
      held_[slot] = block;
    }
    return out_[slot][index % kPerCounter];
  }

  Engine engine_;
  std::uint64_t iteration_ = 0;
  std::uint64_t stream_ = 0;
  std::uint64_t consumed_ = 0;
  static constexpr int kHeld = 8;
  std::uint64_t held_[kHeld] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  std::uint64_t out_[kHeld][kPerCounter] = {};
};

}  // namespace orvanel

#endif  // ORVANEL_COUNTER_UNIFORMS_H
