// The embedded R session of the native tests (started once, as a GoogleTest
// environment, before any test runs), the helpers of r_harness.h, and main.
#include "r_harness.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <R_ext/Parse.h>
#include <Rembedded.h>
#include <Rinterface.h>

namespace rtest {

SEXP eval(const std::string &code) {
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  ParseStatus status;
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    UNPROTECT(2);
    ADD_FAILURE() << "R could not parse: " << code;
    return R_NilValue;
  }
  SEXP value = R_NilValue;
  // Only the last value survives the loop; earlier ones may be collected while later expressions
  // run, and code with no expressions gives R_NilValue.
  for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
    int failed = 0;
    // R_tryEval catches an R error and sets failed, so R's longjmp does not skip the C++
    // destructors of the calling test.
    value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    if (failed) {
      UNPROTECT(2);
      ADD_FAILURE() << "R evaluation failed: " << code;
      return R_NilValue;
    }
  }
  UNPROTECT(2);
  return value;
}

std::vector<double> evalDoubles(const std::string &code) {
  // Coercion may allocate a new vector, so v stays protected until its elements are copied out.
  SEXP v = PROTECT(Rf_coerceVector(eval(code), REALSXP));
  std::vector<double> out(REAL(v), REAL(v) + Rf_xlength(v));
  UNPROTECT(1);
  return out;
}

std::vector<int> evalInts(const std::string &code) {
  SEXP v = PROTECT(Rf_coerceVector(eval(code), INTSXP));
  std::vector<int> out(INTEGER(v), INTEGER(v) + Rf_xlength(v));
  UNPROTECT(1);
  return out;
}

void setSeed(int seed) { eval("set.seed(" + std::to_string(seed) + ")"); }

std::vector<int> randomSeed() { return evalInts(".Random.seed"); }

std::vector<double> uniformsAfterSeed(int seed, int n) {
  setSeed(seed);
  std::vector<double> u = evalDoubles("runif(" + std::to_string(n) + ")");
  // runif advanced the generator, so seeding again rewinds it: after (11, 3) the next three draws
  // repeat u.
  setSeed(seed);
  return u;
}

// Marks R's R_alloc stack; the destructor frees what was allocated above the mark, so scopes must
// nest.
ScratchScope::ScratchScope() : mark_(vmaxget()) {}
ScratchScope::~ScratchScope() { vmaxset(mark_); }

namespace {

class EmbeddedR : public ::testing::Environment {
 public:
  void SetUp() override {
    // The final 0 keeps an R_HOME already set in the environment; R needs the variable at startup.
    setenv("R_HOME", ORVANEL_R_HOME, 0);
    char arg0[] = "orvanel-native-tests";
    char vanilla[] = "--vanilla";
    char silent[] = "--silent";
    char noSave[] = "--no-save";
    char *argv[] = {arg0, vanilla, silent, noSave};
    // Must precede initialization, which otherwise installs R's own signal handlers.
    R_SignalHandlers = 0;
    Rf_initEmbeddedR(4, argv);
  }
  void TearDown() override { Rf_endEmbeddedR(0); }
};

}  // namespace
}  // namespace rtest

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new rtest::EmbeddedR);
  // SetUp runs in here, so R is unusable before this call; GoogleTest owns and deletes the
  // environment.
  return RUN_ALL_TESTS();
}
