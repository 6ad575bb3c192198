// The dense kernel on fuzzed matrices: allocation and layout conversion copy
// exactly and lay out their rows as documented; Cholesky, LU (with its
// inverse and solve) and Householder QR reconstruct their input wherever the
// input is finite and well conditioned, and keep what they promise to keep
// otherwise; the elementwise operations and products equal plain loops to
// the bit. The heap allocators' blocks are all released by free and freeArray.
//
// Input: n take(1, 6); nRow take(0, 5), nCol take(0, 5); then values:
// smallReal() unless the flag read before them is set, then real().
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <R.h>

#include "fuzz_support.h"
#include "matrix.h"

namespace {

using Mat = std::vector<std::vector<double>>;

struct Rows {
  explicit Rows(const Mat &m)
      : rows(static_cast<int>(m.size()), m.empty() ? 0 : static_cast<int>(m[0].size())) {
    for (std::size_t i = 0; i < m.size(); ++i)
      std::copy(m[i].begin(), m[i].end(), rows.row(static_cast<int>(i)));
  }
  fuzz::DoubleRows rows;
  double **get() { return rows.get(); }
};

Mat read(fuzz::Reader &in, int nRow, int nCol, bool any) {
  Mat m(nRow, std::vector<double>(nCol));
  for (auto &r : m)
    for (double &v : r) v = any ? in.real() : in.smallReal();
  return m;
}

bool allFinite(const Mat &m) {
  for (const auto &r : m)
    for (double v : r)
      if (!std::isfinite(v)) return false;
  return true;
}

// Finite, and far from overflow and underflow: the factorisations are
// checked against their input only on such matrices.
bool moderate(const Mat &m) {
  for (const auto &r : m)
    for (double v : r)
      if (!(v == 0.0 || (std::fabs(v) >= 1e-100 && std::fabs(v) <= 1e100))) return false;
  return true;
}

double maxAbs(const Mat &m) {
  double s = 0.0;
  for (const auto &r : m)
    for (double v : r) s = std::max(s, std::fabs(v));
  return s;
}

std::string show(const Mat &m) {
  std::string s = "[";
  for (const auto &row : m) {
    s += "[";
    for (double v : row) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.6g", v);
      s += buf;
    }
    s += " ]";
  }
  return s + "]";
}

bool near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-9 * scale; }

// ---- allocation and conversion ----

void checkArrays(const Mat &m, int nRow, int nCol) {
  {
    fuzz::HeapBalance balance("array1M/arrayInt1M/array2M");
    double *v = array1M(nCol);
    int *iv = arrayInt1M(nCol);
    fuzz::check(v != nullptr && iv != nullptr, "heap vector allocation");
    for (int j = 0; j < nCol; ++j) v[j] = iv[j] = j;
    std::free(v);
    std::free(iv);
    double **h = array2M(nRow, nCol);
    fuzz::check(h != nullptr, "array2M");
    for (int i = 0; i < nRow; ++i) {
      fuzz::check(h[i] == h[0] + static_cast<std::size_t>(i) * nCol, "array2M row pointers");
      for (int j = 0; j < nCol; ++j) h[i][j] = m[i][j];
    }
    freeArray(h);
  }
  fuzz::check(array1M(-1) == nullptr && arrayInt1M(-3) == nullptr && array2M(-1, 2) == nullptr,
              "negative sizes give a null pointer");

  const void *vmax = vmaxget();
  std::vector<double> colMajor(static_cast<std::size_t>(nRow) * nCol);
  std::vector<int> colMajorInt(colMajor.size());
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) {
      colMajor[static_cast<std::size_t>(j) * nRow + i] = m[i][j];
      colMajorInt[static_cast<std::size_t>(j) * nRow + i] = static_cast<int>(i * 31 + j);
    }
  double **d = array2srce(colMajor.data(), nRow, nCol);
  int **di = array2Intsrce(colMajorInt.data(), nRow, nCol);
  std::vector<double> flat(colMajor.size() + 1, 777.0);
  array2toVec(d, flat.data(), nRow, nCol);
  for (int i = 0; i < nRow; ++i) {
    fuzz::check(d[i] == d[0] + static_cast<std::size_t>(i) * nCol || nCol == 0,
                "array2srce row pointers");
    for (int j = 0; j < nCol; ++j) {
      fuzz::check(fuzz::sameDouble(d[i][j], m[i][j]), "array2srce copy");
      fuzz::check(di[i][j] == i * 31 + j, "array2Intsrce copy");
      fuzz::check(fuzz::sameDouble(flat[static_cast<std::size_t>(i) * nCol + j], m[i][j]),
                  "array2toVec is row-major");
    }
    std::vector<double> row(nCol + 1, 777.0);
    array2toArray1(d, row.data(), i, nCol);
    for (int j = 0; j < nCol; ++j) fuzz::check(fuzz::sameDouble(row[j], m[i][j]), "array2toArray1");
    fuzz::check(row[nCol] == 777.0, "array2toArray1 wrote past len");
  }
  fuzz::check(flat.back() == 777.0, "array2toVec wrote past nRow * nCol");
  double *v1 = array1srce(colMajor.data(), static_cast<int>(colMajor.size()));
  int *i1 = array1Intsrce(colMajorInt.data(), static_cast<int>(colMajorInt.size()));
  for (std::size_t k = 0; k < colMajor.size(); ++k) {
    fuzz::check(fuzz::sameDouble(v1[k], colMajor[k]), "array1srce");
    fuzz::check(i1[k] == colMajorInt[k], "array1Intsrce");
  }
  double **s2 = array2(nRow, nCol);
  int **s2i = arrayInt2(nRow, nCol);
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) s2[i][j] = s2i[i][j] = 1;
  double *s1 = array1(nCol);
  int *s1i = arrayInt1(nCol);
  for (int j = 0; j < nCol; ++j) s1[j] = s1i[j] = 2;
  vmaxset(vmax);
}

// ---- Cholesky ----

void checkCholesky(const Mat &b, int n, const std::vector<double> &rhs) {
  // A = B^T B + n I is symmetric positive definite.
  Mat a(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? n : 0.0;
      for (int k = 0; k < n; ++k) s += b[k][i] * b[k][j];
      a[i][j] = s;
    }
  const bool finite = moderate(b) && allFinite(a);
  const double scale = std::max(1.0, maxAbs(a));

  Rows f(a);
  std::vector<double> diag(n);
  MatCholDc(f.get(), diag.data(), n);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j)
      fuzz::check(fuzz::sameDouble(f.get()[i][j], a[i][j]), "MatCholDc kept the upper triangle");
  // B^T B + n I is positive definite in exact arithmetic, but with a wide
  // range of values it can be singular to rounding: a pivot then comes out
  // zero or negative and the factor non-finite, which is the documented
  // outcome. The factor is checked wherever every pivot came out positive.
  bool factored = true;
  for (int i = 0; i < n; ++i) factored = factored && diag[i] > 0.0 && std::isfinite(diag[i]);
  if (finite && factored) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int k = 0; k <= j; ++k) {
          const double lik = k == i ? diag[i] : f.get()[i][k];
          const double ljk = k == j ? diag[j] : f.get()[j][k];
          s += lik * ljk;
        }
        fuzz::check(near(s, a[i][j], scale * n),
                    "L L^T reconstructs A: (" + std::to_string(i) + ", " + std::to_string(j) +
                        ") " + std::to_string(s) + " for " + std::to_string(a[i][j]) +
                        " of A = " + show(a));
      }
    Mat bcol(n, std::vector<double>(1)), xcol(n, std::vector<double>(1));
    for (int i = 0; i < n; ++i) bcol[i][0] = rhs[i];
    Rows bRows(bcol), xRows(xcol);
    MatCholSl(f.get(), diag.data(), bRows.get(), xRows.get(), n);
    Rows same(bcol);
    MatCholSl(f.get(), diag.data(), same.get(), same.get(), n);
    // A backward-stable solve leaves a residual of the order of
    // n eps |A| |x|, which for a nearly singular A can far exceed |b|.
    double xMax = 0.0;
    for (int i = 0; i < n; ++i) xMax = std::max(xMax, std::fabs(xRows.get()[i][0]));
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += a[i][j] * xRows.get()[j][0];
      fuzz::check(near(s, rhs[i], scale * n * (1.0 + maxAbs({rhs}) + xMax)), "Cholesky solve");
      fuzz::check(fuzz::sameDouble(same.get()[i][0], xRows.get()[i][0]),
                  "MatCholSl with rhs and sol the same matrix");
    }
  }

  const void *vmax = vmaxget();
  Rows full(a);
  MatChol(full.get(), n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double want = j > i ? 0.0 : j == i ? diag[i] : f.get()[i][j];
      fuzz::check(fuzz::sameDouble(full.get()[i][j], want), "MatChol leaves L of MatCholDc");
    }
  vmaxset(vmax);
}

// ---- LU, solve and inverse ----

void checkLu(const Mat &a, int n, const std::vector<double> &rhs) {
  const void *vmax = vmaxget();
  Rows f(a);
  std::vector<int> piv(n, -1);
  LUdcmp(f.get(), n, piv.data());
  for (int j = 0; j < n; ++j) fuzz::check(piv[j] >= j && piv[j] < n, "LU pivot in range");

  bool replaced = false;
  for (int j = 0; j < n; ++j) replaced = replaced || f.get()[j][j] == 1e-20;
  const double scale = std::max(1.0, maxAbs(a));
  if (moderate(a) && !replaced) {
    // P A = L U, P the recorded interchanges applied in order.
    Mat pa = a;
    for (int j = 0; j < n; ++j) std::swap(pa[j], pa[piv[j]]);
    bool finiteFactors = true;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) finiteFactors = finiteFactors && std::isfinite(f.get()[i][j]);
    if (finiteFactors) {
      double growth = 1.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) growth = std::max(growth, std::fabs(f.get()[i][j]));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double s = 0.0;
          for (int k = 0; k <= std::min(i, j); ++k)
            s += (k == i ? 1.0 : f.get()[i][k]) * f.get()[k][j];
          fuzz::check(near(s, pa[i][j], scale * growth * growth * n * 10),
                      "L U reconstructs P A");
        }
    }
  }

  std::vector<double> x = rhs;
  LUbksb(f.get(), n, piv.data(), x.data());

  Rows g(a);
  Mat invInit(n, std::vector<double>(n, 0.0));
  Rows inv(invInit);
  MatInv(g.get(), n, inv.get());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      fuzz::check(fuzz::sameDouble(g.get()[i][j], f.get()[i][j]), "MatInv leaves the LU factors");
  // Column j of the inverse is the solve of the unit vector e_j.
  for (int j = 0; j < n; ++j) {
    std::vector<double> e(n, 0.0);
    e[j] = 1.0;
    LUbksb(f.get(), n, piv.data(), e.data());
    for (int i = 0; i < n; ++i)
      fuzz::check(fuzz::sameDouble(inv.get()[i][j], e[i]), "MatInv column is LUbksb of e_j");
  }
  vmaxset(vmax);
}

// ---- QR ----

void checkQr(const Mat &a, int n) {
  Rows f(a);
  std::vector<double> reflDiv(n, 555.0), rDiag(n);
  int singular = -1;
  MatQRdcmp(f.get(), n, reflDiv.data(), rDiag.data(), &singular);
  fuzz::check(singular == 0 || singular == 1, "QR singular flag");
  fuzz::check(reflDiv[n - 1] == 555.0, "QR wrote reflDiv[n - 1]");
  for (int i = 0; i < n; ++i)
    fuzz::check(fuzz::sameDouble(f.get()[i][i], rDiag[i]), "QR diagonal is rDiag");
  if (!moderate(a) || singular == 1) return;
  // Rebuild A = H_0 ... H_{n-2} R from the output alone. The first component
  // of u_k is not returned, but u_k . u_k = 2 * reflDiv[k], and it has the sign
  // of sigma_k, which is opposite to that of rDiag[k].
  Mat r(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) r[i][j] = f.get()[i][j];
  for (int k = n - 2; k >= 0; --k) {
    double below = 0.0;
    for (int i = k + 1; i < n; ++i) below += f.get()[i][k] * f.get()[i][k];
    const double ukk2 = 2.0 * reflDiv[k] - below;
    fuzz::check(ukk2 >= 0.0 || !std::isfinite(ukk2), "QR reflection of negative length");
    if (!(ukk2 >= 0.0) || !std::isfinite(ukk2)) return;
    const double ukk = (rDiag[k] < 0 ? 1.0 : -1.0) * std::sqrt(ukk2);
    std::vector<double> u(n, 0.0);
    u[k] = ukk;
    for (int i = k + 1; i < n; ++i) u[i] = f.get()[i][k];
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int i = k; i < n; ++i) s += u[i] * r[i][j];
      const double tau = s / reflDiv[k];
      for (int i = k; i < n; ++i) r[i][j] -= tau * u[i];
    }
  }
  const double scale = std::max(1.0, maxAbs(a));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      fuzz::check(near(r[i][j], a[i][j], scale * n * 1e3),
                  "Q R reconstructs A: " + show(a) + " rebuilt as " + show(r));
}

// ---- elementwise ----

void checkElementwise(const Mat &a, const Mat &b, int nRow, int nCol, const std::vector<int> &cols) {
  Rows ra(a), rb(b);
  Mat zero(nRow, std::vector<double>(nCol, 0.0));
  Rows sum(zero), diff(zero);
  MatSum(ra.get(), rb.get(), nRow, nCol, sum.get());
  MatRes(ra.get(), rb.get(), nRow, nCol, diff.get());
  Rows inPlace(a);
  MatSum(inPlace.get(), rb.get(), nRow, nCol, inPlace.get());
  Mat zt(nCol, std::vector<double>(nRow, 0.0));
  Rows t(zt);
  MatTrans(ra.get(), nRow, nCol, t.get());
  Mat zs(nRow, std::vector<double>(cols.size(), 0.0));
  Rows sub(zs);
  std::vector<int> c = cols;
  SubMat(ra.get(), nRow, c.data(), static_cast<int>(c.size()), sub.get());
  for (int i = 0; i < nRow; ++i) {
    for (int j = 0; j < nCol; ++j) {
      fuzz::check(fuzz::sameDouble(sum.get()[i][j], a[i][j] + b[i][j]), "MatSum");
      fuzz::check(fuzz::sameDouble(diff.get()[i][j], a[i][j] - b[i][j]), "MatRes");
      fuzz::check(fuzz::sameDouble(inPlace.get()[i][j], a[i][j] + b[i][j]), "MatSum in place");
      fuzz::check(fuzz::sameDouble(t.get()[j][i], a[i][j]), "MatTrans");
    }
    for (std::size_t k = 0; k < cols.size(); ++k)
      fuzz::check(fuzz::sameDouble(sub.get()[i][k], a[i][cols[k]]), "SubMat");
  }
  // (nRow x nCol) * (nCol x nRow), and the dot product of row 0 with row 0 of b.
  Mat zp(nRow, std::vector<double>(nRow, 9.0));
  Rows prod(zp);
  MatMult(ra.get(), t.get(), nRow, nCol, nRow, prod.get());
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nRow; ++j) {
      double s = 0.0;
      for (int k = 0; k < nCol; ++k) s += a[i][k] * a[j][k];
      fuzz::check(fuzz::sameDouble(prod.get()[i][j], s), "MatMult");
    }
  if (nRow > 0) {
    double s = 0.0;
    for (int k = 0; k < nCol; ++k) s += a[0][k] * b[0][k];
    std::vector<double> x = a[0], y = b[0];
    fuzz::check(fuzz::sameDouble(prodArray1(x.data(), y.data(), nCol), s), "prodArray1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::startR();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Reader in(data, size);
  const int n = in.take(1, 6);
  const int nRow = in.take(0, 5);
  const int nCol = in.take(0, 5);
  const bool any = in.flag();
  const Mat square = read(in, n, n, any);
  const Mat other = read(in, n, n, any);
  std::vector<double> rhs(n);
  for (double &v : rhs) v = in.smallReal();
  const Mat a = read(in, nRow, nCol, any);
  const Mat b = read(in, nRow, nCol, any);
  std::vector<int> cols;
  if (nCol > 0)
    for (int k = in.take(0, 6); k > 0; --k) cols.push_back(in.take(0, nCol - 1));

  checkArrays(a, nRow, nCol);
  checkCholesky(square, n, rhs);
  checkLu(other, n, rhs);
  checkQr(other, n);
  checkElementwise(a, b, nRow, nCol, cols);
  return 0;
}
