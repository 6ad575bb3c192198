// Regression scores through the normal equations and a Cholesky solve.
#include "scoring.h"

#include "matrix.h"

// ---- single-model and all-subsets scores ----



// ---- score tables for the R interface ----
