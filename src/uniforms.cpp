// Uniform draws on R's generator, one at a time or drawn ahead in blocks.
#include "uniforms.h"

#include <algorithm>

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
  // that close() can always replay from. Everything this stream keeps is
  // allocated now, before the run starts: an allocation mid-run could fail
  // with an R error in frames that own threads.
  PutRNGstate();
  ahead_ = generatorStateIsStored();
  if (!ahead_) return;
  SEXP seed = storedSeed();
  opened_ = Rf_duplicate(seed);
  R_PreserveObject(opened_);
  for (int slot = 0; slot < 2; ++slot) {
    blockSeed_[slot] = Rf_duplicate(seed);
    R_PreserveObject(blockSeed_[slot]);
    blockSeedKept_[slot] = false;
  }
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

namespace {

struct BlockSeed {
  SEXP into;
  bool kept;
};

// Writes the generator's state out and copies it into the vector kept for
// the block. Run through R_ToplevelExec: PutRNGstate allocates, and should
// that fail the error stops there instead of unwinding the run.
void keepBlockSeed(void *data) {
  BlockSeed *b = static_cast<BlockSeed *>(data);
  PutRNGstate();
  SEXP seed = storedSeed();
  if (TYPEOF(seed) != INTSXP || XLENGTH(seed) != XLENGTH(b->into)) return;
  std::copy(INTEGER(seed), INTEGER(seed) + XLENGTH(seed), INTEGER(b->into));
  b->kept = true;
}

}  // namespace

// The state before each block is kept, so that close() replays at most one
// block; when it cannot be kept, close() replays from the state at open().
void UniformStream::drawBlock() {
  const int slot = static_cast<int>((drawnEnd_ / kBlock) % 2);
  BlockSeed b{blockSeed_[slot], false};
  if (!R_ToplevelExec(keepBlockSeed, &b)) b.kept = false;
  blockSeedKept_[slot] = b.kept;
  double *block = values_[slot];
  for (int i = 0; i < kBlock; ++i) block[i] = validUniform();
  drawnEnd_ += kBlock;
}

void UniformStream::close() {
  if (ahead_ && consumed_ < drawnEnd_) {
    // Back to the start of the block in use (or to the opening state), then
    // the values handed out since.
    const long blockStart = consumed_ / kBlock * kBlock;
    const int slot = static_cast<int>((blockStart / kBlock) % 2);
    const bool fromBlock = blockSeedKept_[slot];
    Rf_defineVar(Rf_install(".Random.seed"), fromBlock ? blockSeed_[slot] : opened_,
                 R_GlobalEnv);
    GetRNGstate();
    for (long i = fromBlock ? blockStart : 0; i < consumed_; ++i) validUniform();
  }
  PutRNGstate();
  for (SEXP *kept : {&opened_, &blockSeed_[0], &blockSeed_[1]}) {
    if (*kept != nullptr) R_ReleaseObject(*kept);
    *kept = nullptr;
  }
  ahead_ = false;
  consumed_ = drawnEnd_ = 0;
}

}  // namespace orvanel
