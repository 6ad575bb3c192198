// Routine registration: the .C entry of the sampler and the .Call entries of
// the R interface.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "sampler.h"
#include "scoring.h"

namespace {

const R_CMethodDef cMethods[] = {
    {"Red", reinterpret_cast<DL_FUNC>(&Red), 32, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const R_CallMethodDef callMethods[] = {
    {"score_tables", reinterpret_cast<DL_FUNC>(&OrvanelScoreTables), 2},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_Orvanel(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
