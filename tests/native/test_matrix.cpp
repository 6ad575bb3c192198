// Tests of the dense kernel: allocation and layout conversion, Cholesky, LU,
// Householder QR and the elementwise operations.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix.h"
#include "r_harness.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// A row-pointer matrix over test-owned storage.
class Dense {
 public:
  // The column count is taken from the first row, so the rows passed in must have equal lengths.
  // {{1, 2, 3}, {4, 5, 6}} becomes one block 1..6 with row 1 starting at offset 3.
  explicit Dense(const Rows &rows)
      : nRow_(static_cast<int>(rows.size())), nCol_(rows.empty() ? 0 : static_cast<int>(rows[0].size())) {
    for (const auto &r : rows) block_.insert(block_.end(), r.begin(), r.end());
    // Runs only once the block has its final size: a later insertion could reallocate the buffer
    // and leave the row pointers dangling.
    pointRows();
  }
  // Most callers pass NAN as the fill for an output matrix. NaN compares unequal to everything, so
  // a cell the kernel fails to write makes the later exact comparison fail.
  static Dense filled(int nRow, int nCol, double fill) {
    return Dense(Rows(nRow, std::vector<double>(nCol, fill)));
  }
  // A copy would duplicate the row pointers, which would still address the source object's block.
  Dense(const Dense &) = delete;
  Dense &operator=(const Dense &) = delete;
  Dense(Dense &&) = default;  // the row pointers stay valid: the block moves with its buffer

  double **ptr() { return ptrs_.data(); }
  // Reads through the row pointers rather than the block, so the result is what a kernel sees.
  // Swapped pointers would look just like swapped elements here, which is why the LU test also
  // compares the pointers themselves.
  Rows rows() const {
    Rows out(nRow_);
    for (int i = 0; i < nRow_; ++i) out[i].assign(ptrs_[i], ptrs_[i] + nCol_);
    return out;
  }

 private:
  void pointRows() {
    for (int i = 0; i < nRow_; ++i) ptrs_.push_back(block_.data() + i * nCol_);
  }
  int nRow_, nCol_;
  std::vector<double> block_;
  std::vector<double *> ptrs_;
};

// Draws row by row from a generator passed by reference, so each call advances it. Adding or
// reordering calls in a test changes all the data drawn afterwards.
Rows randomRows(std::mt19937 &gen, int n, int m) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Rows out(n, std::vector<double>(m));
  for (auto &r : out)
    for (double &x : r) x = unit(gen);
  return out;
}

// Plain reference product that does not use the kernel under test. The column count comes from
// b[0], so b needs at least one row, and the rows of a must be as long as b has rows.
Rows product(const Rows &a, const Rows &b) {
  Rows c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b[0].size(); ++j)
      for (std::size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Rows transpose(const Rows &a) {
  Rows t(a[0].size(), std::vector<double>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

Rows identity(int n) {
  Rows id(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) id[i][i] = 1.0;
  return id;
}

// The loops follow the shape of a, so b must be at least as large. An empty a gives 0.
double maxAbsDiff(const Rows &a, const Rows &b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[i].size(); ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

std::vector<double> times(const Rows &a, const std::vector<double> &x) {
  std::vector<double> y(a.size(), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < x.size(); ++k) y[i] += a[i][k] * x[k];
  return y;
}

double maxAbsDiff(const std::vector<double> &a, const std::vector<double> &b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Copies the pointer values, so a snapshot taken before a kernel call can be compared with one
// taken after it.
std::vector<double *> rowPointers(Dense &m, int n) {
  return std::vector<double *>(m.ptr(), m.ptr() + n);
}

template <typename T>
void expectRowMajorLayout(T **mat, int nRow, int nCol) {
  // With no rows the loop does not run and mat[0] is not read. With no columns the offset is 0 for
  // each row, so all pointers are expected to be equal.
  for (int i = 0; i < nRow; ++i) EXPECT_EQ(mat[i], mat[0] + i * nCol) << "row " << i;
}

// ---- allocation ----

TEST(MatrixAlloc, ScratchMatricesAreRowMajorAndWritableInFull) {
  rtest::ScratchScope scope;
  double **d = array2(4, 3);
  int **k = arrayInt2(4, 3);
  expectRowMajorLayout(d, 4, 3);
  expectRowMajorLayout(k, 4, 3);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      // Each cell receives its own row-major index. Cell (3, 2) holds 3 * 3 + 2 = 11, the value
      // later read back through row 0 at offset 11.
      d[i][j] = i * 3 + j;
      k[i][j] = i * 3 + j;
    }
  EXPECT_EQ(d[0][11], 11.0);  // one contiguous block
  EXPECT_EQ(k[0][11], 11);
  double *v = array1(5);
  int *w = arrayInt1(5);
  for (int i = 0; i < 5; ++i) v[i] = w[i] = i;
  EXPECT_EQ(v[4] + w[4], 8.0);
}

TEST(MatrixAlloc, ScratchMatrixWithNoColumnsPointsEveryRowAtTheBlock) {
  rtest::ScratchScope scope;
  double **d = array2(3, 0);
  int **k = arrayInt2(3, 0);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(d[i], d[0]);
    EXPECT_EQ(k[i], k[0]);
  }
  array2(0, 4);  // no rows: nothing to point at, nothing to crash on
}

TEST(MatrixAlloc, HeapMatrixLayoutAndRelease) {
  struct Shape { int nRow, nCol; };
  for (Shape s : {Shape{3, 2}, Shape{1, 1}, Shape{3, 0}, Shape{0, 4}, Shape{0, 0}}) {
    SCOPED_TRACE(testing::Message() << s.nRow << " x " << s.nCol);
    double **m = array2M(s.nRow, s.nCol);
    // Empty shapes must give a non-null pointer too, so that a null result can stand for a request
    // that could not be met.
    ASSERT_NE(m, nullptr);
    expectRowMajorLayout(m, s.nRow, s.nCol);
    for (int i = 0; i < s.nRow; ++i)
      for (int j = 0; j < s.nCol; ++j) m[i][j] = 1.0;
    freeArray(m);  // the sanitizer run checks that both blocks are released
  }
}

TEST(MatrixAlloc, HeapRequestsThatCannotBeMetGiveNull) {
  // INT_MAX * INT_MAX doubles is more bytes than any address space holds;
  // negative sizes are refused the same way instead of wrapping around.
  EXPECT_EQ(array2M(INT_MAX, INT_MAX), nullptr);
  EXPECT_EQ(array2M(-1, 3), nullptr);
  EXPECT_EQ(array2M(3, -1), nullptr);
  EXPECT_EQ(array1M(-1), nullptr);
  EXPECT_EQ(arrayInt1M(-1), nullptr);
  // Releasing null has to be harmless, so a caller may pass on the result of a failed request.
  freeArray(nullptr);
}

TEST(MatrixAlloc, HeapVectorsAreReleasedWithFree) {
  double *v = array1M(6);
  int *w = arrayInt1M(6);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 6; ++i) v[i] = w[i] = i;
  EXPECT_EQ(v[5] + w[5], 10.0);
  // The vectors are single blocks and go to std::free, whereas the matrices above go through
  // freeArray, which has two blocks to release.
  std::free(v);
  std::free(w);
}

// ---- layout conversion ----

TEST(MatrixConvert, ColumnMajorSourceBecomesRows) {
  rtest::ScratchScope scope;
  double src[] = {1, 2, 3, 4, 5, 6};
  int srcInt[] = {1, 2, 3, 4, 5, 6};
  // Element (i, j) comes from src[i + 2 * j]: (0, 1) is src[2] = 3 and (1, 0) is src[1] = 2. All
  // six values differ, so a source read row by row would be noticed.
  double **d = array2srce(src, 2, 3);
  int **k = array2Intsrce(srcInt, 2, 3);
  const Rows expected = {{1, 3, 5}, {2, 4, 6}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(d[i][j], expected[i][j]);
      EXPECT_EQ(k[i][j], expected[i][j]);
    }
  expectRowMajorLayout(d, 2, 3);

  double flat[6];
  // The flat copy is written row by row, so it does not restore the column-major order of src.
  array2toVec(d, flat, 2, 3);
  EXPECT_EQ(std::vector<double>(flat, flat + 6), (std::vector<double>{1, 3, 5, 2, 4, 6}));

  double part[3] = {-1, -1, -1};
  // The arguments select row 1 and its first two elements: {2, 4, 6} gives 2 and 4, and the third
  // slot keeps its -1 to show that the copy stops at the count.
  array2toArray1(d, part, 1, 2);
  EXPECT_EQ(std::vector<double>(part, part + 3), (std::vector<double>{2, 4, -1}));
}

TEST(MatrixConvert, EmptyCopiesWriteNothing) {
  rtest::ScratchScope scope;
  double src[] = {1, 2};
  double **d = array2srce(src, 1, 2);
  double dst[2] = {-1, -1};
  array2toArray1(d, dst, 0, 0);
  array2toVec(d, dst, 0, 2);
  array2toVec(d, dst, 1, 0);
  EXPECT_EQ(dst[0], -1);
  EXPECT_EQ(dst[1], -1);
  // The results are ignored; the calls only have to cope with a dimension of zero.
  array2srce(src, 0, 2);
  array2srce(src, 2, 0);
}

TEST(MatrixConvert, VectorCopiesAreIndependentOfTheirSource) {
  rtest::ScratchScope scope;
  double src[] = {1.5, -2.5, 3.5};
  int srcInt[] = {7, -8, 9};
  double *d = array1srce(src, 3);
  int *k = array1Intsrce(srcInt, 3);
  // Overwriting the source after the call exposes a result that merely aliases it: d[0] would then
  // read 0 instead of 1.5.
  src[0] = 0;
  srcInt[0] = 0;
  EXPECT_EQ(std::vector<double>(d, d + 3), (std::vector<double>{1.5, -2.5, 3.5}));
  EXPECT_EQ(std::vector<int>(k, k + 3), (std::vector<int>{7, -8, 9}));
}

// ---- elementwise operations and products ----

TEST(MatrixElementwise, WorkedCases) {
  Dense src({{1, 2, 3}, {4, 5, 6}});
  // Column indices may repeat and need not ascend: row {1, 2, 3} yields {3, 1, 3}.
  int cols[] = {2, 0, 2};
  Dense picked = Dense::filled(2, 3, NAN);
  SubMat(src.ptr(), 2, cols, 3, picked.ptr());
  EXPECT_EQ(picked.rows(), (Rows{{3, 1, 3}, {6, 4, 6}}));

  Dense a({{5, 7}}), b({{2, 9}}), c = Dense::filled(1, 2, NAN);
  MatRes(a.ptr(), b.ptr(), 1, 2, c.ptr());
  EXPECT_EQ(c.rows(), (Rows{{3, -2}}));
  MatSum(a.ptr(), b.ptr(), 1, 2, c.ptr());
  EXPECT_EQ(c.rows(), (Rows{{7, 16}}));
  // The output may be the first operand: 5 + 2 = 7 and 7 + 9 = 16. The next call relies on these
  // new values of a while writing over its second operand: 7 - 2 = 5 and 16 - 9 = 7.
  MatSum(a.ptr(), b.ptr(), 1, 2, a.ptr());
  EXPECT_EQ(a.rows(), (Rows{{7, 16}}));
  MatRes(a.ptr(), b.ptr(), 1, 2, b.ptr());
  EXPECT_EQ(b.rows(), (Rows{{5, 7}}));

  Dense t = Dense::filled(3, 2, NAN);
  MatTrans(src.ptr(), 2, 3, t.ptr());
  EXPECT_EQ(t.rows(), (Rows{{1, 4}, {2, 5}, {3, 6}}));
}

TEST(MatrixElementwise, ProductsSumInIncreasingOrderFromZero) {
  Dense a({{1, 2}, {3, 4}}), b({{5, 6}, {7, 8}}), c = Dense::filled(2, 2, NAN);
  // The first cell is 1 * 5 + 2 * 7 = 19. Since c starts as NaN, adding to its old contents
  // instead of starting from zero would leave NaN behind.
  MatMult(a.ptr(), b.ptr(), 2, 2, 2, c.ptr());
  EXPECT_EQ(c.rows(), (Rows{{19, 22}, {43, 50}}));

  Dense row({{1, 2, 3}}), col({{4}, {5}, {6}}), dot = Dense::filled(1, 1, NAN);
  MatMult(row.ptr(), col.ptr(), 1, 3, 1, dot.ptr());
  EXPECT_EQ(dot.rows(), (Rows{{32}}));

  double x[] = {1, 2, 3}, y[] = {4, 5, 6};
  EXPECT_EQ(prodArray1(x, y, 3), 32.0);
  EXPECT_EQ(prodArray1(x, y, 0), 0.0);

  // 1 + 1e16 rounds back to 1e16, so only a left-to-right sum in doubles
  // gives 0 here; a reversed, pairwise or wider sum gives 1.
  double big[] = {1, 1e16, -1e16}, ones[] = {1, 1, 1};
  EXPECT_EQ(prodArray1(big, ones, 3), 0.0);
  Dense bigRow({{1, 1e16, -1e16}}), onesCol({{1}, {1}, {1}});
  // The output still holds 32 from the earlier product and must be replaced, not added to.
  MatMult(bigRow.ptr(), onesCol.ptr(), 1, 3, 1, dot.ptr());
  EXPECT_EQ(dot.rows(), (Rows{{0}}));
}

TEST(MatrixElementwise, EmptyInnerDimensionGivesZeros) {
  Dense a = Dense::filled(2, 1, NAN), b = Dense::filled(1, 3, NAN), c = Dense::filled(2, 3, NAN);
  // A sum over no terms is 0, so all six cells must be written even though the inner dimension is
  // 0. The NaN inputs would show up in the result if any of them were used.
  MatMult(a.ptr(), b.ptr(), 2, 0, 3, c.ptr());
  EXPECT_EQ(c.rows(), (Rows{{0, 0, 0}, {0, 0, 0}}));
}

TEST(MatrixElementwise, EmptyDimensionsWriteNothing) {
  Dense a({{1, 2}}), c({{-1, -1}});
  int cols[] = {0};
  // Each of these calls has one output dimension of zero, unlike the empty inner dimension above,
  // so the -1 entries of c must survive all six.
  SubMat(a.ptr(), 0, cols, 1, c.ptr());
  SubMat(a.ptr(), 1, cols, 0, c.ptr());
  MatSum(a.ptr(), a.ptr(), 0, 2, c.ptr());
  MatRes(a.ptr(), a.ptr(), 1, 0, c.ptr());
  MatTrans(a.ptr(), 0, 2, c.ptr());
  MatMult(a.ptr(), a.ptr(), 0, 1, 1, c.ptr());
  EXPECT_EQ(c.rows(), (Rows{{-1, -1}}));
}

// ---- Cholesky ----

// Strict lower triangle of a factored matrix plus the separate diagonal.
Rows lowerFactor(const Rows &mat, const std::vector<double> &diag) {
  const int n = static_cast<int>(mat.size());
  Rows l(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) l[i][j] = mat[i][j];
    // The diagonal has to come from diag, because mat still carries the input's diagonal: in the
    // worked case below mat[1][1] stays 37 while the factor's entry is 1.
    l[i][i] = diag[i];
  }
  return l;
}

TEST(MatrixCholesky, WorkedCaseKeepsUpperTriangleAndSolves) {
  // NaN below the diagonal: the factorisation must not read it.
  Dense a({{4, 12, -16}, {NAN, 37, -43}, {NAN, NAN, 98}});
  double diag[3];
  // By hand: 12 / 2 = 6, -16 / 2 = -8, sqrt(37 - 36) = 1, (-43 + 48) / 1 = 5 and sqrt(98 - 64 -
  // 25) = 3. The square roots go to diag and the rest below the diagonal.
  MatCholDc(a.ptr(), diag, 3);
  EXPECT_EQ(std::vector<double>(diag, diag + 3), (std::vector<double>{2, 1, 3}));
  EXPECT_EQ(a.rows(), (Rows{{4, 12, -16}, {6, 37, -43}, {-8, 5, 98}}));

  // The right-hand side is the row sums of the symmetric matrix, 4 + 12 - 16 = 0, 12 + 37 - 43 = 6
  // and -16 - 43 + 98 = 39, so the solution is all ones.
  Dense b({{0}, {6}, {39}}), x = Dense::filled(3, 1, NAN);
  MatCholSl(a.ptr(), diag, b.ptr(), x.ptr(), 3);
  EXPECT_EQ(x.rows(), (Rows{{1}, {1}, {1}}));
  EXPECT_EQ(b.rows(), (Rows{{0}, {6}, {39}}));
  MatCholSl(a.ptr(), diag, b.ptr(), b.ptr(), 3);  // rhs and sol as one matrix
  EXPECT_EQ(b.rows(), (Rows{{1}, {1}, {1}}));
  EXPECT_EQ(a.rows(), (Rows{{4, 12, -16}, {6, 37, -43}, {-8, 5, 98}}));
}

TEST(MatrixCholesky, OrderOne) {
  Dense a(Rows{{9}}), b(Rows{{6}}), x(Rows{{0}});
  double diag[1];
  MatCholDc(a.ptr(), diag, 1);
  EXPECT_EQ(diag[0], 3.0);
  MatCholSl(a.ptr(), diag, b.ptr(), x.ptr(), 1);
  // Written as two divisions, one for each triangular pass, because dividing by 9 in one step
  // could round differently and the comparison is exact.
  EXPECT_EQ(x.rows()[0][0], 6.0 / 3.0 / 3.0);
}

TEST(MatrixCholesky, FullFactorReplacesInput) {
  rtest::ScratchScope scope;
  Dense a({{4, 12, -16}, {NAN, 37, -43}, {NAN, NAN, 98}});
  MatChol(a.ptr(), 3);
  EXPECT_EQ(a.rows(), (Rows{{2, 0, 0}, {6, 1, 0}, {-8, 5, 3}}));
  // Order zero must return without touching the matrix pointer.
  MatChol(nullptr, 0);
}

TEST(MatrixCholesky, FailureShowsOnlyAsNonFiniteValues) {
  Dense indefinite({{1, 2}, {2, 1}}), b({{1}, {1}}), x = Dense::filled(2, 1, 0.0);
  double diag[2];
  // The second pivot is 1 - 2 * 2 = -3, whose square root is NaN. The backward pass starts from
  // that entry, so the NaN reaches both components of the solution.
  MatCholDc(indefinite.ptr(), diag, 2);
  EXPECT_EQ(diag[0], 1.0);
  EXPECT_TRUE(std::isnan(diag[1]));
  MatCholSl(indefinite.ptr(), diag, b.ptr(), x.ptr(), 2);
  EXPECT_TRUE(std::isnan(x.rows()[0][0]));
  EXPECT_TRUE(std::isnan(x.rows()[1][0]));

  Dense singular({{1, 1}, {1, 1}});
  // Here the second pivot is 1 - 1 = 0, which is stored as it is. The solve then divides by it, so
  // neither component comes out finite.
  MatCholDc(singular.ptr(), diag, 2);
  EXPECT_EQ(diag[0], 1.0);
  EXPECT_EQ(diag[1], 0.0);
  MatCholSl(singular.ptr(), diag, b.ptr(), x.ptr(), 2);
  EXPECT_FALSE(std::isfinite(x.rows()[0][0]));
  EXPECT_FALSE(std::isfinite(x.rows()[1][0]));
}

TEST(MatrixCholesky, ForwardPassSubtractsFromTheNearestColumnFirst) {
  // Hand-made factor with unit diagonal. Row 2 subtracts -1 * 1 first, which
  // 1e16 absorbs, and then 1 * 1e16: the result is 0, where the opposite order
  // would give 1.
  Dense l({{NAN, NAN, NAN}, {0, NAN, NAN}, {1, -1, NAN}});
  double diag[] = {1, 1, 1};
  Dense b({{1e16}, {1}, {1e16}}), x = Dense::filled(3, 1, NAN);
  MatCholSl(l.ptr(), diag, b.ptr(), x.ptr(), 3);
  // Backward pass: x2 = 0, x1 = 1 - (-1)(0) = 1, x0 = 1e16 - 0*1 - 1*0.
  EXPECT_EQ(x.rows(), (Rows{{1e16}, {1}, {0}}));
}

TEST(MatrixCholesky, RandomPositiveDefiniteSystems) {
  rtest::ScratchScope scope;
  std::mt19937 gen(20240611);
  for (int n : {1, 2, 3, 5, 8, 13}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const Rows g = randomRows(gen, n, n);
    // g times its transpose has no negative eigenvalues. Adding 0.5 to the diagonal keeps them
    // clear of zero, so the factorisation does not run into the NaN cases tested above.
    Rows spd = product(g, transpose(g));
    for (int i = 0; i < n; ++i) spd[i][i] += 0.5;
    Dense a(spd);
    std::vector<double> diag(n);
    MatCholDc(a.ptr(), diag.data(), n);
    const Rows factored = a.rows();
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) EXPECT_EQ(factored[i][j], spd[i][j]);
    const Rows l = lowerFactor(factored, diag);
    EXPECT_LT(maxAbsDiff(product(l, transpose(l)), spd), 1e-12);

    const Rows rhs = randomRows(gen, n, 1);
    Dense b(rhs), x = Dense::filled(n, 1, NAN);
    MatCholSl(a.ptr(), diag.data(), b.ptr(), x.ptr(), n);
    EXPECT_LT(maxAbsDiff(product(spd, x.rows()), rhs), 1e-10);
    MatCholSl(a.ptr(), diag.data(), b.ptr(), b.ptr(), n);
    EXPECT_EQ(b.rows(), x.rows());  // bit for bit the same as separate storage
    EXPECT_EQ(a.rows(), factored);

    Dense full(spd);
    MatChol(full.ptr(), n);
    // Exact comparison: the full factor must match, bit for bit, the one assembled from the output
    // of MatCholDc.
    EXPECT_EQ(full.rows(), l);
  }
  MatCholDc(nullptr, nullptr, 0);
  MatCholSl(nullptr, nullptr, nullptr, nullptr, 0);
}

// ---- LU ----

struct LuCase {
  std::string name;
  Rows a;
  // Entry j is the row exchanged with row j at step j, so this is a list of swaps and not a final
  // permutation.
  std::vector<int> pivots;
  // Both factors share one matrix: U on and above the diagonal, the multipliers of L below it. The
  // unit diagonal of L is not stored.
  Rows lu;
  // Left empty when a case checks the factorisation only.
  Rows inverse;
};

TEST(MatrixLu, WorkedCases) {
  ASSERT_NE(5 * (1.0 / 3.0), 5.0 / 3.0);  // keeps the reciprocal case meaningful
  // Candidates are compared relative to the largest entry of their row. In the scaled case row 0
  // offers 2/2 against 4/6 and 2/7, so it stays although 4 is larger. In the singular case 1/2
  // ties with 2/4, the later row wins, and the remaining pivot 2 - 0.5 * 4 = 0 is replaced by
  // 1e-20.
  const std::vector<LuCase> cases = {
      {"order one", {{5}}, {0}, {{5}}, {{0.2}}},
      {"tie goes to the later row", {{1, 0}, {1, 1}}, {1, 1}, {{1, 1}, {1, -1}}, {{1, 0}, {-1, 1}}},
      {"scaled pivoting keeps row 0",
       {{2, 1, 1}, {4, -6, 0}, {-2, 7, 2}},
       {0, 1, 2},
       {{2, 1, 1}, {2, -8, -2}, {-1, -1, 1}},
       {{0.75, -0.3125, -0.375}, {0.5, -0.375, -0.25}, {-1, 1, 1}}},
      {"interchange", {{0, 1}, {1, 0}}, {1, 1}, {{1, 0}, {0, 1}}, {{0, 1}, {1, 0}}},
      {"singular", {{1, 2}, {2, 4}}, {1, 1}, {{2, 4}, {0.5, 1e-20}}, {{-2e20, 1e20}, {1e20, -5e19}}},
      // The multiplier is 5 * (1/3), which differs from 5/3 in the last bit.
      {"multiplier by reciprocal", {{3, 0}, {5, 100}}, {0, 1}, {{3, 0}, {5 * (1.0 / 3.0), 100}}, {}},
  };
  for (const LuCase &c : cases) {
    SCOPED_TRACE(c.name);
    rtest::ScratchScope scope;
    const int n = static_cast<int>(c.a.size());
    Dense a(c.a);
    const std::vector<double *> rowsBefore = rowPointers(a, n);
    std::vector<int> pivots(n, -1);
    LUdcmp(a.ptr(), n, pivots.data());
    EXPECT_EQ(pivots, c.pivots);
    EXPECT_EQ(a.rows(), c.lu);
    EXPECT_EQ(rowPointers(a, n), rowsBefore);  // interchanges move elements only

    if (c.inverse.empty()) continue;
    // A new copy is needed because LUdcmp has overwritten a. MatInv factors its input in place as
    // well, so fresh must end up with the same factors.
    Dense fresh(c.a), inv = Dense::filled(n, n, NAN);
    MatInv(fresh.ptr(), n, inv.ptr());
    EXPECT_EQ(fresh.rows(), c.lu);
    const Rows got = inv.rows();
    // The tolerance is absolute for entries up to 1 and relative above that, since the singular
    // case has entries around 1e20.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        EXPECT_NEAR(got[i][j], c.inverse[i][j], 1e-13 * std::max(1.0, std::fabs(c.inverse[i][j])))
            << "(" << i << ", " << j << ")";
  }
}

TEST(MatrixLu, SolveAppliesTheInterchanges) {
  rtest::ScratchScope scope;
  Dense a({{0, 1}, {1, 0}});
  int pivots[2];
  LUdcmp(a.ptr(), 2, pivots);
  // The equations read x1 = 2 and x0 = 3. After the interchange the matrix is the identity, so the
  // solution is simply the swapped right-hand side, returned in b itself.
  double b[] = {2, 3};
  LUbksb(a.ptr(), 2, pivots, b);
  EXPECT_EQ(std::vector<double>(b, b + 2), (std::vector<double>{3, 2}));
}

TEST(MatrixLu, SolveSkipsLeadingZerosOfTheRightHandSide) {
  // The NaN below the diagonal meets only the leading zero, so it is never used.
  Dense lu({{1, 0}, {NAN, 1}});
  int pivots[] = {0, 1};
  double b[] = {0, 1};
  LUbksb(lu.ptr(), 2, pivots, b);
  EXPECT_EQ(std::vector<double>(b, b + 2), (std::vector<double>{0, 1}));

  // A NaN is not a leading zero: it starts the sums.
  double c[] = {NAN, 1};
  LUbksb(lu.ptr(), 2, pivots, c);
  EXPECT_TRUE(std::isnan(c[1]));
}

TEST(MatrixLu, BackSubstitutionSumsInIncreasingColumnOrder) {
  // U's row 0 subtracts -1 * 1 first (absorbed by 1e16), then 1 * 1e16: 0,
  // where the opposite order gives 1.
  Dense lu({{1, -1, 1}, {0, 1, 0}, {0, 0, 1}});
  // No interchanges and zeros below the diagonal, so the forward pass leaves b as it is and the
  // result depends on the backward sums alone.
  int pivots[] = {0, 1, 2};
  double b[] = {1e16, 1, 1e16};
  LUbksb(lu.ptr(), 3, pivots, b);
  EXPECT_EQ(std::vector<double>(b, b + 3), (std::vector<double>{0, 1, 1e16}));
}

TEST(MatrixLu, RandomMatricesFactorInvertAndSolve) {
  std::mt19937 gen(777);
  int interchanges = 0;
  for (int n : {1, 2, 3, 4, 7, 12, 20}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    rtest::ScratchScope scope;
    const Rows orig = randomRows(gen, n, n);
    Dense a(orig);
    std::vector<int> pivots(n, -1);
    LUdcmp(a.ptr(), n, pivots.data());
    const Rows lu = a.rows();

    Rows permuted = orig;  // the record is a sequence of swaps, applied in order
    for (int j = 0; j < n; ++j) {
      // Asserted rather than expected, because the value is used as an index a few lines below.
      ASSERT_GE(pivots[j], j);
      ASSERT_LT(pivots[j], n);
      if (pivots[j] != j) ++interchanges;
      std::swap(permuted[j], permuted[pivots[j]]);
    }
    // L starts from the identity to supply the unit diagonal that the packed form omits; the
    // diagonal of lu belongs to U.
    Rows l = identity(n), u(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) (j < i ? l[i][j] : u[i][j]) = lu[i][j];
    EXPECT_LT(maxAbsDiff(product(l, u), permuted), 1e-12);

    std::vector<double> rhs(n);
    for (double &v : rhs) v = std::uniform_real_distribution<double>(-1, 1)(gen);
    std::vector<double> x = rhs;
    LUbksb(a.ptr(), n, pivots.data(), x.data());
    // Checked against the original matrix, not the permuted one: row swaps reorder the equations
    // but not the unknowns, and LUbksb has to apply them to the right-hand side itself.
    EXPECT_LT(maxAbsDiff(times(orig, x), rhs), 1e-10);
    EXPECT_EQ(a.rows(), lu);

    Dense fresh(orig), inv = Dense::filled(n, n, NAN);
    MatInv(fresh.ptr(), n, inv.ptr());
    EXPECT_LT(maxAbsDiff(product(orig, inv.rows()), identity(n)), 1e-10);
    EXPECT_EQ(fresh.rows(), lu);
  }
  // Without a single interchange in the random data, the replay of swaps above would prove
  // nothing.
  EXPECT_GT(interchanges, 0);
}

TEST(MatrixLu, ColumnWithoutAQualifyingRowKeepsTheDiagonalRow) {
  rtest::ScratchScope scope;
  // Column 0 picks row 2; in columns 1 and 2 only all-zero rows remain, whose
  // scaled candidates are NaN. Each keeps its own diagonal row rather than
  // reusing the previous column's choice.
  Dense a({{0, 0, 0}, {0, 0, 0}, {1, 1, 1}});
  int pivots[3];
  LUdcmp(a.ptr(), 3, pivots);
  EXPECT_EQ(std::vector<int>(pivots, pivots + 3), (std::vector<int>{2, 1, 2}));
  // The rows left over are all zero, so their pivots become 1e-20, as in the singular worked case.
  EXPECT_EQ(a.rows(), (Rows{{1, 1, 1}, {0, 1e-20, 0}, {0, 0, 1e-20}}));

  Dense zero = Dense::filled(3, 3, 0.0);
  LUdcmp(zero.ptr(), 3, pivots);
  EXPECT_EQ(std::vector<int>(pivots, pivots + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(zero.rows(), (Rows{{1e-20, 0, 0}, {0, 1e-20, 0}, {0, 0, 1e-20}}));
}

TEST(MatrixLu, NonFiniteInputStaysInsideTheMatrix) {
  const std::vector<Rows> inputs = {
      Rows(3, std::vector<double>(3, NAN)),
      {{0, 0, 0}, {1, 2, 3}, {4, 5, NAN}},
      {{INFINITY, 1, 0}, {1, 1, 1}, {0, -INFINITY, 2}},
      {{1, 2, 3}, {0, 0, 0}, {NAN, 1, INFINITY}},
  };
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "input " << c);
    rtest::ScratchScope scope;
    Dense a(inputs[c]);
    int pivots[3] = {-1, -1, -1};
    LUdcmp(a.ptr(), 3, pivots);
    // The record must lie in [j, 3) even when comparisons involve NaN, since the solve that
    // follows uses it to index b.
    for (int j = 0; j < 3; ++j) {
      EXPECT_GE(pivots[j], j);
      EXPECT_LT(pivots[j], 3);
    }
    double b[] = {1, 2, 3};
    LUbksb(a.ptr(), 3, pivots, b);  // garbage or NaN, read within bounds
    Dense fresh(inputs[c]), inv = Dense::filled(3, 3, 0.0);
    MatInv(fresh.ptr(), 3, inv.ptr());
  }
}

TEST(MatrixLu, OrderZeroWritesNothing) {
  rtest::ScratchScope scope;
  int pivots[1] = {-7};
  double rhs[1] = {-7};
  LUdcmp(nullptr, 0, pivots);
  LUbksb(nullptr, 0, pivots, rhs);
  // The inverse is not inspected; the call only has to return when both matrices are null.
  MatInv(nullptr, 0, nullptr);
  EXPECT_EQ(pivots[0], -7);
  EXPECT_EQ(rhs[0], -7);
}

// ---- Householder QR ----

struct QrCase {
  std::string name;
  Rows a;
  // R lies on and above the diagonal; below it are the components of the reflection vectors, taken
  // from the scaled columns.
  Rows mat;
  // Repeats the diagonal of mat.
  std::vector<double> rDiag;
  std::vector<double> reflDiv;  // untouched entries keep the sentinel
  int singular;
};

// Occurs nowhere among the expected results, so an exact comparison shows whether an entry was
// written.
constexpr double kUntouched = -123.0;

TEST(MatrixQr, WorkedCases) {
  // For {{-3, 0}, {4, 5}}, dividing column 0 by 4 gives (-0.75, 1) with norm 1.25. The reflection
  // vector is (-2, 1), its divisor (4 + 1) / 2 = 2.5, and R(0, 0) = 4 * 1.25 = 5. Column 1 has the
  // factor 5 / 2.5 = 2, giving 0 + 2 * 2 = 4 and 5 - 2 = 3.
  const std::vector<QrCase> cases = {
      {"order one", {{7}}, {{7}}, {7}, {kUntouched}, 0},
      {"order one, zero", {{0}}, {{0}}, {0}, {kUntouched}, 1},
      {"negative scaled diagonal", {{-3, 0}, {4, 5}}, {{5, 4}, {1, 3}}, {5, 3}, {2.5, kUntouched}, 0},
      {"order three",
       {{2, 0, 0}, {0, 0, 3}, {0, 4, 0}},
       {{-2, 0, 0}, {0, -4, 0}, {0, 1, -3}},
       {-2, -4, -3},
       {2, 1, kUntouched},
       0},
      {"last diagonal zero", {{1, 2}, {0, 0}}, {{-1, -2}, {0, 0}}, {-1, 0}, {2, kUntouched}, 1},
      {"zero first column", {{0, 1}, {0, 2}}, {{0, 1}, {0, 2}}, {0, 2}, {0, kUntouched}, 1},
  };
  for (const QrCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.a.size());
    Dense a(c.a);
    std::vector<double> rDiag(n, kUntouched), reflDiv(n, kUntouched);
    // Starts at neither 0 nor 1, so a flag that is never set is noticed.
    int singular = -1;
    MatQRdcmp(a.ptr(), n, reflDiv.data(), rDiag.data(), &singular);
    EXPECT_EQ(singular, c.singular);
    EXPECT_EQ(a.rows(), c.mat);
    EXPECT_EQ(rDiag, c.rDiag);
    EXPECT_EQ(reflDiv, c.reflDiv);
  }
}

TEST(MatrixQr, ColumnIsScaledByDivision) {
  ASSERT_NE(3.0 / 10.0, 3.0 * (1.0 / 10.0));
  Dense a({{10, 0}, {3, 1}});
  double reflDiv[2], rDiag[2];
  int singular = -1;
  MatQRdcmp(a.ptr(), 2, reflDiv, rDiag, &singular);
  EXPECT_EQ(a.rows()[1][0], 3.0 / 10.0);
}

// Q = H_0 ... H_{n-2} rebuilt from what the factorisation returns. The first
// component of u_k is not returned; since H_k is a reflection, |u_k|^2 equals
// 2 * reflDiv[k], and u_k[k] has the sign opposite to R(k, k).
Rows rebuildQ(const Rows &mat, const std::vector<double> &reflDiv, const std::vector<double> &rDiag) {
  const int n = static_cast<int>(mat.size());
  Rows q = identity(n);
  // Going from the last reflection to the first lets each one be applied from the left, which
  // leaves H_0 outermost.
  for (int k = n - 2; k >= 0; --k) {
    if (reflDiv[k] == 0.0) continue;  // a zero column: H_k = I
    std::vector<double> u(n, 0.0);
    double below = 0.0;
    for (int i = k + 1; i < n; ++i) {
      u[i] = mat[i][k];
      below += u[i] * u[i];
    }
    // Rounding can push the difference slightly below zero, hence the clamp before the root. In
    // the worked case 2 * 2.5 - 1 = 4 gives 2, and R(0, 0) = 5 makes it -2.
    u[k] = std::copysign(std::sqrt(std::max(0.0, 2.0 * reflDiv[k] - below)), -rDiag[k]);
    // q = H_k * q
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      // The dot product must be complete before column j is changed, so the update needs a loop of
      // its own.
      for (int i = k; i < n; ++i) s += u[i] * q[i][j];
      for (int i = k; i < n; ++i) q[i][j] -= u[i] * s / reflDiv[k];
    }
  }
  return q;
}

Rows upperFactor(const Rows &mat) {
  const int n = static_cast<int>(mat.size());
  Rows r(n, std::vector<double>(n, 0.0));
  // Starting at the diagonal leaves out the reflection components stored below it.
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) r[i][j] = mat[i][j];
  return r;
}

TEST(MatrixQr, ReflectionsRebuildTheInput) {
  std::mt19937 gen(4242);
  std::vector<Rows> inputs = {
      {{-3, 0}, {4, 5}},
      {{0, 1, 2}, {0, 3, 4}, {0, 5, 7}},  // zero first column, flagged
      {{0, 1, 2}, {1, 3, 4}, {2, 5, 7}},  // zero diagonal entry: R(0, 0) < 0
  };
  for (int n : {2, 3, 5, 8, 13}) inputs.push_back(randomRows(gen, n, n));
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "input " << c);
    const Rows &orig = inputs[c];
    const int n = static_cast<int>(orig.size());
    Dense a(orig);
    std::vector<double> rDiag(n), reflDiv(n, kUntouched);
    int singular = -1;
    MatQRdcmp(a.ptr(), n, reflDiv.data(), rDiag.data(), &singular);
    const Rows out = a.rows();
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i][i], rDiag[i]);
    // Order n needs only n - 1 reflections, so the last divisor is never written.
    EXPECT_EQ(reflDiv[n - 1], kUntouched);
    EXPECT_EQ(singular, c == 1 ? 1 : 0);

    const Rows q = rebuildQ(out, reflDiv, rDiag);
    // Both checks are needed: this one shows that Q is orthogonal, the next that Q times R gives
    // back the input.
    EXPECT_LT(maxAbsDiff(product(transpose(q), q), identity(n)), 1e-12);
    EXPECT_LT(maxAbsDiff(product(q, upperFactor(out)), orig), 1e-12);
  }
}

TEST(MatrixQr, NaNColumnIsNotMistakenForZero) {
  // The NaN sits on the diagonal beside a zero, on the diagonal beside a nonzero entry, and below
  // the diagonal. In each case the flag stays 0 and the reflection carries the NaN into the second
  // column.
  for (const Rows &input : {Rows{{NAN, 1}, {0, 1}}, Rows{{NAN, 1}, {2, 1}}, Rows{{2, 1}, {NAN, 1}}}) {
    Dense a(input);
    double rDiag[2], reflDiv[2];
    int singular = -1;
    MatQRdcmp(a.ptr(), 2, reflDiv, rDiag, &singular);
    EXPECT_EQ(singular, 0);
    EXPECT_TRUE(std::isnan(rDiag[0]));
    EXPECT_TRUE(std::isnan(rDiag[1]));
  }
}

TEST(MatrixQr, NonPositiveOrderOnlyClearsTheFlag) {
  double reflDiv[1] = {kUntouched}, rDiag[1] = {kUntouched};
  for (int n : {0, -3}) {
    // Preset to 1 so that the clearing is visible. A negative order is treated like zero, and the
    // null matrix must not be read.
    int singular = 1;
    MatQRdcmp(nullptr, n, reflDiv, rDiag, &singular);
    EXPECT_EQ(singular, 0);
  }
  EXPECT_EQ(reflDiv[0], kUntouched);
  EXPECT_EQ(rDiag[0], kUntouched);
}

}  // namespace
