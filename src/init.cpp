// Routine registration: the .C entry of the sampler, the .Call entries of the
// R interface, and the C-callables that packages linking to Orvanel reach
// through the wrappers of <Orvanel.h>.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <type_traits>

#include "matrix.h"
#include "proposals.h"
#include "rapi.h"
#include "sampler.h"
#include "scoring.h"

// The public header in direct-link mode redeclares every function with its
// extern "C" type from the header: a declaration that disagrees with the
// internal headers above is a conflicting C declaration and fails to compile.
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

const R_CMethodDef cMethods[] = {
    {"Red", asDlFunc(&Red), 32, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const R_CallMethodDef callMethods[] = {
    {"score_tables", asDlFunc(&OrvanelScoreTables), 2},
    {"chain_new", asDlFunc(&OrvanelChainNew), 13},
    {"random_start", asDlFunc(&OrvanelRandomStart), 4},
    {"chain_run", asDlFunc(&OrvanelChainRun), 3},
    {"chain_tallies", asDlFunc(&OrvanelChainTallies), 1},
    {"rank_unvisited", asDlFunc(&OrvanelRankUnvisited), 5},
    {"count_above", asDlFunc(&OrvanelCountAbove), 9},
    {nullptr, nullptr, 0},
};

// Registers `fun` under its own name after checking that its type is the one
// the public header gives clients.
#define RCC(fun)                                                                  \
  do {                                                                            \
    static_assert(std::is_same_v<decltype(&fun), Orvanel_##fun##_t *>,            \
                  #fun " has a different type in <Orvanel.h>");                   \
    R_RegisterCCallable("Orvanel", #fun, asDlFunc(&fun));                         \
  } while (0)

void registerCallables() {
  // network sampler and tallies
  RCC(Red);
  RCC(RedPromPreBIC);
  RCC(RedProm);
  // regression scores
  RCC(lmBIC_Chol);
  RCC(lmBIC_Chol_Todos);
  // sampling and extremes
  RCC(SampleFun);
  RCC(SamplePesoFun);
  RCC(minimo_ind_int);
  RCC(minimo_ind);
  RCC(maximo_ind);
  RCC(maximo);
  // potential parents by path count
  RCC(GrpPtnclPdrsIds);
  RCC(GenPtnclPdrsIdsMAX);
  RCC(GrpPtnclPdrsIdsMAXRnd);
  RCC(GenPtnclPdrsIdsMAXRnd);
  // potential parents drawn at random
  RCC(GrpPtnclPdrsIdsALEA);
  RCC(GrpPtnclPdrsIdsALEAw);
  RCC(GrpPtnclPdrsIdsALEAwLinks);
  RCC(GenPtnclPdrsIds);
  // parent-set proposals
  RCC(GenSrcRedPropFun);
  RCC(GenSrcRedPropFunMAX);
  RCC(GenSrcRedPropFunMAXRnd);
  RCC(GrpSrcRedPropFun);
  RCC(GrpSrcRedPropFunMAXRnd);
  // arrays
  RCC(arrayInt1);
  RCC(arrayInt1M);
  RCC(array1);
  RCC(array1M);
  RCC(arrayInt2);
  RCC(array2);
  RCC(array2M);
  RCC(freeArray);
  RCC(array1Intsrce);
  RCC(array1srce);
  RCC(array2Intsrce);
  RCC(array2srce);
  RCC(array2toArray1);
  RCC(array2toVec);
  // Cholesky, LU, QR
  RCC(MatChol);
  RCC(MatCholDc);
  RCC(MatCholSl);
  RCC(LUdcmp);
  RCC(LUbksb);
  RCC(MatInv);
  RCC(MatQRdcmp);
  // elementwise operations and products
  RCC(SubMat);
  RCC(MatSum);
  RCC(MatRes);
  RCC(MatTrans);
  RCC(MatMult);
  RCC(prodArray1);
}

#undef RCC

}  // namespace

extern "C" void R_init_Orvanel(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  // Callers reach Red by name (.C("Red", ..., PACKAGE = "Orvanel")), so the
  // symbols are not forced; only registered routines are found.
  R_useDynamicSymbols(dll, FALSE);
  registerCallables();
}
