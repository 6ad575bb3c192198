// Helpers shared by the native tests: an embedded R session, evaluation of R
// code, and access to R's generator state.
#ifndef ORVANEL_TESTS_R_HARNESS_H
#define ORVANEL_TESTS_R_HARNESS_H

#include <string>
#include <vector>

#include <Rinternals.h>

namespace rtest {

// Parses and evaluates R code (any number of expressions) in the global
// environment; returns the value of the last one, or fails the current test
// and returns R_NilValue on a parse or evaluation error. The result is not
// protected: copy what you need out of it before evaluating more R code.
SEXP eval(const std::string &code);

// Evaluates code expected to give a numeric or integer vector.
std::vector<double> evalDoubles(const std::string &code);
std::vector<int> evalInts(const std::string &code);

// set.seed(seed) in R.
void setSeed(int seed);

// The current .Random.seed (R's stored generator state).
std::vector<int> randomSeed();

// The next n uniforms R would give after set.seed(seed), computed by R itself;
// the generator is left seeded at `seed` again so that the code under test
// draws the same stream.
std::vector<double> uniformsAfterSeed(int seed, int n);

// Keeps R_alloc memory taken inside its lifetime from piling up across tests.
class ScratchScope {
 public:
  ScratchScope();
  ~ScratchScope();
  ScratchScope(const ScratchScope &) = delete;
  ScratchScope &operator=(const ScratchScope &) = delete;

 private:
  const void *mark_;
};

}  // namespace rtest

#endif  // ORVANEL_TESTS_R_HARNESS_H
