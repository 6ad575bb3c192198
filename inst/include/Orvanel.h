/*
 * Orvanel.h: the native API of Orvanel for packages that declare
 * `LinkingTo: Orvanel`. Usable from C and C++.
 *
 * By default every function below is a `static R_INLINE` wrapper with the
 * function's own name that looks up Orvanel's C-callable once, through
 * R_GetCCallable("Orvanel", name), and keeps the pointer. Orvanel's DLL must
 * be loaded before the first call: import something from Orvanel in the
 * client's NAMESPACE (importFrom(Orvanel, ...)), or R_GetCCallable tries to
 * load the namespace itself and raises an R error if it cannot.
 *
 * Code linked directly against Orvanel's object files defines
 * ORVANEL_DIRECT_LINK before including this header; it then declares the real
 * functions instead of the wrappers.
 *
 * Conventions shared by all functions:
 * - Row-pointer matrix: an array of row pointers into one contiguous,
 *   row-major block; element (i, j) is mat[i][j]. It carries no dimensions:
 *   they are passed as arguments and never checked.
 * - Ids stored in arrays are 1-based, 0 meaning none; indices are 0-based.
 * - Parent triple: 4 ints, slots 0..2 up to three distinct 1-based ids in the
 *   order chosen (0 past the count), slot 3 the count. Extended parent
 *   triple: 7 ints, a parent triple then the path counts of its three ids
 *   (a count above INT_MAX is stored as INT_MAX).
 * - Link tables are int row-pointer matrices: `links` row `node` lists the
 *   partner-layer ids linked to own-layer node `node` (0-based row), with the
 *   entry count in 1-based column `linksCountCol`; `partnerParents` row q-1 is
 *   the parent triple of partner q; `backLinks` row p-1 lists own-layer ids
 *   linked to partner p, count in column `backCountCol`. A walk runs
 *   node -> linked partner q -> parent p of q -> own-layer id t listed in
 *   backLinks[p-1]; repeated entries count again, the node itself included.
 * - Nothing but Red validates its arguments or reports an error; each block
 *   states what the caller guarantees. Numerical failure shows as NaN/Inf.
 * - Functions that draw use R's generator: they load it once before the first
 *   draw and save it once after the last, with the same draws and final
 *   .Random.seed as a GetRNGstate/PutRNGstate pair around every Rf_runif.
 *   A call that makes no draw leaves the generator alone.
 * - Memory: "host scratch" is R_alloc memory, reclaimed by R when the current
 *   .Call/.C/.External returns; functions that take it run only during such a
 *   call, and their results are never freed. Heap results are the caller's to
 *   release as stated. Working storage of every other function is private and
 *   taken from the heap before the first draw: if it cannot be had, a
 *   proposal returns its result all zeros, SampleFun and SamplePesoFun leave
 *   dst as it was, the scores are NaN, and no draw is made.
 */
#ifndef ORVANEL_ORVANEL_H
#define ORVANEL_ORVANEL_H

#include <Rconfig.h>
#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ======================= network sampler and tallies ======================= */

/* The .C entry of the sampler (R code calls it as .C("Red", ..., PACKAGE =
 * "Orvanel")): a Markov chain Monte Carlo search over two coupled
 * single-parent networks. Every argument points to the first element of a
 * vector as .C passes it (scalars are length-1 vectors, matrices column-major).
 * Writes the N2 x N2 and N1 x N1 parent tallies (children in rows) and the
 * four per-iteration traces; reads everything else. Takes its working memory
 * from host scratch, draws on R's generator, prints progress lines, and raises
 * an R error on a user interrupt (the generator is saved first) or on
 * arguments it can check: negative node counts, link matrices with too few
 * rows or columns, counts or ids out of range, initial parents outside their
 * layer, nObs < 1. Call it only during a call from R. R checks the type of
 * every argument of a .C call (registered types); nothing can check lengths:
 * the caller guarantees parents and no-parent scores of N elements, score
 * tables of N x N, link matrices of links*Rows x links*Cols, tallies of
 * N2 * N2 and N1 * N1 and traces of nIter elements, or memory past the end
 * of a vector is read or written. */
typedef void Orvanel_Red_t(int *parents1, int *nNodes1, int *parents2, int *nNodes2,
                           int *links1, int *links1Rows, int *links1Cols, int *links2,
                           int *links2Rows, int *links2Cols, double *spareMatrix1,
                           int *spareMatrix1Rows, int *spareMatrix1Cols,
                           double *spareMatrix2, int *spareMatrix2Rows,
                           int *spareMatrix2Cols, int *spareInts, int *spareIntsLen,
                           int *spareObs, int *nObs, int *nIter, int *burnIn,
                           int *parentFreq2, int *parentFreq1, double *scoreTrace2,
                           double *scoreTrace1, double *expTrace2, double *expTrace1,
                           double *noParentScore2, double *parentScore2,
                           double *noParentScore1, double *parentScore1);

/* Adds one single-parent state to a tally: for i < n with hasParent[i] exactly
 * 1, counts[i][parent[i] - 1] += 1. counts (caller-owned int row-pointer
 * matrix) is never cleared. Caller: n entries in hasParent and parent, n rows
 * in counts, every parent id read within counts' columns. */
typedef void Orvanel_RedPromPreBIC_t(int n, int *hasParent, int *parent, int **counts);

/* Adds one multi-parent state to a tally: for i < n, each of the nParents[i]
 * ids in row i of parLists adds 1 to counts[i][id - 1] (repeats count again;
 * nParents[i] <= 0 adds nothing). Caller: as RedPromPreBIC, and row i of
 * parLists holds nParents[i] ids. */
typedef void Orvanel_RedProm_t(int n, int *nParents, int **parLists, int **counts);

/* ============================ regression scores ============================ */

/* BIC-form score nObs * log(RSS / nObs) + (nPar + 1) * log(nObs) of the least-
 * squares regression, with intercept, of row respRow (0-based) of data on the
 * rows parIds[0..nPar-1] - 1 (1-based ids). data is a double row-pointer
 * matrix, variables x observations, read only. Regression row i pairs
 * response observation respObs[i] with parent observation parObs[i] (both
 * 1-based). Solved through the normal equations and MatCholDc/MatCholSl; heap
 * working storage, released (NaN if it cannot be had). A singular design
 * gives a non-finite or meaningless score, an exact fit -Inf, a NaN or
 * infinite value read a non-finite score. Caller: nObs >= 1, nPar >= 0, every
 * id, row and observation number within data. */
typedef double Orvanel_lmBIC_Chol_t(double **data, int *parObs, int *respObs, int *parIds,
                                    int respRow, int nObs, int nPar);

/* The lmBIC_Chol scores of all eight subsets of the candidates candIds[0..2]
 * (1-based ids c0, c1, c2) into scores[0..7] in the order {}, {c0}, {c1},
 * {c2}, {c0,c1}, {c0,c2}, {c1,c2}, {c0,c1,c2}. Returns scores (caller-owned,
 * 8 doubles). The eight models share no coefficient, so each is fitted on its
 * own, in one working storage taken once: scores[j] equals lmBIC_Chol on
 * subset j (candidates in the order listed) to the last bit. A singular
 * design, an exact fit or a NaN in a value read therefore affects only the
 * models that read it: a NaN in candidate c2 makes scores 3, 5, 6 and 7 NaN
 * and leaves 0, 1, 2 and 4 as they are; a NaN in the response spoils all
 * eight. All eight are NaN if the working storage cannot be had. Caller: as
 * lmBIC_Chol for all three candidates. */
typedef double *Orvanel_lmBIC_Chol_Todos_t(double **data, int *parObs, int *respObs,
                                           int *candIds, int respRow, int nObs,
                                           double *scores);

/* ==================== sampling and arg-min / arg-max scans ==================== */

/* Draws nDraw distinct positions of 0..nPool-1 without replacement, uniformly
 * (one Rf_runif(0, 1) per draw, the pick pool[floor(remaining * u)], the pool
 * refilled from its end), and writes dst[j] = values[j-th position]. Returns
 * dst. valuesLen is ignored. Caller: 0 <= nDraw <= nPool, nPool entries in
 * values, nDraw slots in dst. nDraw <= 0 draws nothing and leaves dst. */
typedef int *Orvanel_SampleFun_t(int nDraw, int nPool, int valuesLen, int *values, int *dst);

/* As SampleFun, each draw in proportion to the weights of the positions left
 * (u = Rf_runif(0, total), cumulative scan with strict greater-than; weight 0
 * is never drawn). weights (nPool non-negative entries, positive sum) is
 * rearranged in step with the pool. Returns dst. */
typedef int *Orvanel_SamplePesoFun_t(int nDraw, int nPool, int valuesLen, int *values,
                                     double *weights, int *dst);

/* Position of the first smallest of values[0..n-1]; 0 for n <= 0 (values not
 * read). In minimo_ind a NaN never replaces the current best. */
typedef int Orvanel_minimo_ind_int_t(int n, int *values);
typedef int Orvanel_minimo_ind_t(int n, double *values);

/* Position of the first largest of values[0..n-1] above -320000; 0 when
 * n <= 0 or nothing exceeds it. NaNs are never chosen. */
typedef int Orvanel_maximo_ind_t(int n, double *values);

/* Largest of values[0..n-1], never below -320000 (returned for n <= 0 or when
 * nothing exceeds it). NaNs are skipped. */
typedef double Orvanel_maximo_t(int n, double *values);

/* ================== potential parents by path count (no draw) ================== */

/* Up to three own-layer ids with the highest path counts from `node`
 * (0-based), falling count, ties by rising id, into result (caller-owned).
 * GrpPtnclPdrsIds and GenPtnclPdrsIdsMAX (one operation) fill a parent
 * triple (4 ints); GrpPtnclPdrsIdsMAXRnd and GenPtnclPdrsIdsMAXRnd (one
 * operation) an extended parent triple (7 ints). A node reaching no id gets
 * all zeros. Returns result. Link tables are read only. Caller: nNodes >= 1,
 * every id read indexes an existing row, back-link ids in 1..nNodes. */
typedef int *Orvanel_GrpPtnclPdrsIds_t(int node, int nNodes, int linksCountCol,
                                       int backCountCol, int **links, int **partnerParents,
                                       int **backLinks, int *result);
typedef int *Orvanel_GenPtnclPdrsIdsMAX_t(int node, int nNodes, int linksCountCol,
                                          int backCountCol, int **links,
                                          int **partnerParents, int **backLinks,
                                          int *result);
typedef int *Orvanel_GrpPtnclPdrsIdsMAXRnd_t(int node, int nNodes, int linksCountCol,
                                             int backCountCol, int **links,
                                             int **partnerParents, int **backLinks,
                                             int *result);
typedef int *Orvanel_GenPtnclPdrsIdsMAXRnd_t(int node, int nNodes, int linksCountCol,
                                             int backCountCol, int **links,
                                             int **partnerParents, int **backLinks,
                                             int *result);

/* ==================== potential parents drawn at random ==================== */
/* Among the m own-layer ids reached by a walk from `node` (in rising order),
 * min(3, m) distinct ids in draw order into a parent triple (result, 4 ints,
 * caller-owned). No candidate: all zeros and no draw. Return result. Caller:
 * as for the path-count proposals.
 * Path counts and weights, here and in the path-count proposals, are counted
 * in 64 bits: exact up to 2^63 - 1 (held there beyond), whatever the number
 * of repeats in the rows; a run of one entry repeated in a row costs one step. */

/* Uniform by rejection: u = Rf_runif(0, m), slot floor(u) (m counting as
 * m-1) taken unless already taken, else drawn again. */
typedef int *Orvanel_GrpPtnclPdrsIdsALEA_t(int node, int nNodes, int linksCountCol,
                                           int backCountCol, int **links,
                                           int **partnerParents, int **backLinks,
                                           int *result);

/* Weighted by path count: per id one u = Rf_runif(0, total) and a cumulative
 * scan in rising id order (the first id whose cumulative weight exceeds
 * floor(u); a u that rounding carries up to the total counts as total - 1),
 * the drawn weight then removed from the total. */
typedef int *Orvanel_GrpPtnclPdrsIdsALEAw_t(int node, int nNodes, int linksCountCol,
                                            int backCountCol, int **links,
                                            int **partnerParents, int **backLinks,
                                            int *result);

/* As ALEAw, every walk weighted by how many linked partners (with repeats)
 * hold its parent p. Caller also: every parent id of the linked partners lies
 * in 1..nPartners. */
typedef int *Orvanel_GrpPtnclPdrsIdsALEAwLinks_t(int node, int nNodes, int nPartners,
                                                 int linksCountCol, int backCountCol,
                                                 int **links, int **partnerParents,
                                                 int **backLinks, int *result);

/* Uniform through SampleFun over the candidates' positions (min(3, m) draws
 * of Rf_runif(0, 1)). */
typedef int *Orvanel_GenPtnclPdrsIds_t(int node, int nNodes, int linksCountCol,
                                       int backCountCol, int **links, int **partnerParents,
                                       int **backLinks, int *result);

/* ========================= parent-set size proposals ========================= */
/* From a source parent triple (read only; slot 3 in 0..3): a size k uniform on
 * 0..3 is always drawn first, then result (4 ints, caller-owned) is cleared
 * and, unless k = 0 or the source counts as empty, filled. Return result. */

/* k from SampleFun (floor(4u)); empty when slot 0 is 0; copies source slots
 * 0..k-1 as they stand and stores count k (for empty or full sources). */
typedef int *Orvanel_GenSrcRedPropFun_t(int *triple, int *result);

/* k from SampleFun; empty when slot 3 is 0; the first min(k, count) ids and
 * that count. */
typedef int *Orvanel_GenSrcRedPropFunMAX_t(int *triple, int *result);

/* As GenSrcRedPropFunMAX with k = floor(Rf_runif(0, 4)), 4 counting as 3. */
typedef int *Orvanel_GrpSrcRedPropFun_t(int *triple, int *result);

/* One operation under two names: k from SampleFun; empty when slot 0 is 0;
 * min(k, count) ids drawn through SamplePesoFun in proportion to freqs (3
 * ints, read only: the path counts of source slots 0..2, positive for the
 * counted ids), in draw order. */
typedef int *Orvanel_GrpSrcRedPropFunMAXRnd_t(int *triple, int *freqs, int *result);
typedef int *Orvanel_GenSrcRedPropFunMAXRnd_t(int *triple, int *freqs, int *result);

/* ================= array allocation and layout conversion ================= */
/* Sizes are non-negative and nRow * nCol fits in an int (times 8 for array2M).
 * Host-scratch results are never freed; a failing host-scratch request raises
 * R's error. Heap allocators return a null pointer when a request fails or its
 * size is negative or unrepresentable. */

/* Uninitialised vector of len ints / doubles in host scratch. */
typedef int *Orvanel_arrayInt1_t(int len);
typedef double *Orvanel_array1_t(int len);

/* Uninitialised vector of len ints / doubles on the heap; release with free(). */
typedef int *Orvanel_arrayInt1M_t(int len);
typedef double *Orvanel_array1M_t(int len);

/* Uninitialised nRow x nCol int / double row-pointer matrix in host scratch. */
typedef int **Orvanel_arrayInt2_t(int nRow, int nCol);
typedef double **Orvanel_array2_t(int nRow, int nCol);

/* Uninitialised nRow x nCol double row-pointer matrix on the heap; release
 * with freeArray (also when nRow is 0). */
typedef double **Orvanel_array2M_t(int nRow, int nCol);

/* Releases a matrix made by array2M; a null pointer is ignored. */
typedef void Orvanel_freeArray_t(double **mat);

/* Host-scratch copies of src[0..len-1]. */
typedef int *Orvanel_array1Intsrce_t(int *src, int len);
typedef double *Orvanel_array1srce_t(double *src, int len);

/* Host-scratch nRow x nCol row-pointer matrix read from the column-major
 * vector src (an R matrix): mat[i][j] = src[j * nRow + i]. */
typedef int **Orvanel_array2Intsrce_t(int *src, int nRow, int nCol);
typedef double **Orvanel_array2srce_t(double *src, int nRow, int nCol);

/* dst[j] = mat[row][j] for j < len (caller-owned dst). */
typedef void Orvanel_array2toArray1_t(double **mat, double *dst, int row, int len);

/* Row-major flattening dst[i * nCol + j] = mat[i][j] into caller-owned dst
 * (nRow * nCol doubles). */
typedef void Orvanel_array2toVec_t(double **mat, double *dst, int nRow, int nCol);

/* ================== Cholesky factorisation and solve (no pivoting) ================== */
/* Only the upper triangle of mat (diagonal included) is input; a negative
 * pivot gives NaN, a zero pivot non-finite values. n <= 0 does nothing. */

/* A = L * L^T in place: L strictly below the diagonal of mat, L's diagonal in
 * the caller's diag (n doubles); upper triangle and diagonal keep the input. */
typedef void Orvanel_MatCholDc_t(double **mat, double *diag, int n);

/* Solves A x = b from MatCholDc's output (not altered). rhs and sol are n x 1
 * row-pointer matrices (element [i][0]) and may be the same matrix. */
typedef void Orvanel_MatCholSl_t(double **mat, double *diag, double **rhs, double **sol,
                                 int n);

/* The same factorisation, leaving all of L in mat (zeros above the diagonal).
 * Takes n doubles of host scratch. */
typedef void Orvanel_MatChol_t(double **mat, int n);

/* ============ LU factorisation (Crout, scaled partial pivoting) and inverse ============ */

/* P A = L U in place: L strictly below the diagonal (unit diagonal implied),
 * U on and above; pivots (caller-owned, n ints) records the row swapped with
 * row j at step j; an exactly zero pivot becomes 1e-20. Takes n doubles of
 * host scratch. */
typedef void Orvanel_LUdcmp_t(double **mat, int n, int *pivots);

/* Solves A x = b in place in rhs (n doubles) from LUdcmp's output (not
 * altered). */
typedef void Orvanel_LUbksb_t(double **mat, int n, int *pivots, double *rhs);

/* Writes A^-1 into inv (n x n, distinct from mat), leaving the LU factors in
 * mat. Heap working storage, released; if it cannot be had, mat and inv are
 * untouched. Needs host scratch (through LUdcmp). */
typedef void Orvanel_MatInv_t(double **mat, int n, double **inv);

/* ============================ Householder QR ============================ */

/* A = H_0 ... H_{n-2} R in place by n-1 Householder reflections with column
 * scaling: R strictly above the diagonal, R's diagonal on the diagonal and in
 * rDiag, the reflection vectors below it, reflDiv[k] their divisors
 * (reflDiv[n-1] is never written). *singular is set to 1 when a column is
 * zero from the diagonal down or the last diagonal entry is exactly zero, else
 * 0 (a NaN does not count as zero). n <= 0 sets *singular to 0 and touches
 * nothing else. All outputs are caller-owned; no other memory is used. */
typedef void Orvanel_MatQRdcmp_t(double **mat, int n, double *reflDiv, double *rDiag,
                                 int *singular);

/* ==================== elementwise operations and products ==================== */
/* All write into caller-sized storage and do nothing for a dimension <= 0. */

/* dst[i][k] = src[i][cols[k]] for k < nCols (cols may repeat); dst shares no
 * storage with src. */
typedef void Orvanel_SubMat_t(double **src, int nRow, int *cols, int nCols, double **dst);

/* matC = matA + matB / matA - matB elementwise; matC may be matA or matB. */
typedef void Orvanel_MatSum_t(double **matA, double **matB, int nRow, int nCol,
                              double **matC);
typedef void Orvanel_MatRes_t(double **matA, double **matB, int nRow, int nCol,
                              double **matC);

/* matT (nCol x nRow) = transpose of matA (nRow x nCol); no shared storage. */
typedef void Orvanel_MatTrans_t(double **matA, int nRow, int nCol, double **matT);

/* matC (nRowA x nColB) = matA * matB, sums in increasing k; matC shares
 * storage with neither input. */
typedef void Orvanel_MatMult_t(double **matA, double **matB, int nRowA, int nColA,
                               int nColB, double **matC);

/* Sum of x[i] * y[i] over i < len, in increasing i; 0.0 for len <= 0. */
typedef double Orvanel_prodArray1_t(double *x, double *y, int len);

#ifdef ORVANEL_DIRECT_LINK

Orvanel_Red_t Red;
Orvanel_RedPromPreBIC_t RedPromPreBIC;
Orvanel_RedProm_t RedProm;
Orvanel_lmBIC_Chol_t lmBIC_Chol;
Orvanel_lmBIC_Chol_Todos_t lmBIC_Chol_Todos;
Orvanel_SampleFun_t SampleFun;
Orvanel_SamplePesoFun_t SamplePesoFun;
Orvanel_minimo_ind_int_t minimo_ind_int;
Orvanel_minimo_ind_t minimo_ind;
Orvanel_maximo_ind_t maximo_ind;
Orvanel_maximo_t maximo;
Orvanel_GrpPtnclPdrsIds_t GrpPtnclPdrsIds;
Orvanel_GenPtnclPdrsIdsMAX_t GenPtnclPdrsIdsMAX;
Orvanel_GrpPtnclPdrsIdsMAXRnd_t GrpPtnclPdrsIdsMAXRnd;
Orvanel_GenPtnclPdrsIdsMAXRnd_t GenPtnclPdrsIdsMAXRnd;
Orvanel_GrpPtnclPdrsIdsALEA_t GrpPtnclPdrsIdsALEA;
Orvanel_GrpPtnclPdrsIdsALEAw_t GrpPtnclPdrsIdsALEAw;
Orvanel_GrpPtnclPdrsIdsALEAwLinks_t GrpPtnclPdrsIdsALEAwLinks;
Orvanel_GenPtnclPdrsIds_t GenPtnclPdrsIds;
Orvanel_GenSrcRedPropFun_t GenSrcRedPropFun;
Orvanel_GenSrcRedPropFunMAX_t GenSrcRedPropFunMAX;
Orvanel_GrpSrcRedPropFun_t GrpSrcRedPropFun;
Orvanel_GrpSrcRedPropFunMAXRnd_t GrpSrcRedPropFunMAXRnd;
Orvanel_GenSrcRedPropFunMAXRnd_t GenSrcRedPropFunMAXRnd;
Orvanel_arrayInt1_t arrayInt1;
Orvanel_array1_t array1;
Orvanel_arrayInt1M_t arrayInt1M;
Orvanel_array1M_t array1M;
Orvanel_arrayInt2_t arrayInt2;
Orvanel_array2_t array2;
Orvanel_array2M_t array2M;
Orvanel_freeArray_t freeArray;
Orvanel_array1Intsrce_t array1Intsrce;
Orvanel_array1srce_t array1srce;
Orvanel_array2Intsrce_t array2Intsrce;
Orvanel_array2srce_t array2srce;
Orvanel_array2toArray1_t array2toArray1;
Orvanel_array2toVec_t array2toVec;
Orvanel_MatCholDc_t MatCholDc;
Orvanel_MatCholSl_t MatCholSl;
Orvanel_MatChol_t MatChol;
Orvanel_LUdcmp_t LUdcmp;
Orvanel_LUbksb_t LUbksb;
Orvanel_MatInv_t MatInv;
Orvanel_MatQRdcmp_t MatQRdcmp;
Orvanel_SubMat_t SubMat;
Orvanel_MatSum_t MatSum;
Orvanel_MatRes_t MatRes;
Orvanel_MatTrans_t MatTrans;
Orvanel_MatMult_t MatMult;
Orvanel_prodArray1_t prodArray1;

#else /* wrappers through R_GetCCallable */

/* Declares `fun`, the C-callable `name`, looked up on the first call only.
 * R_GetCCallable returns DL_FUNC, void *(*)(void); passing through the generic
 * void (*)(void) keeps -Wcast-function-type quiet in C and C++. */
#define ORVANEL_CALLABLE_(name)                                              \
  static Orvanel_##name##_t *fun = 0;                                        \
  if (!fun)                                                                  \
    fun = (Orvanel_##name##_t *)(void (*)(void))R_GetCCallable("Orvanel", #name)

static R_INLINE void Red(int *parents1, int *nNodes1, int *parents2, int *nNodes2,
                         int *links1, int *links1Rows, int *links1Cols, int *links2,
                         int *links2Rows, int *links2Cols, double *spareMatrix1,
                         int *spareMatrix1Rows, int *spareMatrix1Cols, double *spareMatrix2,
                         int *spareMatrix2Rows, int *spareMatrix2Cols, int *spareInts,
                         int *spareIntsLen, int *spareObs, int *nObs, int *nIter,
                         int *burnIn, int *parentFreq2, int *parentFreq1,
                         double *scoreTrace2, double *scoreTrace1, double *expTrace2,
                         double *expTrace1, double *noParentScore2, double *parentScore2,
                         double *noParentScore1, double *parentScore1) {
  ORVANEL_CALLABLE_(Red);
  fun(parents1, nNodes1, parents2, nNodes2, links1, links1Rows, links1Cols, links2,
      links2Rows, links2Cols, spareMatrix1, spareMatrix1Rows, spareMatrix1Cols,
      spareMatrix2, spareMatrix2Rows, spareMatrix2Cols, spareInts, spareIntsLen, spareObs,
      nObs, nIter, burnIn, parentFreq2, parentFreq1, scoreTrace2, scoreTrace1, expTrace2,
      expTrace1, noParentScore2, parentScore2, noParentScore1, parentScore1);
}

static R_INLINE void RedPromPreBIC(int n, int *hasParent, int *parent, int **counts) {
  ORVANEL_CALLABLE_(RedPromPreBIC);
  fun(n, hasParent, parent, counts);
}

static R_INLINE void RedProm(int n, int *nParents, int **parLists, int **counts) {
  ORVANEL_CALLABLE_(RedProm);
  fun(n, nParents, parLists, counts);
}

static R_INLINE double lmBIC_Chol(double **data, int *parObs, int *respObs, int *parIds,
                                  int respRow, int nObs, int nPar) {
  ORVANEL_CALLABLE_(lmBIC_Chol);
  return fun(data, parObs, respObs, parIds, respRow, nObs, nPar);
}

static R_INLINE double *lmBIC_Chol_Todos(double **data, int *parObs, int *respObs,
                                         int *candIds, int respRow, int nObs,
                                         double *scores) {
  ORVANEL_CALLABLE_(lmBIC_Chol_Todos);
  return fun(data, parObs, respObs, candIds, respRow, nObs, scores);
}

static R_INLINE int *SampleFun(int nDraw, int nPool, int valuesLen, int *values, int *dst) {
  ORVANEL_CALLABLE_(SampleFun);
  return fun(nDraw, nPool, valuesLen, values, dst);
}

static R_INLINE int *SamplePesoFun(int nDraw, int nPool, int valuesLen, int *values,
                                   double *weights, int *dst) {
  ORVANEL_CALLABLE_(SamplePesoFun);
  return fun(nDraw, nPool, valuesLen, values, weights, dst);
}

static R_INLINE int minimo_ind_int(int n, int *values) {
  ORVANEL_CALLABLE_(minimo_ind_int);
  return fun(n, values);
}

static R_INLINE int minimo_ind(int n, double *values) {
  ORVANEL_CALLABLE_(minimo_ind);
  return fun(n, values);
}

static R_INLINE int maximo_ind(int n, double *values) {
  ORVANEL_CALLABLE_(maximo_ind);
  return fun(n, values);
}

static R_INLINE double maximo(int n, double *values) {
  ORVANEL_CALLABLE_(maximo);
  return fun(n, values);
}

static R_INLINE int *GrpPtnclPdrsIds(int node, int nNodes, int linksCountCol,
                                     int backCountCol, int **links, int **partnerParents,
                                     int **backLinks, int *result) {
  ORVANEL_CALLABLE_(GrpPtnclPdrsIds);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GenPtnclPdrsIdsMAX(int node, int nNodes, int linksCountCol,
                                        int backCountCol, int **links, int **partnerParents,
                                        int **backLinks, int *result) {
  ORVANEL_CALLABLE_(GenPtnclPdrsIdsMAX);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GrpPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol,
                                           int backCountCol, int **links,
                                           int **partnerParents, int **backLinks,
                                           int *result) {
  ORVANEL_CALLABLE_(GrpPtnclPdrsIdsMAXRnd);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GenPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol,
                                           int backCountCol, int **links,
                                           int **partnerParents, int **backLinks,
                                           int *result) {
  ORVANEL_CALLABLE_(GenPtnclPdrsIdsMAXRnd);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GrpPtnclPdrsIdsALEA(int node, int nNodes, int linksCountCol,
                                         int backCountCol, int **links,
                                         int **partnerParents, int **backLinks,
                                         int *result) {
  ORVANEL_CALLABLE_(GrpPtnclPdrsIdsALEA);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GrpPtnclPdrsIdsALEAw(int node, int nNodes, int linksCountCol,
                                          int backCountCol, int **links,
                                          int **partnerParents, int **backLinks,
                                          int *result) {
  ORVANEL_CALLABLE_(GrpPtnclPdrsIdsALEAw);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GrpPtnclPdrsIdsALEAwLinks(int node, int nNodes, int nPartners,
                                               int linksCountCol, int backCountCol,
                                               int **links, int **partnerParents,
                                               int **backLinks, int *result) {
  ORVANEL_CALLABLE_(GrpPtnclPdrsIdsALEAwLinks);
  return fun(node, nNodes, nPartners, linksCountCol, backCountCol, links, partnerParents,
             backLinks, result);
}

static R_INLINE int *GenPtnclPdrsIds(int node, int nNodes, int linksCountCol,
                                     int backCountCol, int **links, int **partnerParents,
                                     int **backLinks, int *result) {
  ORVANEL_CALLABLE_(GenPtnclPdrsIds);
  return fun(node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks,
             result);
}

static R_INLINE int *GenSrcRedPropFun(int *triple, int *result) {
  ORVANEL_CALLABLE_(GenSrcRedPropFun);
  return fun(triple, result);
}

static R_INLINE int *GenSrcRedPropFunMAX(int *triple, int *result) {
  ORVANEL_CALLABLE_(GenSrcRedPropFunMAX);
  return fun(triple, result);
}

static R_INLINE int *GrpSrcRedPropFun(int *triple, int *result) {
  ORVANEL_CALLABLE_(GrpSrcRedPropFun);
  return fun(triple, result);
}

static R_INLINE int *GrpSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result) {
  ORVANEL_CALLABLE_(GrpSrcRedPropFunMAXRnd);
  return fun(triple, freqs, result);
}

static R_INLINE int *GenSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result) {
  ORVANEL_CALLABLE_(GenSrcRedPropFunMAXRnd);
  return fun(triple, freqs, result);
}

static R_INLINE int *arrayInt1(int len) {
  ORVANEL_CALLABLE_(arrayInt1);
  return fun(len);
}

static R_INLINE double *array1(int len) {
  ORVANEL_CALLABLE_(array1);
  return fun(len);
}

static R_INLINE int *arrayInt1M(int len) {
  ORVANEL_CALLABLE_(arrayInt1M);
  return fun(len);
}

static R_INLINE double *array1M(int len) {
  ORVANEL_CALLABLE_(array1M);
  return fun(len);
}

static R_INLINE int **arrayInt2(int nRow, int nCol) {
  ORVANEL_CALLABLE_(arrayInt2);
  return fun(nRow, nCol);
}

static R_INLINE double **array2(int nRow, int nCol) {
  ORVANEL_CALLABLE_(array2);
  return fun(nRow, nCol);
}

static R_INLINE double **array2M(int nRow, int nCol) {
  ORVANEL_CALLABLE_(array2M);
  return fun(nRow, nCol);
}

static R_INLINE void freeArray(double **mat) {
  ORVANEL_CALLABLE_(freeArray);
  fun(mat);
}

static R_INLINE int *array1Intsrce(int *src, int len) {
  ORVANEL_CALLABLE_(array1Intsrce);
  return fun(src, len);
}

static R_INLINE double *array1srce(double *src, int len) {
  ORVANEL_CALLABLE_(array1srce);
  return fun(src, len);
}

static R_INLINE int **array2Intsrce(int *src, int nRow, int nCol) {
  ORVANEL_CALLABLE_(array2Intsrce);
  return fun(src, nRow, nCol);
}

static R_INLINE double **array2srce(double *src, int nRow, int nCol) {
  ORVANEL_CALLABLE_(array2srce);
  return fun(src, nRow, nCol);
}

static R_INLINE void array2toArray1(double **mat, double *dst, int row, int len) {
  ORVANEL_CALLABLE_(array2toArray1);
  fun(mat, dst, row, len);
}

static R_INLINE void array2toVec(double **mat, double *dst, int nRow, int nCol) {
  ORVANEL_CALLABLE_(array2toVec);
  fun(mat, dst, nRow, nCol);
}

static R_INLINE void MatCholDc(double **mat, double *diag, int n) {
  ORVANEL_CALLABLE_(MatCholDc);
  fun(mat, diag, n);
}

static R_INLINE void MatCholSl(double **mat, double *diag, double **rhs, double **sol,
                               int n) {
  ORVANEL_CALLABLE_(MatCholSl);
  fun(mat, diag, rhs, sol, n);
}

static R_INLINE void MatChol(double **mat, int n) {
  ORVANEL_CALLABLE_(MatChol);
  fun(mat, n);
}

static R_INLINE void LUdcmp(double **mat, int n, int *pivots) {
  ORVANEL_CALLABLE_(LUdcmp);
  fun(mat, n, pivots);
}

static R_INLINE void LUbksb(double **mat, int n, int *pivots, double *rhs) {
  ORVANEL_CALLABLE_(LUbksb);
  fun(mat, n, pivots, rhs);
}

static R_INLINE void MatInv(double **mat, int n, double **inv) {
  ORVANEL_CALLABLE_(MatInv);
  fun(mat, n, inv);
}

static R_INLINE void MatQRdcmp(double **mat, int n, double *reflDiv, double *rDiag,
                               int *singular) {
  ORVANEL_CALLABLE_(MatQRdcmp);
  fun(mat, n, reflDiv, rDiag, singular);
}

static R_INLINE void SubMat(double **src, int nRow, int *cols, int nCols, double **dst) {
  ORVANEL_CALLABLE_(SubMat);
  fun(src, nRow, cols, nCols, dst);
}

static R_INLINE void MatSum(double **matA, double **matB, int nRow, int nCol,
                            double **matC) {
  ORVANEL_CALLABLE_(MatSum);
  fun(matA, matB, nRow, nCol, matC);
}

static R_INLINE void MatRes(double **matA, double **matB, int nRow, int nCol,
                            double **matC) {
  ORVANEL_CALLABLE_(MatRes);
  fun(matA, matB, nRow, nCol, matC);
}

static R_INLINE void MatTrans(double **matA, int nRow, int nCol, double **matT) {
  ORVANEL_CALLABLE_(MatTrans);
  fun(matA, nRow, nCol, matT);
}

static R_INLINE void MatMult(double **matA, double **matB, int nRowA, int nColA,
                             int nColB, double **matC) {
  ORVANEL_CALLABLE_(MatMult);
  fun(matA, matB, nRowA, nColA, nColB, matC);
}

static R_INLINE double prodArray1(double *x, double *y, int len) {
  ORVANEL_CALLABLE_(prodArray1);
  return fun(x, y, len);
}

#undef ORVANEL_CALLABLE_

#endif /* ORVANEL_DIRECT_LINK */

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_ORVANEL_H */
