// Uniform draws on R's generator for the samplers, optionally drawn ahead.
//
// Drawing one value at a time means a generator call per draw and, worse,
// that a draw's value is unknown until the moment it is used, so nothing that
// depends on it can be fetched from memory in advance. R's uniform stream is
// deterministic, so values can be drawn in blocks before they are needed as
// long as the generator is left exactly where one-at-a-time drawing would
// leave it: before each block the generator's state is kept (through
// .Random.seed, into vectors allocated when the stream opens), and on
// closing the stream the state of the block in use is restored and the
// values actually consumed are drawn again. Between open() and close() the
// stream allocates nothing and raises no R error: the one R call that
// allocates, writing the state out, runs inside R_ToplevelExec, and should it
// fail, close() replays from the state at open() instead.
//
// uniform(a, b) follows Rf_runif exactly: a range of zero width returns its
// bound and consumes nothing; otherwise raw values outside (0, 1) are skipped
// and the result is a + (b - a) * u. Draw-ahead needs a generator whose whole
// state lives in .Random.seed: a user-supplied generator is drawn one value at
// a time.
//
// All R calls happen on the thread that opens the stream. The object has no
// destructor: close() releases what open() took, and callers close the stream
// before raising any R error.
#ifndef ORVANEL_UNIFORMS_H
#define ORVANEL_UNIFORMS_H

#include <Rinternals.h>
#include <Rmath.h>

namespace orvanel {

class UniformStream {
 public:
  // Values per block when drawing ahead.
  static constexpr int kBlock = 2048;

  explicit UniformStream(bool drawAhead) : wantAhead_(drawAhead) {}

  // Loads R's generator (GetRNGstate); decides whether values can be drawn
  // ahead with the generator kind in use.
  void open();

  // Saves R's generator (PutRNGstate) in the state one-at-a-time drawing of
  // the values consumed so far would have left it.
  void close();

  // Named apart from runif, which <Rmath.h> defines as a macro.
  double uniform(double a, double b) {
    if (!(a < b)) return ::Rf_runif(a, b);
    return a + (b - a) * next01();
  }

  // The value in (0, 1) that the draw `ahead` draws from now (0: the next)
  // on a range of non-zero width will use, when it can be known now.
  bool peek(int ahead, double *u) {
    if (!ahead_) return false;
    const long index = consumed_ + ahead;
    if (index >= drawnEnd_ && !extendTo(index)) return false;
    *u = value(index);
    return true;
  }

  bool drawsAhead() const { return ahead_; }

 private:
  double next01() {
    if (!ahead_) return oneAtATime();
    if (consumed_ == drawnEnd_) drawBlock();
    return value(consumed_++);
  }

  double value(long index) const {
    return values_[(index / kBlock) % 2][index % kBlock];
  }

  static double oneAtATime();
  bool extendTo(long index);
  void drawBlock();

  bool wantAhead_;
  bool ahead_ = false;
  long consumed_ = 0;   // values handed out
  long drawnEnd_ = 0;   // values drawn, in whole blocks
  SEXP opened_ = nullptr;                 // generator state at open()
  SEXP blockSeed_[2] = {nullptr, nullptr};  // state before each held block
  bool blockSeedKept_[2] = {false, false};
  double values_[2][kBlock];
};

}  // namespace orvanel

#endif  // ORVANEL_UNIFORMS_H
