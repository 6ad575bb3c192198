// Row-pointer matrices: allocation, layout conversion and the dense kernel.
//
// Every sum below is held in a double and accumulated in the order that
// <Orvanel.h> documents, so results are reproducible to the last bit.
#include "matrix.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <R.h>

namespace {

constexpr double kZeroPivotStandIn = 1e-20;

// Number of elements of an nRow x nCol block for the host-scratch allocators;
// computed in size_t so that the index arithmetic never overflows an int.
std::size_t blockElems(int nRow, int nCol) {
  return static_cast<std::size_t>(nRow) * static_cast<std::size_t>(nCol);
}

// Byte count of a heap request of `count` elements of `elemSize` bytes, or
// false when the count is negative or the product does not fit in size_t.
// Such requests would otherwise wrap around to a small size and be written
// past; refusing them lets the heap allocators return a null pointer instead.
bool heapBytes(long long count, std::size_t elemSize, std::size_t *bytes) {
  if (count < 0) return false;
  const auto n = static_cast<unsigned long long>(count);
  if (n > SIZE_MAX / elemSize) return false;
  *bytes = static_cast<std::size_t>(n) * elemSize;
  return true;
}

void *heapAlloc(long long count, std::size_t elemSize) {
  std::size_t bytes = 0;
  if (!heapBytes(count, elemSize, &bytes)) return nullptr;
  return std::malloc(bytes);
}

// Points rows[i] at row i of a row-major block with nCol columns. An empty
// block may be a null pointer, so no offset is applied to it when nCol is 0.
template <typename T>
void pointRows(T **rows, T *block, int nRow, int nCol) {
  for (int i = 0; i < nRow; ++i)
    rows[i] = nCol == 0 ? block : block + static_cast<std::size_t>(i) * nCol;
}

template <typename T>
T **scratchMatrix(int nRow, int nCol) {
  T *block = reinterpret_cast<T *>(R_alloc(blockElems(nRow, nCol), sizeof(T)));
  T **rows = reinterpret_cast<T **>(R_alloc(static_cast<std::size_t>(nRow), sizeof(T *)));
  pointRows(rows, block, nRow, nCol);
  return rows;
}

template <typename T>
T **scratchMatrixFromColumnMajor(const T *src, int nRow, int nCol) {
  T **mat = scratchMatrix<T>(nRow, nCol);
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) mat[i][j] = src[static_cast<std::size_t>(j) * nRow + i];
  return mat;
}

template <typename T>
T *scratchCopy(const T *src, int len) {
  T *dst = reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(len), sizeof(T)));
  for (int k = 0; k < len; ++k) dst[k] = src[k];
  return dst;
}

void swapRows(double **mat, int a, int b, int n) {
  for (int k = 0; k < n; ++k) {
    const double t = mat[a][k];
    mat[a][k] = mat[b][k];
    mat[b][k] = t;
  }
}

// Cholesky factorisation shared by MatCholDc and MatChol: L strictly below
// the diagonal, L's diagonal in `diag`, the upper triangle left as input.
void choleskyInPlace(double **mat, double *diag, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      double s = mat[i][j];
      for (int k = i - 1; k >= 0; --k) s -= mat[i][k] * mat[j][k];
      if (j == i) {
        diag[i] = std::sqrt(s);
      } else {
        mat[j][i] = s / diag[i];
      }
    }
  }
}

// Largest magnitude of column k from row k down. A NaN entry makes the scale
// NaN for good, so that the column is reduced (to NaN) instead of being
// mistaken for a zero column.
double columnScale(double **mat, int k, int n) {
  double scale = 0.0;
  for (int i = k; i < n; ++i) {
    const double a = std::fabs(mat[i][k]);
    if (std::isnan(a) || a > scale) scale = a;
  }
  return scale;
}

// One Householder step on column k (scale > 0 or NaN): scales the column,
// forms the vector u_k in place, records its divisor and R(k, k), and
// reflects the later columns.
void householderStep(double **mat, int k, int n, double scale, double *reflDiv, double *rDiag) {
  for (int i = k; i < n; ++i) mat[i][k] /= scale;
  double sum = 0.0;
  for (int i = k; i < n; ++i) sum += mat[i][k] * mat[i][k];
  const double sigma = mat[k][k] >= 0.0 ? std::sqrt(sum) : -std::sqrt(sum);
  mat[k][k] += sigma;
  reflDiv[k] = sigma * mat[k][k];
  rDiag[k] = -scale * sigma;
  for (int j = k + 1; j < n; ++j) {
    double s = 0.0;
    for (int i = k; i < n; ++i) s += mat[i][k] * mat[i][j];
    const double tau = s / reflDiv[k];
    for (int i = k; i < n; ++i) mat[i][j] -= tau * mat[i][k];
  }
}

}  // namespace

// ---- allocation and layout conversion ----

extern "C" int *arrayInt1(int len) {
  return reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(len), sizeof(int)));
}

extern "C" int *arrayInt1M(int len) { return static_cast<int *>(heapAlloc(len, sizeof(int))); }

extern "C" double *array1(int len) {
  return reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(len), sizeof(double)));
}

extern "C" double *array1M(int len) {
  return static_cast<double *>(heapAlloc(len, sizeof(double)));
}

extern "C" int **arrayInt2(int nRow, int nCol) { return scratchMatrix<int>(nRow, nCol); }

extern "C" double **array2(int nRow, int nCol) { return scratchMatrix<double>(nRow, nCol); }

extern "C" double **array2M(int nRow, int nCol) {
  // Block first, then the row pointers: exactly two requests. A matrix with no
  // rows still gets a one-entry pointer array holding the block, so that
  // freeArray finds the block through row pointer 0 as for any other matrix.
  if (nRow < 0 || nCol < 0) return nullptr;
  std::size_t blockSize = 0;
  if (!heapBytes(static_cast<long long>(nRow) * nCol, sizeof(double), &blockSize)) return nullptr;
  double *block = static_cast<double *>(std::malloc(blockSize));
  if (block == nullptr && blockSize > 0) return nullptr;
  const int nPtr = nRow > 0 ? nRow : 1;
  double **rows = static_cast<double **>(heapAlloc(nPtr, sizeof(double *)));
  if (rows == nullptr) {
    std::free(block);
    return nullptr;
  }
  rows[0] = block;
  pointRows(rows, block, nRow, nCol);
  return rows;
}

extern "C" void freeArray(double **mat) {
  if (mat == nullptr) return;
  std::free(mat[0]);
  std::free(mat);
}

extern "C" int *array1Intsrce(int *src, int len) { return scratchCopy(src, len); }

extern "C" double *array1srce(double *src, int len) { return scratchCopy(src, len); }

extern "C" int **array2Intsrce(int *src, int nRow, int nCol) {
  return scratchMatrixFromColumnMajor(src, nRow, nCol);
}

extern "C" double **array2srce(double *src, int nRow, int nCol) {
  return scratchMatrixFromColumnMajor(src, nRow, nCol);
}

extern "C" void array2toArray1(double **mat, double *dst, int row, int len) {
  for (int j = 0; j < len; ++j) dst[j] = mat[row][j];
}

extern "C" void array2toVec(double **mat, double *dst, int nRow, int nCol) {
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) dst[static_cast<std::size_t>(i) * nCol + j] = mat[i][j];
}

// ---- Cholesky factorisation and solve ----

extern "C" void MatChol(double **mat, int n) {
  double *diag = array1(n > 0 ? n : 0);
  choleskyInPlace(mat, diag, n);
  for (int i = 0; i < n; ++i) {
    mat[i][i] = diag[i];
    for (int j = i + 1; j < n; ++j) mat[i][j] = 0.0;
  }
}

extern "C" void MatCholDc(double **mat, double *diag, int n) { choleskyInPlace(mat, diag, n); }

extern "C" void MatCholSl(double **mat, double *diag, double **rhs, double **sol, int n) {
  for (int i = 0; i < n; ++i) {
    double s = rhs[i][0];
    for (int k = i - 1; k >= 0; --k) s -= mat[i][k] * sol[k][0];
    sol[i][0] = s / diag[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = sol[i][0];
    for (int k = i + 1; k < n; ++k) s -= mat[k][i] * sol[k][0];
    sol[i][0] = s / diag[i];
  }
}

// ---- LU factorisation, back-substitution and inverse ----

extern "C" void LUdcmp(double **mat, int n, int *pivots) {
  double *scale = array1(n > 0 ? n : 0);
  if (n <= 0) return;

  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    for (int j = 0; j < n; ++j) {
      const double a = std::fabs(mat[i][j]);
      if (a > big) big = a;
    }
    scale[i] = 1.0 / big;
  }

  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      double s = mat[i][j];
      for (int k = 0; k < i; ++k) s -= mat[i][k] * mat[k][j];
      mat[i][j] = s;
    }
    // The diagonal row stands in when no candidate qualifies (an all-zero row
    // or non-finite entries make every scaled candidate NaN).
    int imax = j;
    double big = 0.0;
    for (int i = j; i < n; ++i) {
      double s = mat[i][j];
      for (int k = 0; k < j; ++k) s -= mat[i][k] * mat[k][j];
      mat[i][j] = s;
      const double dum = scale[i] * std::fabs(s);
      if (dum >= big) {
        big = dum;
        imax = i;
      }
    }
    if (imax != j) {
      swapRows(mat, imax, j, n);
      scale[imax] = scale[j];
    }
    pivots[j] = imax;
    if (mat[j][j] == 0.0) mat[j][j] = kZeroPivotStandIn;
    const double r = 1.0 / mat[j][j];
    for (int i = j + 1; i < n; ++i) mat[i][j] *= r;
  }
}

extern "C" void LUbksb(double **mat, int n, int *pivots, double *rhs) {
  int first = -1;  // first non-zero entry of the interchanged rhs, once seen
  for (int i = 0; i < n; ++i) {
    const int ip = pivots[i];
    double s = rhs[ip];
    rhs[ip] = rhs[i];
    if (first >= 0) {
      for (int j = first; j < i; ++j) s -= mat[i][j] * rhs[j];
    } else if (s != 0.0) {  // true for a NaN as well
      first = i;
    }
    rhs[i] = s;
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = rhs[i];
    for (int j = i + 1; j < n; ++j) s -= mat[i][j] * rhs[j];
    rhs[i] = s / mat[i][i];
  }
}

extern "C" void MatInv(double **mat, int n, double **inv) {
  const int len = n > 0 ? n : 0;
  double *column = static_cast<double *>(heapAlloc(len, sizeof(double)));
  int *record = static_cast<int *>(heapAlloc(len, sizeof(int)));
  if (len > 0 && (column == nullptr || record == nullptr)) {
    std::free(column);
    std::free(record);
    return;
  }
  LUdcmp(mat, n, record);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) column[i] = 0.0;
    column[j] = 1.0;
    LUbksb(mat, n, record, column);
    for (int i = 0; i < n; ++i) inv[i][j] = column[i];
  }
  std::free(column);
  std::free(record);
}

// ---- Householder QR factorisation ----

extern "C" void MatQRdcmp(double **mat, int n, double *reflDiv, double *rDiag, int *singular) {
  *singular = 0;
  if (n <= 0) return;
  for (int k = 0; k < n - 1; ++k) {
    const double scale = columnScale(mat, k, n);
    if (scale == 0.0) {
      *singular = 1;
      reflDiv[k] = 0.0;
      rDiag[k] = 0.0;
      continue;
    }
    householderStep(mat, k, n, scale, reflDiv, rDiag);
  }
  rDiag[n - 1] = mat[n - 1][n - 1];
  if (rDiag[n - 1] == 0.0) *singular = 1;
  for (int i = 0; i < n; ++i) mat[i][i] = rDiag[i];
}

// ---- elementwise operations and products ----

extern "C" void SubMat(double **src, int nRow, int *cols, int nCols, double **dst) {
  for (int i = 0; i < nRow; ++i)
    for (int k = 0; k < nCols; ++k) dst[i][k] = src[i][cols[k]];
}

extern "C" void MatSum(double **matA, double **matB, int nRow, int nCol, double **matC) {
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) matC[i][j] = matA[i][j] + matB[i][j];
}

extern "C" void MatRes(double **matA, double **matB, int nRow, int nCol, double **matC) {
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) matC[i][j] = matA[i][j] - matB[i][j];
}

extern "C" void MatTrans(double **matA, int nRow, int nCol, double **matT) {
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) matT[j][i] = matA[i][j];
}

extern "C" void MatMult(double **matA, double **matB, int nRowA, int nColA, int nColB,
                        double **matC) {
  for (int i = 0; i < nRowA; ++i) {
    for (int j = 0; j < nColB; ++j) {
      double s = 0.0;
      for (int k = 0; k < nColA; ++k) s += matA[i][k] * matB[k][j];
      matC[i][j] = s;
    }
  }
}

extern "C" double prodArray1(double *x, double *y, int len) {
  double s = 0.0;
  for (int i = 0; i < len; ++i) s += x[i] * y[i];
  return s;
}
