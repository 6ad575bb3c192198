// Row-pointer matrices: allocation, layout conversion and the dense kernel.
#include "matrix.h"

#include <cmath>
#include <cstdlib>

#include <R.h>

// ---- allocation and layout conversion ----

extern "C" double **array2M(int nRow, int nCol) {
  // Block first, then the row pointers: exactly two requests. A matrix with no
  // rows still gets a one-entry pointer array holding the block, so that
  // freeArray finds the block through row pointer 0 as for any other matrix.
  const std::size_t nElem = static_cast<std::size_t>(nRow) * static_cast<std::size_t>(nCol);
  double *block = static_cast<double *>(std::malloc(nElem * sizeof(double)));
  if (block == nullptr && nElem > 0) return nullptr;
  const std::size_t nPtr = nRow > 0 ? static_cast<std::size_t>(nRow) : 1;
  double **rows = static_cast<double **>(std::malloc(nPtr * sizeof(double *)));
  if (rows == nullptr) {
    std::free(block);
    return nullptr;
  }
  rows[0] = block;
  for (int i = 1; i < nRow; ++i) rows[i] = block + static_cast<std::size_t>(i) * nCol;
  return rows;
}

extern "C" void freeArray(double **mat) {
  if (mat == nullptr) return;
  std::free(mat[0]);
  std::free(mat);
}

// ---- Cholesky factorisation and solve ----

extern "C" void MatCholDc(double **mat, double *diag, int n) {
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
