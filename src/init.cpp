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
#include "rapi_scores.h"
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

const R_CallMethodDef callMethods[] = {
    {"score_tables", asDlFunc(&OrvanelScoreTables), 4},
    {"response_spread", asDlFunc(&OrvanelResponseSpread), 2},
    {"scan_scores", asDlFunc(&OrvanelScanScores), 5},
    {"table_fingerprint", asDlFunc(&OrvanelTableFingerprint), 2},
    {"chain_new", asDlFunc(&OrvanelChainNew), 16},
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
