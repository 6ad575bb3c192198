// <Orvanel.h> in its default mode, from C++: every wrapper has the type the
// header gives the function, and a wrapper forwards its arguments and result
// to the C-callable registered under its name, looking it up only once.
//
// This file must not see the internal headers: here the names belong to the
// header's static wrappers, not to the library's functions.
#include <type_traits>

#include <gtest/gtest.h>

#include <Orvanel.h>

#include "r_harness.h"

#define ORVANEL_EXPECT_WRAPPER_TYPE(name)                                   \
  static_assert(std::is_same_v<decltype(&name), Orvanel_##name##_t *>,    \
                #name ": wrapper and function type disagree")

ORVANEL_EXPECT_WRAPPER_TYPE(Red);
ORVANEL_EXPECT_WRAPPER_TYPE(RedPromPreBIC);
ORVANEL_EXPECT_WRAPPER_TYPE(RedProm);
ORVANEL_EXPECT_WRAPPER_TYPE(lmBIC_Chol);
ORVANEL_EXPECT_WRAPPER_TYPE(lmBIC_Chol_Todos);
ORVANEL_EXPECT_WRAPPER_TYPE(SampleFun);
ORVANEL_EXPECT_WRAPPER_TYPE(SamplePesoFun);
ORVANEL_EXPECT_WRAPPER_TYPE(minimo_ind_int);
ORVANEL_EXPECT_WRAPPER_TYPE(minimo_ind);
ORVANEL_EXPECT_WRAPPER_TYPE(maximo_ind);
ORVANEL_EXPECT_WRAPPER_TYPE(maximo);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpPtnclPdrsIds);
ORVANEL_EXPECT_WRAPPER_TYPE(GenPtnclPdrsIdsMAX);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpPtnclPdrsIdsMAXRnd);
ORVANEL_EXPECT_WRAPPER_TYPE(GenPtnclPdrsIdsMAXRnd);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpPtnclPdrsIdsALEA);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpPtnclPdrsIdsALEAw);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpPtnclPdrsIdsALEAwLinks);
ORVANEL_EXPECT_WRAPPER_TYPE(GenPtnclPdrsIds);
ORVANEL_EXPECT_WRAPPER_TYPE(GenSrcRedPropFun);
ORVANEL_EXPECT_WRAPPER_TYPE(GenSrcRedPropFunMAX);
ORVANEL_EXPECT_WRAPPER_TYPE(GenSrcRedPropFunMAXRnd);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpSrcRedPropFun);
ORVANEL_EXPECT_WRAPPER_TYPE(GrpSrcRedPropFunMAXRnd);
ORVANEL_EXPECT_WRAPPER_TYPE(arrayInt1);
ORVANEL_EXPECT_WRAPPER_TYPE(arrayInt1M);
ORVANEL_EXPECT_WRAPPER_TYPE(array1);
ORVANEL_EXPECT_WRAPPER_TYPE(array1M);
ORVANEL_EXPECT_WRAPPER_TYPE(arrayInt2);
ORVANEL_EXPECT_WRAPPER_TYPE(array2);
ORVANEL_EXPECT_WRAPPER_TYPE(array2M);
ORVANEL_EXPECT_WRAPPER_TYPE(freeArray);
ORVANEL_EXPECT_WRAPPER_TYPE(array1Intsrce);
ORVANEL_EXPECT_WRAPPER_TYPE(array1srce);
ORVANEL_EXPECT_WRAPPER_TYPE(array2Intsrce);
ORVANEL_EXPECT_WRAPPER_TYPE(array2srce);
ORVANEL_EXPECT_WRAPPER_TYPE(array2toArray1);
ORVANEL_EXPECT_WRAPPER_TYPE(array2toVec);
ORVANEL_EXPECT_WRAPPER_TYPE(MatChol);
ORVANEL_EXPECT_WRAPPER_TYPE(MatCholDc);
ORVANEL_EXPECT_WRAPPER_TYPE(MatCholSl);
ORVANEL_EXPECT_WRAPPER_TYPE(LUdcmp);
ORVANEL_EXPECT_WRAPPER_TYPE(LUbksb);
ORVANEL_EXPECT_WRAPPER_TYPE(MatInv);
ORVANEL_EXPECT_WRAPPER_TYPE(MatQRdcmp);
ORVANEL_EXPECT_WRAPPER_TYPE(SubMat);
ORVANEL_EXPECT_WRAPPER_TYPE(MatSum);
ORVANEL_EXPECT_WRAPPER_TYPE(MatRes);
ORVANEL_EXPECT_WRAPPER_TYPE(MatTrans);
ORVANEL_EXPECT_WRAPPER_TYPE(MatMult);
ORVANEL_EXPECT_WRAPPER_TYPE(prodArray1);

namespace {

// Stand-ins registered under Orvanel's names (the package itself is not
// loaded in this process); they record what reaches them.
struct Seen {
  double **data = nullptr;
  int *parObs = nullptr, *respObs = nullptr, *parIds = nullptr;
  int respRow = -1, nObs = -1, nPar = -1;
  int calls = 0;
} seen;

double recordingScore(double **data, int *parObs, int *respObs, int *parIds, int respRow,
                      int nObs, int nPar) {
  seen = {data, parObs, respObs, parIds, respRow, nObs, nPar, seen.calls + 1};
  return 2.5;
}

double firstMaximo(int n, double *values) { return n + values[0]; }
double secondMaximo(int, double *) { return -1.0; }

template <typename Function>
void registerAs(const char *name, Function *fun) {
  R_RegisterCCallable("Orvanel", name,
                      reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(fun)));
}

TEST(PublicHeader, WrapperForwardsArgumentsAndResult) {
  registerAs("lmBIC_Chol", &recordingScore);
  double row[2] = {1.0, 2.0};
  double *data[1] = {row};
  int parObs[2] = {1, 2}, respObs[2] = {2, 1}, parIds[1] = {1};

  EXPECT_EQ(lmBIC_Chol(data, parObs, respObs, parIds, 0, 2, 1), 2.5);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data, data);
  EXPECT_EQ(seen.parObs, parObs);
  EXPECT_EQ(seen.respObs, respObs);
  EXPECT_EQ(seen.parIds, parIds);
  EXPECT_EQ(seen.respRow, 0);
  EXPECT_EQ(seen.nObs, 2);
  EXPECT_EQ(seen.nPar, 1);
}

TEST(PublicHeader, WrapperLooksUpItsCallableOnlyOnce) {
  double values[1] = {0.5};
  registerAs("maximo", &firstMaximo);
  EXPECT_EQ(maximo(3, values), 3.5);
  // A later registration under the same name does not reach a wrapper that
  // has already resolved its pointer.
  registerAs("maximo", &secondMaximo);
  EXPECT_EQ(maximo(4, values), 4.5);
}

}  // namespace
