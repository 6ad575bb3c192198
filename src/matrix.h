// Row-pointer matrices and the dense kernel that works on them.
//
// A row-pointer matrix is an array of row pointers into one contiguous,
// row-major block; element (i, j) is mat[i][j]. It carries no dimensions.
// Host-scratch allocators take memory from R_alloc (reclaimed by R when the
// current call from R returns); the *M allocators take it from the heap.
#ifndef ORVANEL_MATRIX_H
#define ORVANEL_MATRIX_H

extern "C" {

int *arrayInt1(int len);
int *arrayInt1M(int len);
double *array1(int len);
double *array1M(int len);
int **arrayInt2(int nRow, int nCol);
double **array2(int nRow, int nCol);
double **array2M(int nRow, int nCol);
void freeArray(double **mat);
int *array1Intsrce(int *src, int len);
double *array1srce(double *src, int len);
int **array2Intsrce(int *src, int nRow, int nCol);
double **array2srce(double *src, int nRow, int nCol);
void array2toArray1(double **mat, double *dst, int row, int len);
void array2toVec(double **mat, double *dst, int nRow, int nCol);

void MatChol(double **mat, int n);
void MatCholDc(double **mat, double *diag, int n);
void MatCholSl(double **mat, double *diag, double **rhs, double **sol, int n);

void LUdcmp(double **mat, int n, int *pivots);
void LUbksb(double **mat, int n, int *pivots, double *rhs);
void MatInv(double **mat, int n, double **inv);

void MatQRdcmp(double **mat, int n, double *reflDiv, double *rDiag, int *singular);

void SubMat(double **src, int nRow, int *cols, int nCols, double **dst);
void MatSum(double **matA, double **matB, int nRow, int nCol, double **matC);
void MatRes(double **matA, double **matB, int nRow, int nCol, double **matC);
void MatTrans(double **matA, int nRow, int nCol, double **matT);
void MatMult(double **matA, double **matB, int nRowA, int nColA, int nColB, double **matC);
double prodArray1(double *x, double *y, int len);

}  // extern "C"

#endif  // ORVANEL_MATRIX_H
