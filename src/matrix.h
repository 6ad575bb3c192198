// Row-pointer matrices and the dense kernel that works on them.
//
// A row-pointer matrix is an array of row pointers into one contiguous,
// row-major block; element (i, j) is mat[i][j], and row pointer i addresses
// block position i*nCol. It carries no dimensions: every function takes them
// as arguments and none checks them. No kernel operation changes a row
// pointer, only elements.
//
// Memory. Host-scratch allocators take memory from R_alloc, which R reclaims
// when the current call from R returns; call them only during such a call and
// never free what they return. The *M allocators take memory from the heap
// (malloc): release vectors with free() and matrices with freeArray().
// 2-D allocators request the block first, then the row-pointer array.
//
// Sizes are non-negative and nRow*nCol fits in an int (times 8 for array2M).
// The heap allocators return a null pointer, without writing through it, when
// a request fails or its byte count cannot even be represented (negative or
// overflowing sizes); failures of host scratch raise R's own error.
//
// Arithmetic: every intermediate is a double, rounded at each step; sums run
// in the order stated per function, so results are reproducible to the bit.
// Nothing validates or reports; numerical failure shows up as NaN or +-Inf.
#ifndef ORVANEL_MATRIX_H
#define ORVANEL_MATRIX_H

extern "C" {

// ---- allocation and layout conversion ----

// Uninitialised vector of len ints / doubles in host scratch.
int *arrayInt1(int len);
double *array1(int len);
// Uninitialised vector of len ints / doubles on the heap; the caller frees it
// with free(). Null if the request fails or len is negative.
int *arrayInt1M(int len);
double *array1M(int len);
// Uninitialised nRow x nCol int / double matrix in host scratch. With nRow 0
// the row-pointer array is empty (R_alloc gives a null pointer); with nCol 0
// every row pointer equals the start of the empty block.
int **arrayInt2(int nRow, int nCol);
double **array2(int nRow, int nCol);
// Uninitialised nRow x nCol double matrix on the heap, released with
// freeArray. A matrix with no rows still has one row pointer holding the
// (empty) block, so freeArray releases it like any other. Null when either
// request fails (the block is then released) or the size is negative or too
// large to represent.
double **array2M(int nRow, int nCol);
// Releases a matrix made by array2M: the block through row pointer 0, then the
// row-pointer array. A null pointer is ignored.
void freeArray(double **mat);
// Host-scratch copies of src[0 .. len-1].
int *array1Intsrce(int *src, int len);
double *array1srce(double *src, int len);
// Host-scratch nRow x nCol matrix read from the column-major vector src:
// mat[i][j] = src[j*nRow + i].
int **array2Intsrce(int *src, int nRow, int nCol);
double **array2srce(double *src, int nRow, int nCol);
// dst[j] = mat[row][j] for j < len; nothing for len <= 0. dst is caller-owned.
void array2toArray1(double **mat, double *dst, int row, int len);
// Row-major flattening dst[i*nCol + j] = mat[i][j] (the transpose of what
// array2srce reads). dst is caller-owned and holds nRow*nCol doubles.
void array2toVec(double **mat, double *dst, int nRow, int nCol);

// ---- Cholesky factorisation and solve (no pivoting) ----
//
// Only the upper triangle of mat (diagonal included) is input. A pivot below
// zero makes diag[i] NaN, a zero pivot makes it 0 and the divisions by it
// non-finite; nothing else reports failure. n <= 0 does nothing.

// Factorises A = L*L^T in place, row by row: for j >= i, s = mat[i][j] minus
// mat[i][k]*mat[j][k] for k = i-1 down to 0; diag[i] = sqrt(s) on the
// diagonal, mat[j][i] = s / diag[i] below it. Leaves L strictly below the
// diagonal and L's diagonal in the caller's diag (n doubles); the upper
// triangle and diagonal keep the input.
void MatCholDc(double **mat, double *diag, int n);
// Solves A*x = b from the factor left by MatCholDc (reads only the strict
// lower triangle of mat and diag): forward L*y = b with k from i-1 down, then
// backward L^T*x = y with k increasing. rhs and sol are n x 1 matrices
// (element [i][0]) and may be the same matrix. The factor is not altered.
void MatCholSl(double **mat, double *diag, double **rhs, double **sol, int n);
// Same factorisation, then leaves the whole of L in mat: L's diagonal on the
// diagonal and exact zeros above it. Takes its diagonal vector (n doubles)
// from host scratch and does not release it.
void MatChol(double **mat, int n);

// ---- LU factorisation (Crout, scaled partial pivoting), solve, inverse ----

// Factorises P*A = L*U in place: L strictly below the diagonal (unit diagonal
// implied), U on and above. Each row is scaled by the reciprocal of its
// largest magnitude; in column j the pivot is the row i >= j with the largest
// scale[i]*|s|, the last such row winning ties. Rows are interchanged by
// moving elements; pivots[j] (caller-owned, n ints) records the row swapped
// with row j at step j. A pivot exactly 0 becomes 1e-20; the column below it
// is multiplied by the pivot's reciprocal. All sums subtract in increasing k.
// Takes n doubles of host scratch for the row scales, before looking at n;
// n <= 0 then returns. When no row qualifies in a column (an all-zero row or
// non-finite entries give NaN candidates), the diagonal row is kept with no
// interchange: the output is then finite garbage or NaN, never an access
// outside the matrix.
void LUdcmp(double **mat, int n, int *pivots);
// Solves A*x = b in place in rhs (n doubles) from the output of LUdcmp, which
// it does not alter. The forward pass applies the interchanges and starts its
// sums at the first non-zero (or NaN) entry, so leading zeros are skipped;
// sums run in increasing j. n <= 0 does nothing.
void LUbksb(double **mat, int n, int *pivots, double *rhs);
// Writes A^-1 into inv (n x n, distinct from mat) column by column through
// LUdcmp and LUbksb, and leaves mat holding the factors. Takes a column of n
// doubles and a record of n ints from the heap once per call and frees both;
// if either heap request fails it releases the other and returns with mat and
// inv untouched. Needs host scratch (through LUdcmp).
void MatInv(double **mat, int n, double **inv);

// ---- Householder QR factorisation ----

// Factorises A = H_0*...*H_{n-2}*R in place by n-1 Householder reflections
// with column scaling. On return: R strictly above the diagonal; R's diagonal
// on the diagonal and in rDiag; below the diagonal of column k the Householder
// vector u_k in the scaled units of step k; reflDiv[k] = sigma_k*u_k[k], with
// H_k = I - u_k*u_k^T / reflDiv[k] (reflDiv[n-1] is never written). A column
// that is zero from row k down sets *singular, gets reflDiv[k] = rDiag[k] = 0
// and is left as it was; an exactly zero last diagonal entry also sets it.
// A NaN in a column makes its scale NaN, which does not count as zero. All
// sums run in increasing row order. n <= 0 sets *singular to 0 and touches
// nothing else. Uses no memory beyond locals.
void MatQRdcmp(double **mat, int n, double *reflDiv, double *rDiag, int *singular);

// ---- elementwise operations and products ----
//
// All write into caller-sized storage, loop rows then columns in increasing
// order, and do nothing for a dimension <= 0.

// dst[i][k] = src[i][cols[k]]; cols may repeat and come in any order.
// dst must not share storage with src.
void SubMat(double **src, int nRow, int *cols, int nCols, double **dst);
// matC = matA + matB / matA - matB elementwise; matC may be matA or matB.
void MatSum(double **matA, double **matB, int nRow, int nCol, double **matC);
void MatRes(double **matA, double **matB, int nRow, int nCol, double **matC);
// matT (nCol x nRow) = transpose of matA (nRow x nCol); no shared storage.
void MatTrans(double **matA, int nRow, int nCol, double **matT);
// matC (nRowA x nColB) = matA * matB, each element summed from 0.0 in
// increasing k (0.0 when nColA <= 0). matC shares storage with neither input.
void MatMult(double **matA, double **matB, int nRowA, int nColA, int nColB, double **matC);
// Sum of x[i]*y[i] from 0.0 in increasing i; 0.0 when len <= 0.
double prodArray1(double *x, double *y, int len);

}  // extern "C"

#endif  // ORVANEL_MATRIX_H
