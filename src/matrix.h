// The row-pointer matrix kernel (matrix.cpp): allocation and layout
// conversion, Cholesky, LU and QR factorisations, elementwise operations.
// Declared with all exported functions, and documented, by <Orvanel.h>.
#ifndef ORVANEL_MATRIX_H
#define ORVANEL_MATRIX_H

#ifndef ORVANEL_DIRECT_LINK
#define ORVANEL_DIRECT_LINK
#endif
#include <Orvanel.h>

#endif  // ORVANEL_MATRIX_H
