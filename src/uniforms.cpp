// Uniform draws on R's generator, one at a time or drawn ahead in blocks.
#include "uniforms.h"

#include <R.h>
#include <R_ext/Random.h>

namespace orvanel {

namespace {

// The code of a user-supplied generator in the first element of .Random.seed
// (kind + 100 * normal kind + 10000 * sample kind).
constexpr int kUserSuppliedKind = 5;

SEXP storedSeed() { return Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")); }

bool generatorStateIsStored() {
  SEXP seed = storedSeed();
  if (TYPEOF(seed) != INTSXP || XLENGTH(seed) < 1) return false;
  return INTEGER(seed)[0] % 100 != kUserSuppliedKind;
}

double validUniform() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

}  // namespace

void UniformStream::open() {
  GetRNGstate();
  if (!wantAhead_) return;
  // Writing the state out shows which kind is in use.
  PutRNGstate();
  ahead_ = generatorStateIsStored();
}

double UniformStream::oneAtATime() { return validUniform(); }

// Two blocks are held: the one values are consumed from and the next. A
// third can be drawn only once consumption has moved into the second.
bool UniformStream::extendTo(long index) {
  while (index >= drawnEnd_) {
    if (drawnEnd_ - consumed_ > kBlock) return false;
    drawBlock();
  }
  return true;
}

void UniformStream::drawBlock() {
  const int slot = static_cast<int>((drawnEnd_ / kBlock) % 2);
  PutRNGstate();
  // A copy, so that the snapshot stays what it is whatever R does with the
  // vector it stored.
  SEXP seed = Rf_duplicate(storedSeed());
  R_PreserveObject(seed);
  if (snapshot_[slot] != nullptr) R_ReleaseObject(snapshot_[slot]);
  snapshot_[slot] = seed;
  double *block = values_[slot];
  for (int i = 0; i < kBlock; ++i) block[i] = validUniform();
  drawnEnd_ += kBlock;
}

void UniformStream::close() {
  if (ahead_ && consumed_ < drawnEnd_) {
    // Back to the start of the block in use, then the values it gave out.
    const long blockStart = consumed_ / kBlock * kBlock;
    const int slot = static_cast<int>((blockStart / kBlock) % 2);
    Rf_defineVar(Rf_install(".Random.seed"), snapshot_[slot], R_GlobalEnv);
    GetRNGstate();
    for (long i = blockStart; i < consumed_; ++i) validUniform();
  }
  PutRNGstate();
  releaseSnapshots();
  ahead_ = false;
  consumed_ = drawnEnd_ = 0;
}

void UniformStream::releaseSnapshots() {
  for (SEXP &s : snapshot_) {
    if (s != nullptr) R_ReleaseObject(s);
    s = nullptr;
  }
}

}  // namespace orvanel
