// Shared pieces of the fuzz targets: R embedded once per process, a reader
// that turns the fuzzer's bytes into bounded values, invariant checks that
// abort (so that libFuzzer keeps the input), and access to R's generator.
//
// Input format, read front to back; a read past the end gives zeros, so every
// byte string is a valid input:
//   take(lo, hi): lo + (raw % (hi - lo + 1)), raw little-endian in 1 byte when
//                 hi - lo < 256, 2 bytes when < 65536, else 4 bytes;
//   count():      1 byte b; b < 240 gives 1 + b % 4, otherwise 2 more bytes
//                 give 1 + u16 (1..65536): mostly short runs, sometimes long;
//   real():       1 byte b; see valueOf() in fuzz_support.cpp.
// tests/fuzz/make_corpus.py writes seed inputs in this format.
#ifndef ORVANEL_FUZZ_SUPPORT_H
#define ORVANEL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Rinternals.h>

namespace fuzz {

class Reader {
 public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  int take(int lo, int hi);
  int count();
  double real();
  // A finite value from a small set of whole numbers and halves.
  double smallReal();
  bool flag() { return take(0, 1) == 1; }

 private:
  std::uint32_t bytes(int n);
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Starts R (from LLVMFuzzerInitialize) with --vanilla; libraries listed in
// ORVANEL_FUZZ_RLIB (default: the fuzz build's R library) come first.
void startR();

// With ORVANEL_FUZZ_VERBOSE set, prints one line about the decoded input
// (for checking what a corpus file exercises).
void note(const std::string &line);

// Aborts with a message when cond is false: libFuzzer records the input.
void check(bool cond, const std::string &what);

// Evaluates R code (any number of expressions) in the global environment and
// returns the last value; aborts on a parse or evaluation error.
SEXP eval(const std::string &code);

// Evaluates call; on an R error returns false and its message in *error.
// Prints nothing.
bool tryEval(SEXP call, SEXP *value, std::string *error);

// R's stored generator state, and putting one back.
std::vector<int> randomSeed();
void setRandomSeed(const std::vector<int> &seed);
void setSeed(int seed);

// The next n unit uniforms of R's generator from the stored state, leaving
// the stored state where it was.
std::vector<double> peekUniforms(int n);

// Unit uniforms handed out one at a time as Rf_runif(a, b) gives them: a
// call with a == b returns a and uses none.
class Uniforms {
 public:
  explicit Uniforms(std::vector<double> u) : u_(std::move(u)) {}
  double next(double a, double b);
  int used() const { return static_cast<int>(used_); }

 private:
  std::vector<double> u_;
  std::size_t used_ = 0;
};

// The stored state after `draws` uniforms from `start`.
std::vector<int> stateAfter(const std::vector<int> &start, int draws);

// An int row-pointer matrix owning its rows.
class IntRows {
 public:
  explicit IntRows(std::vector<std::vector<int>> rows);
  int **get() { return ptrs_.data(); }

 private:
  std::vector<std::vector<int>> rows_;
  std::vector<int *> ptrs_;
};

// A double row-pointer matrix owning its block.
class DoubleRows {
 public:
  DoubleRows(int nRow, int nCol);
  double **get() { return ptrs_.data(); }
  double *row(int i) { return ptrs_[i]; }

 private:
  std::vector<double> block_;
  std::vector<double *> ptrs_;
};

// Checks, when it goes out of scope, that the heap blocks this thread took
// since it was made have all been released (malloc and free hooks of the
// sanitizer runtime; other threads, such as libFuzzer's, are not counted).
// No R code may run inside the scope: R keeps memory between calls.
class HeapBalance {
 public:
  explicit HeapBalance(std::string what);
  ~HeapBalance();
  HeapBalance(const HeapBalance &) = delete;
  HeapBalance &operator=(const HeapBalance &) = delete;

 private:
  std::string what_;
  long before_;
};

// Same double bit for bit, or both NaN.
bool sameDouble(double a, double b);

}  // namespace fuzz

#endif  // ORVANEL_FUZZ_SUPPORT_H
