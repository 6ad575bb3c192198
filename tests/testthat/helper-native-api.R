# The native functions that packages linking to Orvanel may call, by family.
orvanel_native_api <- c(
  "Red", "RedProm", "RedPromPreBIC",
  "lmBIC_Chol", "lmBIC_Chol_Todos",
  "SampleFun", "SamplePesoFun", "minimo_ind_int", "minimo_ind", "maximo_ind", "maximo",
  "GrpPtnclPdrsIds", "GenPtnclPdrsIdsMAX", "GrpPtnclPdrsIdsMAXRnd", "GenPtnclPdrsIdsMAXRnd",
  "GrpPtnclPdrsIdsALEA", "GrpPtnclPdrsIdsALEAw", "GrpPtnclPdrsIdsALEAwLinks", "GenPtnclPdrsIds",
  "GenSrcRedPropFun", "GenSrcRedPropFunMAX", "GenSrcRedPropFunMAXRnd", "GrpSrcRedPropFun",
  "GrpSrcRedPropFunMAXRnd",
  "arrayInt1", "arrayInt1M", "array1", "array1M", "arrayInt2", "array2", "array2M",
  "freeArray", "array1Intsrce", "array1srce", "array2Intsrce", "array2srce",
  "array2toArray1", "array2toVec",
  "MatChol", "MatCholDc", "MatCholSl", "LUdcmp", "LUbksb", "MatInv", "MatQRdcmp",
  "SubMat", "MatSum", "MatRes", "MatTrans", "MatMult", "prodArray1"
)
