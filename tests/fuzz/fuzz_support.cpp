// The shared pieces of fuzz_support.h: the byte reader, the heap balance
// hooked into the sanitizer's allocator, the embedded R session and its
// generator access.
#include "fuzz_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sanitizer/allocator_interface.h>

#include <R.h>
#include <R_ext/Parse.h>
#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>

namespace fuzz {

// Assembles n bytes with the first one lowest, so 0x34 then 0x12 gives 0x1234. Past the end of the
// input each byte counts as 0, so a short input still decodes to a complete case.
std::uint32_t Reader::bytes(int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    const std::uint32_t b = at_ < size_ ? data_[at_] : 0;
    ++at_;
    v |= b << (8 * k);
  }
  return v;
}

// Both ends are inclusive. The width of the span sets how many bytes are read: take(-3, 3) has
// span 7 and reads one byte, and a byte of 9 gives 9 % 7 = 2, hence -1. An empty or single-value
// range consumes no input.
int Reader::take(int lo, int hi) {
  if (hi <= lo) return lo;
  const std::uint32_t span = static_cast<std::uint32_t>(hi - lo) + 1u;
  const int n = span <= 256u ? 1 : span <= 65536u ? 2 : 4;
  return lo + static_cast<int>(bytes(n) % span);
}

// Small counts dominate: a first byte below 240 gives 1 to 4, and the rest read two more bytes for
// 1 to 65536.
int Reader::count() {
  const std::uint32_t b = bytes(1);
  if (b < 240) return 1 + static_cast<int>(b % 4);
  return 1 + static_cast<int>(bytes(2));
}

namespace {

// 0..199: whole numbers -8..8; 200..239: halves -2.5..2.375 in eighths;
// 240..247: special values; 248..255: the next 8 bytes as a raw double.
double valueOf(std::uint32_t b, Reader &r) {
  if (b < 200) return static_cast<double>(static_cast<int>(b % 17) - 8);
  if (b < 240) return (static_cast<double>(b) - 200.0) / 8.0 - 2.5;
  switch (b) {
    case 240: return std::numeric_limits<double>::quiet_NaN();
    case 241: return std::numeric_limits<double>::infinity();
    case 242: return -std::numeric_limits<double>::infinity();
    case 243: return 1e300;
    case 244: return 1e-300;
    case 245: return -0.0;
    case 246: return 1e8;
    case 247: return 3.5;
    default: break;
  }
  // Any bit pattern can come out here, NaNs, infinities and subnormals included.
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(r.take(0, 255)) << (8 * k);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

double Reader::real() { return valueOf(bytes(1), *this); }

// The modulo folds 240..255 onto 0..15, so the special and raw cases are unreachable and the
// result is finite, between -8 and 8.
double Reader::smallReal() {
  const std::uint32_t b = bytes(1) % 240;
  return valueOf(b, *this);
}

namespace {

// Per thread, so allocations made by other threads don't disturb a balance.
thread_local bool tLiveCounting = false;
thread_local long tLiveBlocks = 0;

void onMalloc(const volatile void *, std::size_t) {
  if (tLiveCounting) ++tLiveBlocks;
}

void onFree(const volatile void *p) {
  if (tLiveCounting && p != nullptr) --tLiveBlocks;
}

}  // namespace

// Counting starts only after the label is stored, which keeps the label's own allocation out of
// the balance. Scopes must not nest, since the inner destructor switches counting off for the
// outer one.
HeapBalance::HeapBalance(std::string what) : what_(std::move(what)), before_(tLiveBlocks) {
  tLiveCounting = true;
}

HeapBalance::~HeapBalance() {
  // Off before the message is built, because that string may allocate too.
  tLiveCounting = false;
  check(tLiveBlocks == before_, what_ + " did not release the heap blocks it took");
}

void startR() {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  // The final 0 keeps an R_HOME that is already set.
  setenv("R_HOME", ORVANEL_R_HOME, 0);
  char arg0[] = "orvanel-fuzz";
  char vanilla[] = "--vanilla";
  char silent[] = "--silent";
  char noSave[] = "--no-save";
  char *argv[] = {arg0, vanilla, silent, noSave};
  // Must precede the initialisation, which would otherwise install R's own signal handlers.
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, argv);
  // The sanitizers' larger frames would trip R's own stack check.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  const char *lib = std::getenv("ORVANEL_FUZZ_RLIB");
  eval(std::string(".libPaths(c('") + (lib != nullptr ? lib : ORVANEL_FUZZ_RLIB) +
       "', .libPaths()))");
}

void note(const std::string &line) {
  static const bool verbose = std::getenv("ORVANEL_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
}

// Aborting makes the fuzzer report the current input as a crash.
void check(bool cond, const std::string &what) {
  if (cond) return;
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// Runs each parsed expression in turn and returns the last value, or R_NilValue for none. The
// result is unprotected, so protect it before the next R allocation.
SEXP eval(const std::string &code) {
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  ParseStatus status;
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  check(status == PARSE_OK, "R could not parse: " + code);
  SEXP value = R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
    int failed = 0;
    value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    check(!failed, "R evaluation failed: " + code);
  }
  UNPROTECT(2);
  return value;
}

// On failure only the error text is meaningful; on success it is left untouched and the value
// comes back unprotected.
bool tryEval(SEXP call, SEXP *value, std::string *error) {
  int failed = 0;
  *value = R_tryEvalSilent(call, R_GlobalEnv, &failed);
  if (failed) *error = R_curErrorBuf();
  return !failed;
}

std::vector<int> randomSeed() {
  SEXP s = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (s == R_UnboundValue || TYPEOF(s) != INTSXP) return {};
  return std::vector<int>(INTEGER(s), INTEGER(s) + Rf_xlength(s));
}

void setRandomSeed(const std::vector<int> &seed) {
  SEXP s = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(seed.size())));
  std::copy(seed.begin(), seed.end(), INTEGER(s));
  Rf_defineVar(Rf_install(".Random.seed"), s, R_GlobalEnv);
  UNPROTECT(1);
}

void setSeed(int seed) { eval("set.seed(" + std::to_string(seed) + ")"); }

// Draws ahead and then puts the saved state back, so the code under test sees these same numbers.
std::vector<double> peekUniforms(int n) {
  const std::vector<int> start = randomSeed();
  std::vector<double> u(static_cast<std::size_t>(n));
  GetRNGstate();
  for (double &x : u) x = unif_rand();
  PutRNGstate();
  setRandomSeed(start);
  return u;
}

double Uniforms::next(double a, double b) {
  if (a == b) return a;  // as Rf_runif, which then draws nothing
  check(used_ < u_.size(), "reference uniforms exhausted");
  return a + (b - a) * u_[used_++];
}

// Rewinds to start, draws, records the state and restores the one found on entry.
std::vector<int> stateAfter(const std::vector<int> &start, int draws) {
  const std::vector<int> now = randomSeed();
  setRandomSeed(start);
  GetRNGstate();
  for (int k = 0; k < draws; ++k) unif_rand();
  PutRNGstate();
  const std::vector<int> after = randomSeed();
  setRandomSeed(now);
  return after;
}

IntRows::IntRows(std::vector<std::vector<int>> rows) : rows_(std::move(rows)) {
  for (auto &r : rows_) ptrs_.push_back(r.data());
  // Keeps the pointer array non-empty when there are no rows.
  if (ptrs_.empty()) ptrs_.push_back(nullptr);
}

// Rows lie back to back in one block: with nCol 4, row 2 starts at element 8. The extra element
// keeps the block non-empty for zero sizes.
DoubleRows::DoubleRows(int nRow, int nCol)
    : block_(static_cast<std::size_t>(nRow) * nCol + 1, 0.0), ptrs_(nRow > 0 ? nRow : 1) {
  for (int i = 0; i < nRow; ++i) ptrs_[i] = block_.data() + static_cast<std::size_t>(i) * nCol;
}

// NaNs match whatever their payload; otherwise the bits decide, so 0.0 and -0.0 differ.
bool sameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace fuzz
