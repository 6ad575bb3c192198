/*
 * Asks the kernel for the soft file-size limit, for R.
 */
#include "rapi_files.h"

#include <sys/resource.h>

extern "C" SEXP OrvanelFileSizeLimit() {
  struct rlimit limit;
  // A failed query also reports Inf, as if unlimited.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return Rf_ScalarReal(R_PosInf);
  }
  return Rf_ScalarReal(static_cast<double>(limit.rlim_cur));
}
