// Routine registration: the .C entry of the sampler.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "sampler.h"

namespace {

const R_CMethodDef cMethods[] = {
    {"Red", reinterpret_cast<DL_FUNC>(&Red), 32, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" void R_init_Orvanel(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
