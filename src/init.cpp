// Routine registration: the .C entry of the sampler, the .Call entries of the
// R interface, and the C-callables that packages linking to Orvanel reach
// through the wrappers of <Orvanel.h>.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "rapi.h"
#include "rapi_coupling.h"
#include "rapi_files.h"
#include "rapi_ranking.h"
#include "rapi_sampler.h"
#include "rapi_scores.h"

// Every exported function, declared with its C type by the public header.
#define ORVANEL_DIRECT_LINK
#include <Orvanel.h>

namespace {

// R stores every routine as DL_FUNC, void *(*)(void). Going through the
// generic function pointer type void (*)(void) says the conversion is meant
// and keeps -Wcast-function-type quiet; R casts back to the real type.
template <typename Function>
DL_FUNC asDlFunc(Function *fun) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(fun));
}

// The type of every argument of Red, in order. .C passes bare pointers, so
// without these a double where an int is expected (nIter = 100) would be
// read as the bit pattern of a double; with them R refuses such a call with
// "wrong type for argument N in call to Red" before Red runs.
R_NativePrimitiveArgType redArgTypes[] = {
    INTSXP,  INTSXP, INTSXP,  INTSXP,                  // parents1, nNodes1, parents2, nNodes2
    INTSXP,  INTSXP, INTSXP,                           // links1, links1Rows, links1Cols
    INTSXP,  INTSXP, INTSXP,                           // links2, links2Rows, links2Cols
    REALSXP, INTSXP, INTSXP,                           // spareMatrix1 and its rows, cols
    REALSXP, INTSXP, INTSXP,                           // spareMatrix2 and its rows, cols
    INTSXP,  INTSXP, INTSXP,                           // spareInts, spareIntsLen, spareObs
    INTSXP,  INTSXP, INTSXP,                           // nObs, nIter, burnIn
    INTSXP,  INTSXP,                                   // parentFreq2, parentFreq1
    REALSXP, REALSXP, REALSXP, REALSXP,                // score and exp traces
    REALSXP, REALSXP, REALSXP, REALSXP,                // score tables, layer 2 then 1
};
constexpr int kRedArgs = 32;
static_assert(sizeof redArgTypes / sizeof redArgTypes[0] == kRedArgs,
              "one type per argument of Red");

const R_CMethodDef cMethods[] = {
    {"Red", asDlFunc(&Red), kRedArgs, redArgTypes},
    {nullptr, nullptr, 0, nullptr},
};

// Every .Call entry is registered behind the exception boundary: a C++
// exception that escapes an entry becomes an R error raised once the
// exception is gone, instead of ending the process.
template <typename Signature, Signature *Entry, const char *Name>
struct Guarded;

template <typename... Args, SEXP (*Entry)(Args...), const char *Name>
struct Guarded<SEXP(Args...), Entry, Name> {
  static SEXP call(Args... args) {
    return orvanel::rapi::guarded(Name, [&] { return Entry(args...); });
  }
};

#define ORVANEL_CALL(name, fun, nArgs)                                           \
  { #name, asDlFunc(&Guarded<decltype(fun), &fun, entryNames::name>::call), nArgs }

// What each entry's errors call it.
namespace entryNames {
#define ORVANEL_CALL_ENTRY(name, fun, nArgs, what) constexpr char name[] = what;
#include "call_entries.h"
}  // namespace entryNames

const R_CallMethodDef callMethods[] = {
#define ORVANEL_CALL_ENTRY(name, fun, nArgs, what) ORVANEL_CALL(name, fun, nArgs),
#include "call_entries.h"
    {nullptr, nullptr, 0},
};

// Every function of the public list, registered under its own name.
void registerCallables() {
#define ORVANEL_FN(name, ret, params, args) \
  R_RegisterCCallable("Orvanel", #name, asDlFunc(&name));
#include <Orvanel_api.h>
}

}  // namespace

extern "C" void R_init_Orvanel(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  // Callers reach Red by name (.C("Red", ..., PACKAGE = "Orvanel")), so the
  // symbols are not forced; only registered routines are found.
  R_useDynamicSymbols(dll, FALSE);
  registerCallables();
}
