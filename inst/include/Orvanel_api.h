/*
 * Orvanel_api.h: every native function Orvanel exports, once, with its
 * documentation. Include <Orvanel.h>, not this file: it expands the list
 * below into the function types, the declarations or wrappers of the header,
 * and Orvanel registers its C-callables and tests its symbols from the same
 * list. The glossary of the names is at the top of <Orvanel.h>.
 *
 * The entries, one per function:
 *   ORVANEL_FN(name, return type, (parameters), (arguments))
 *   ORVANEL_VOID_FN(name, (parameters), (arguments))
 * The arguments are the parameter names in order. An entry starts a line
 * with its name on that line (tools read the names from here). The includer
 * defines ORVANEL_FN and may define ORVANEL_VOID_FN (otherwise an entry of
 * return type void); both are undefined at the end. No include guard: the
 * list is meant to be expanded more than once.
 *
 * Conventions shared by all functions:
 * - Row-pointer matrix: an array of row pointers into one contiguous,
 *   row-major block; element (i, j) is mat[i][j] and row pointer i addresses
 *   block position i * nCol. It carries no dimensions: they are passed as
 *   arguments and never checked. No kernel operation changes a row pointer,
 *   only elements.
 * - Ids stored in arrays are 1-based, 0 meaning none; indices are 0-based.
 *   A flag counts as set only when it is exactly 1.
 * - Parent triple: 4 ints, slots 0..2 up to three distinct 1-based ids in the
 *   order chosen (0 past the count), slot 3 the count. Extended parent
 *   triple: 7 ints, a parent triple then the path counts of its three ids (0
 *   where no id; a count above INT_MAX is stored as INT_MAX).
 * - Link tables are int row-pointer matrices, read only: `links` row `node`
 *   lists the partner-layer ids linked to own-layer node `node` (0-based
 *   row), with the entry count in 1-based column `linksCountCol`;
 *   `partnerParents` row q-1 is the parent triple of partner q; `backLinks`
 *   row p-1 lists own-layer ids linked to partner p, count in column
 *   `backCountCol`. A walk runs node -> linked partner q -> parent p of q ->
 *   own-layer id t listed in backLinks[p-1]; repeated entries count again, the
 *   node itself included. The path count of t is the number of walks that end
 *   in t.
 * - Preconditions: no function but Red reports an error. The tallies and the
 *   score, sampling and proposal functions check what costs a comparison
 *   (counts and sizes, null pointers, and ids against the bounds they are
 *   given, as the ids are read) and on a failed check give the answer they
 *   give when their working storage cannot be had (see Memory): no draw, dst
 *   as it was, a proposal's result all zeros (a null result returned as it
 *   is), a score NaN, a tally unchanged. Each such entry says what it checks
 *   ("Checked:") and what stays the caller's ("Caller:"): above all the
 *   lengths of arrays and the number of rows of a table, which a pointer does
 *   not carry. The other functions check nothing beyond what their entry
 *   states. Numerical failure shows as NaN/Inf.
 * - Arithmetic: every intermediate is a double, rounded at each step, and
 *   sums run in the order stated, so results are reproducible to the bit.
 * - Functions that draw use R's generator: they load it once before the first
 *   draw and save it once after the last, with the same draws and final
 *   .Random.seed as a GetRNGstate/PutRNGstate pair around every Rf_runif.
 *   A call that makes no draw leaves the generator alone.
 * - Memory: "host scratch" is R_alloc memory, reclaimed by R when the current
 *   .Call/.C/.External returns; functions that take it run only during such a
 *   call, and their results are never freed. Heap results are the caller's to
 *   release as stated. Working storage of every other function is private and
 *   taken from the heap before the first draw, and released before return: if
 *   it cannot be had, a proposal returns its result all zeros, SampleFun and
 *   SamplePesoFun leave dst as it was, the scores are NaN, and no draw is
 *   made. A corrupted .Random.seed makes the load raise R's error, and the
 *   few bytes of working storage of that call are then not released.
 */

#ifndef ORVANEL_FN
#error "define ORVANEL_FN(name, ret, params, args) before including Orvanel_api.h"
#endif
#ifndef ORVANEL_VOID_FN
#define ORVANEL_VOID_FN(name, params, args) ORVANEL_FN(name, void, params, args)
#endif

/* ======================= network sampler and tallies ======================= */

/* The .C entry of the sampler (R code calls it as .C("Red", ..., PACKAGE =
 * "Orvanel")): a Markov chain Monte Carlo search over two coupled
 * single-parent networks. Every argument points to the first element of a
 * vector as .C passes it (scalars are length-1 vectors, matrices column-major).
 * Writes the N2 x N2 and N1 x N1 parent tallies (children in rows) and the
 * four per-iteration traces; reads everything else (the spare arguments are
 * not read). Takes its working memory from host scratch, draws on R's
 * generator, prints up to 100 progress lines "Percentage of iterations
 * completed: k", and raises an R error on a user interrupt (the generator is
 * saved first) or on arguments it can check: negative node counts, link
 * matrices with too few rows or columns, counts or ids out of range, initial
 * parents outside their layer, nObs < 1, an NA node count, nObs, nIter or
 * burnIn (any other nIter and burnIn is valid: nIter <= 0 runs no iteration,
 * burnIn <= 0 tallies every one).
 * Call it only during a call from R.
 * R checks the type of every argument of a .C call (registered types); nothing
 * can check lengths: the caller guarantees parents and no-parent scores of N
 * elements, score tables of N x N, link matrices of links*Rows x links*Cols,
 * tallies of N2 * N2 and N1 * N1 and traces of nIter elements, or memory past
 * the end of a vector is read or written. */
ORVANEL_VOID_FN(Red,
                (int *parents1, int *nNodes1, int *parents2, int *nNodes2, int *links1,
                 int *links1Rows, int *links1Cols, int *links2, int *links2Rows,
                 int *links2Cols, double *spareMatrix1, int *spareMatrix1Rows,
                 int *spareMatrix1Cols, double *spareMatrix2, int *spareMatrix2Rows,
                 int *spareMatrix2Cols, int *spareInts, int *spareIntsLen, int *spareObs,
                 int *nObs, int *nIter, int *burnIn, int *parentFreq2, int *parentFreq1,
                 double *scoreTrace2, double *scoreTrace1, double *expTrace2,
                 double *expTrace1, double *noParentScore2, double *parentScore2,
                 double *noParentScore1, double *parentScore1),
                (parents1, nNodes1, parents2, nNodes2, links1, links1Rows, links1Cols, links2,
                 links2Rows, links2Cols, spareMatrix1, spareMatrix1Rows, spareMatrix1Cols,
                 spareMatrix2, spareMatrix2Rows, spareMatrix2Cols, spareInts, spareIntsLen,
                 spareObs, nObs, nIter, burnIn, parentFreq2, parentFreq1, scoreTrace2,
                 scoreTrace1, expTrace2, expTrace1, noParentScore2, parentScore2,
                 noParentScore1, parentScore1))

/* Adds one single-parent state to a tally: for i < n with hasParent[i] exactly
 * 1, counts[i][parent[i] - 1] += 1. counts (caller-owned int row-pointer
 * matrix) is never cleared. Checked (counts left as they were otherwise): the
 * three arrays not null, every parent id read >= 1. Caller: n entries in
 * hasParent and parent, n rows in counts, every parent id read within
 * counts' columns. */
ORVANEL_VOID_FN(RedPromPreBIC, (int n, int *hasParent, int *parent, int **counts),
                (n, hasParent, parent, counts))

/* Adds one multi-parent state to a tally: for i < n, each of the nParents[i]
 * ids in row i of parLists adds 1 to counts[i][id - 1] (repeats count again;
 * nParents[i] <= 0 adds nothing). Checked: as RedPromPreBIC. Caller: as
 * RedPromPreBIC, and row i of parLists holds nParents[i] ids. */
ORVANEL_VOID_FN(RedProm, (int n, int *nParents, int **parLists, int **counts),
                (n, nParents, parLists, counts))

/* ============================ regression scores ============================ */

/* BIC-form score nObs * log(RSS / nObs) + (nPar + 1) * log(nObs) of the least-
 * squares regression, with intercept, of row respRow (0-based) of data on the
 * rows parIds[0..nPar-1] - 1 (1-based ids), in that column order; lower is
 * better. data is a double row-pointer matrix, variables x observations, read
 * only. Regression row i pairs response observation respObs[i] with parent
 * observation parObs[i] (both 1-based). Solved through the normal equations
 * and MatCholDc/MatCholSl; heap working storage, released (NaN if it cannot be
 * had). A singular design gives a non-finite or meaningless score, an exact
 * fit -Inf, a NaN or infinite value read a non-finite score. Checked (NaN
 * otherwise): nObs >= 1, nPar >= 0, respRow >= 0, data, parObs, respObs and
 * (for nPar > 0) parIds not null. Caller: nObs entries in parObs and respObs,
 * nPar in parIds, every id, row and observation number within data. */
ORVANEL_FN(lmBIC_Chol, double,
           (double **data, int *parObs, int *respObs, int *parIds, int respRow, int nObs,
            int nPar),
           (data, parObs, respObs, parIds, respRow, nObs, nPar))

/* The lmBIC_Chol scores of all eight subsets of the candidates candIds[0..2]
 * (1-based ids c0, c1, c2) into scores[0..7] in the order {}, {c0}, {c1},
 * {c2}, {c0,c1}, {c0,c2}, {c1,c2}, {c0,c1,c2}. Returns scores (caller-owned,
 * 8 doubles). The eight models share no coefficient, so each is fitted on its
 * own, in one working storage taken once: scores[j] equals lmBIC_Chol on
 * subset j (candidates in the order listed) to the last bit. A singular
 * design, an exact fit or a NaN in a value read therefore affects only the
 * models that read it: a NaN in candidate c2 makes scores 3, 5, 6 and 7 NaN
 * and leaves 0, 1, 2 and 4 as they are; a NaN in the response spoils all
 * eight. All eight are NaN if the working storage cannot be had. Checked (all
 * eight NaN otherwise; a null scores is returned as it is): as lmBIC_Chol,
 * candIds not null. Caller: as lmBIC_Chol for all three candidates. */
ORVANEL_FN(lmBIC_Chol_Todos, double *,
           (double **data, int *parObs, int *respObs, int *candIds, int respRow, int nObs,
            double *scores),
           (data, parObs, respObs, candIds, respRow, nObs, scores))

/* ==================== sampling and arg-min / arg-max scans ==================== */

/* Draws nDraw distinct positions of 0..nPool-1 without replacement, uniformly
 * (one Rf_runif(0, 1) per draw, the pick pool[floor(remaining * u)], the pool
 * refilled from its end), and writes dst[j] = values[j-th position]. Returns
 * dst. valuesLen is ignored. nDraw <= 0 draws nothing and leaves dst.
 * Checked (no draw and dst left as it was otherwise): nDraw <= nPool, values
 * and dst not null. Caller: nPool entries in values, nDraw slots in dst. */
ORVANEL_FN(SampleFun, int *, (int nDraw, int nPool, int valuesLen, int *values, int *dst),
           (nDraw, nPool, valuesLen, values, dst))

/* As SampleFun, each draw in proportion to the weights of the positions left:
 * u = Rf_runif(0, total) and a cumulative scan with strict greater-than (a
 * draw on a boundary goes to the later position; weight 0 is never drawn).
 * weights (nPool non-negative entries, positive sum) is rearranged in step
 * with the pool: a drawn slot receives the last live weight. A draw whose scan
 * picks nothing (only possible with all-zero or non-integer weights) leaves
 * its dst slot as it was and still counts as a draw. Returns dst. Checked: as
 * SampleFun, weights not null. Caller: as SampleFun, nPool entries in
 * weights (their signs and sum are not checked: see above). */
ORVANEL_FN(SamplePesoFun, int *,
           (int nDraw, int nPool, int valuesLen, int *values, double *weights, int *dst),
           (nDraw, nPool, valuesLen, values, weights, dst))

/* Position of the first smallest of values[0..n-1]; 0 for n <= 0 or a null
 * values (not read). In minimo_ind a NaN never replaces the current best.
 * Caller, here and in the two scans below: n entries in values. */
ORVANEL_FN(minimo_ind_int, int, (int n, int *values), (n, values))
ORVANEL_FN(minimo_ind, int, (int n, double *values), (n, values))

/* Position of the first largest of values[0..n-1] above -320000 (strict
 * greater-than, starting from -320000); 0 when n <= 0, values is null or
 * nothing exceeds it. NaNs are never chosen. */
ORVANEL_FN(maximo_ind, int, (int n, double *values), (n, values))

/* Largest of values[0..n-1], never below -320000 (returned for n <= 0, a null
 * values, or when nothing exceeds it). NaNs are skipped. */
ORVANEL_FN(maximo, double, (int n, double *values), (n, values))

/* ================== potential parents by path count (no draw) ================== */
/* Up to three own-layer ids with the highest path counts from `node`
 * (0-based), falling count, ties by rising id, into result (caller-owned).
 * GrpPtnclPdrsIds and GenPtnclPdrsIdsMAX (one operation) fill a parent
 * triple (4 ints); GrpPtnclPdrsIdsMAXRnd and GenPtnclPdrsIdsMAXRnd (one
 * operation) an extended parent triple (7 ints). A node reaching no id gets
 * all zeros. Returns result.
 * Checked (result all zeros otherwise, and no draw in the drawn proposals
 * below; a null result returned as it is): nNodes >= 1, node >= 0,
 * linksCountCol >= 1, backCountCol >= 1, the three tables not null; as the
 * walk reads them, partner and parent ids >= 1, parent-triple counts <= 3 and
 * back-link ids in 1..nNodes. Caller: node is a row of links, partner ids
 * index rows of partnerParents, parent ids rows of backLinks, and every row
 * holds its count column and counted entries.
 * Path counts and weights, here and in the drawn proposals below, are counted
 * in 64 bits: exact up to 2^63 - 1 (held there beyond), whatever the number
 * of repeats in the rows; a run of one entry repeated in a row costs one step. */

ORVANEL_FN(GrpPtnclPdrsIds, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))
ORVANEL_FN(GenPtnclPdrsIdsMAX, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))
ORVANEL_FN(GrpPtnclPdrsIdsMAXRnd, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))
ORVANEL_FN(GenPtnclPdrsIdsMAXRnd, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))

/* ==================== potential parents drawn at random ==================== */
/* Among the m own-layer ids reached by a walk from `node` (in rising order),
 * min(3, m) distinct ids in draw order into a parent triple (result, 4 ints,
 * caller-owned). No candidate: all zeros and no draw. Return result. Checked
 * and Caller: as for the path-count proposals. */

/* Uniform by rejection: u = Rf_runif(0, m), slot floor(u) (m counting as
 * m-1) taken unless already taken, else drawn again (so min(3, m) draws or
 * more). */
ORVANEL_FN(GrpPtnclPdrsIdsALEA, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))

/* Weighted by path count: per id one u = Rf_runif(0, total) and a cumulative
 * scan in rising id order (the first id whose cumulative weight exceeds
 * floor(u); a u that rounding carries up to the total counts as total - 1),
 * the drawn weight then removed from the total. */
ORVANEL_FN(GrpPtnclPdrsIdsALEAw, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))

/* As ALEAw, every walk weighted by how many linked partners (with repeats)
 * hold its parent p: id t weighs the sum over p of multiplicity(p)^2 times the
 * occurrences of t in backLinks[p-1]. Checked also: nPartners >= 1 and every
 * partner and parent id read lies in 1..nPartners. */
ORVANEL_FN(GrpPtnclPdrsIdsALEAwLinks, int *,
           (int node, int nNodes, int nPartners, int linksCountCol, int backCountCol,
            int **links, int **partnerParents, int **backLinks, int *result),
           (node, nNodes, nPartners, linksCountCol, backCountCol, links, partnerParents,
            backLinks, result))

/* Uniform through SampleFun over the candidates' positions (min(3, m) draws
 * of Rf_runif(0, 1)). */
ORVANEL_FN(GenPtnclPdrsIds, int *,
           (int node, int nNodes, int linksCountCol, int backCountCol, int **links,
            int **partnerParents, int **backLinks, int *result),
           (node, nNodes, linksCountCol, backCountCol, links, partnerParents, backLinks, result))

/* ========================= parent-set size proposals ========================= */
/* From a source parent triple (read only; slot 3 in 0..3): a size k uniform on
 * 0..3 is always drawn first, then result (4 ints, caller-owned) is cleared
 * and, unless k = 0 or the source counts as empty, filled. Return result.
 * Checked (result all zeros and no draw otherwise; a null result returned as
 * it is): triple not null and, where the count is read, slot 3 in 0..3.
 * Caller: 4 ints in triple and in result. */

/* k from SampleFun (floor(4u)); empty when slot 0 is 0; copies source slots
 * 0..k-1 as they stand and stores count k, never reading the source's count
 * (meant for empty or full sources). */
ORVANEL_FN(GenSrcRedPropFun, int *, (int *triple, int *result), (triple, result))

/* k from SampleFun; empty when slot 3 is 0; the first min(k, count) ids and
 * that count. */
ORVANEL_FN(GenSrcRedPropFunMAX, int *, (int *triple, int *result), (triple, result))

/* As GenSrcRedPropFunMAX with k = floor(Rf_runif(0, 4)), 4 counting as 3. */
ORVANEL_FN(GrpSrcRedPropFun, int *, (int *triple, int *result), (triple, result))

/* One operation under two names: k from SampleFun; empty when slot 0 is 0;
 * min(k, count) ids drawn through SamplePesoFun in proportion to freqs (3
 * ints, read only: the path counts of source slots 0..2, positive for the
 * counted ids), in draw order. Checked also: freqs not null and positive for
 * the counted ids. */
ORVANEL_FN(GrpSrcRedPropFunMAXRnd, int *, (int *triple, int *freqs, int *result),
           (triple, freqs, result))
ORVANEL_FN(GenSrcRedPropFunMAXRnd, int *, (int *triple, int *freqs, int *result),
           (triple, freqs, result))

/* ================= array allocation and layout conversion ================= */
/* Sizes are non-negative and nRow * nCol fits in an int (times 8 for array2M).
 * Host-scratch results are never freed; a failing host-scratch request raises
 * R's error. Heap allocators return a null pointer, without writing through
 * it, when a request fails or its size is negative or unrepresentable. The
 * 2-D allocators request the block first, then the row-pointer array. */

/* Uninitialised vector of len ints / doubles in host scratch. */
ORVANEL_FN(arrayInt1, int *, (int len), (len))
ORVANEL_FN(array1, double *, (int len), (len))

/* Uninitialised vector of len ints / doubles on the heap; release with free(). */
ORVANEL_FN(arrayInt1M, int *, (int len), (len))
ORVANEL_FN(array1M, double *, (int len), (len))

/* Uninitialised nRow x nCol int / double row-pointer matrix in host scratch.
 * With nRow 0 the row-pointer array is empty (R_alloc gives a null pointer);
 * with nCol 0 every row pointer equals the start of the empty block. */
ORVANEL_FN(arrayInt2, int **, (int nRow, int nCol), (nRow, nCol))
ORVANEL_FN(array2, double **, (int nRow, int nCol), (nRow, nCol))

/* Uninitialised nRow x nCol double row-pointer matrix on the heap; release
 * with freeArray. A matrix with no rows still has one row pointer, holding the
 * empty block, so freeArray releases it like any other. When the second
 * request fails the first is released. */
ORVANEL_FN(array2M, double **, (int nRow, int nCol), (nRow, nCol))

/* Releases a matrix made by array2M: the block through row pointer 0, then the
 * row-pointer array. A null pointer is ignored. */
ORVANEL_VOID_FN(freeArray, (double **mat), (mat))

/* Host-scratch copies of src[0..len-1]. */
ORVANEL_FN(array1Intsrce, int *, (int *src, int len), (src, len))
ORVANEL_FN(array1srce, double *, (double *src, int len), (src, len))

/* Host-scratch nRow x nCol row-pointer matrix read from the column-major
 * vector src (an R matrix): mat[i][j] = src[j * nRow + i]. */
ORVANEL_FN(array2Intsrce, int **, (int *src, int nRow, int nCol), (src, nRow, nCol))
ORVANEL_FN(array2srce, double **, (double *src, int nRow, int nCol), (src, nRow, nCol))

/* dst[j] = mat[row][j] for j < len (caller-owned dst); nothing for len <= 0. */
ORVANEL_VOID_FN(array2toArray1, (double **mat, double *dst, int row, int len),
                (mat, dst, row, len))

/* Row-major flattening dst[i * nCol + j] = mat[i][j] (the transpose of what
 * array2srce reads) into caller-owned dst (nRow * nCol doubles). */
ORVANEL_VOID_FN(array2toVec, (double **mat, double *dst, int nRow, int nCol),
                (mat, dst, nRow, nCol))

/* ================== Cholesky factorisation and solve (no pivoting) ================== */
/* Only the upper triangle of mat (diagonal included) is input. A pivot below
 * zero makes its diagonal entry NaN, a zero pivot makes it 0 and the divisions
 * by it non-finite; nothing else reports failure. n <= 0 does nothing. */

/* A = L * L^T in place, row by row: for j >= i, s = mat[i][j] minus
 * mat[i][k] * mat[j][k] for k = i-1 down to 0; diag[i] = sqrt(s) on the
 * diagonal, mat[j][i] = s / diag[i] below it. Leaves L strictly below the
 * diagonal of mat and L's diagonal in the caller's diag (n doubles); the upper
 * triangle and diagonal keep the input. */
ORVANEL_VOID_FN(MatCholDc, (double **mat, double *diag, int n), (mat, diag, n))

/* Solves A x = b from MatCholDc's output (reads only the strict lower triangle
 * of mat and diag, alters neither): forward L y = b with k from i-1 down, then
 * backward L^T x = y with k increasing. rhs and sol are n x 1 row-pointer
 * matrices (element [i][0]) and may be the same matrix. */
ORVANEL_VOID_FN(MatCholSl, (double **mat, double *diag, double **rhs, double **sol, int n),
                (mat, diag, rhs, sol, n))

/* The same factorisation, leaving all of L in mat: L's diagonal on the
 * diagonal, exact zeros above it. Takes its diagonal (n doubles) from host
 * scratch. */
ORVANEL_VOID_FN(MatChol, (double **mat, int n), (mat, n))

/* ============ LU factorisation (Crout, scaled partial pivoting) and inverse ============ */

/* P A = L U in place: L strictly below the diagonal (unit diagonal implied),
 * U on and above. Each row is scaled by the reciprocal of its largest
 * magnitude; in column j the pivot is the row i >= j with the largest
 * scale[i] * |s|, the last such row winning ties, and rows are interchanged by
 * moving their elements. pivots (caller-owned, n ints) records the row swapped
 * with row j at step j. An exactly zero pivot becomes 1e-20; the column below
 * it is multiplied by the pivot's reciprocal. Sums subtract in increasing k.
 * Takes n doubles of host scratch for the row scales before looking at n;
 * n <= 0 then returns. When no row qualifies in a column (an all-zero row or
 * non-finite entries give NaN candidates) the diagonal row is kept: the output
 * is then finite garbage or NaN, never an access outside the matrix. */
ORVANEL_VOID_FN(LUdcmp, (double **mat, int n, int *pivots), (mat, n, pivots))

/* Solves A x = b in place in rhs (n doubles) from LUdcmp's output, which it
 * does not alter. The forward pass applies the interchanges and starts its
 * sums at the first non-zero (or NaN) entry, so leading zeros are skipped;
 * sums run in increasing j. n <= 0 does nothing. */
ORVANEL_VOID_FN(LUbksb, (double **mat, int n, int *pivots, double *rhs),
                (mat, n, pivots, rhs))

/* Writes A^-1 into inv (n x n, distinct from mat) column by column through
 * LUdcmp and LUbksb, leaving the LU factors in mat. Heap working storage (a
 * column and a pivot record), taken once and released; if it cannot be had,
 * mat and inv are untouched. Needs host scratch (through LUdcmp). */
ORVANEL_VOID_FN(MatInv, (double **mat, int n, double **inv), (mat, n, inv))

/* ============================ Householder QR ============================ */

/* A = H_0 ... H_{n-2} R in place by n-1 Householder reflections with column
 * scaling: R strictly above the diagonal, R's diagonal on the diagonal and in
 * rDiag, below the diagonal of column k the reflection vector u_k in the
 * scaled units of step k, and reflDiv[k] = sigma_k * u_k[k] its divisor, with
 * H_k = I - u_k u_k^T / reflDiv[k] (reflDiv[n-1] is never written). A column
 * that is zero from the diagonal down sets *singular, gets reflDiv[k] =
 * rDiag[k] = 0 and is left as it was; an exactly zero last diagonal entry also
 * sets it; otherwise *singular is 0. A NaN in a column makes its scale NaN,
 * which does not count as zero. Sums run in increasing row order. n <= 0 sets
 * *singular to 0 and touches nothing else. All outputs are caller-owned; no
 * other memory is used. */
ORVANEL_VOID_FN(MatQRdcmp, (double **mat, int n, double *reflDiv, double *rDiag, int *singular),
                (mat, n, reflDiv, rDiag, singular))

/* ==================== elementwise operations and products ==================== */
/* All write into caller-sized storage, loop rows then columns in increasing
 * order, and do nothing for a dimension <= 0. */

/* dst[i][k] = src[i][cols[k]] for k < nCols (cols may repeat and come in any
 * order); dst shares no storage with src. */
ORVANEL_VOID_FN(SubMat, (double **src, int nRow, int *cols, int nCols, double **dst),
                (src, nRow, cols, nCols, dst))

/* matC = matA + matB / matA - matB elementwise; matC may be matA or matB. */
ORVANEL_VOID_FN(MatSum, (double **matA, double **matB, int nRow, int nCol, double **matC),
                (matA, matB, nRow, nCol, matC))
ORVANEL_VOID_FN(MatRes, (double **matA, double **matB, int nRow, int nCol, double **matC),
                (matA, matB, nRow, nCol, matC))

/* matT (nCol x nRow) = transpose of matA (nRow x nCol); no shared storage. */
ORVANEL_VOID_FN(MatTrans, (double **matA, int nRow, int nCol, double **matT),
                (matA, nRow, nCol, matT))

/* matC (nRowA x nColB) = matA * matB, each element summed from 0.0 in
 * increasing k (0.0 when nColA <= 0); matC shares storage with neither input. */
ORVANEL_VOID_FN(MatMult,
                (double **matA, double **matB, int nRowA, int nColA, int nColB, double **matC),
                (matA, matB, nRowA, nColA, nColB, matC))

/* Sum of x[i] * y[i] from 0.0 in increasing i; 0.0 for len <= 0. */
ORVANEL_FN(prodArray1, double, (double *x, double *y, int len), (x, y, len))

#undef ORVANEL_FN
#undef ORVANEL_VOID_FN
