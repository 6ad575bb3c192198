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
  // Writing the state out shows which kind is in use, and gives the state
  // that close() replays from: kept now, before the run starts, since a
  // copy made mid-run could fail with an R error in frames that own threads.
  PutRNGstate();
  ahead_ = generatorStateIsStored();
  if (!ahead_) return;
  snapshot_ = Rf_duplicate(storedSeed());
  R_PreserveObject(snapshot_);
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

// Only R's generator itself runs here: nothing that allocates or can raise
// an R error.
void UniformStream::drawBlock() {
  double *block = values_[(drawnEnd_ / kBlock) % 2];
  for (int i = 0; i < kBlock; ++i) block[i] = validUniform();
  drawnEnd_ += kBlock;
}

void UniformStream::close() {
  if (ahead_ && consumed_ < drawnEnd_) {
    // Back to the state at open(), then the values handed out since.
    Rf_defineVar(Rf_install(".Random.seed"), snapshot_, R_GlobalEnv);
    GetRNGstate();
    for (long i = 0; i < consumed_; ++i) validUniform();
  }
  PutRNGstate();
  if (snapshot_ != nullptr) R_ReleaseObject(snapshot_);
  snapshot_ = nullptr;
  ahead_ = false;
  consumed_ = drawnEnd_ = 0;
}

}  // namespace orvanel
