// The score tables' .Call entries: argument checks, allocation of the R
// results, and the conversions between R objects and the engine's arrays.
// No frame here owns a C++ object with a destructor, so the R errors raised
// below (argument checks, failures reported by the engine) unwind nothing
// that needs one; the engine's own frames have returned before any is raised.
#include "rapi_scores.h"

#include <R_ext/GraphicsEngine.h>  // Rf_onintr

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <vector>

#include "rapi.h"
#include "score_tables.h"
#include "set_scores.h"

namespace {

using orvanel::rapi::countArgument;
using orvanel::rapi::internalError;
using orvanel::rapi::namedList;
using orvanel::rapi::typeName;
using orvanel::rapi::userInterrupted;

// More threads than this are a mistake, not a request.
constexpr int kMostThreads = 1000000000;

// Answers with a bool instead of raising, so the caller's error can name its own argument. An
// integer matrix of the right shape is refused too, because the callers go on to read it with
// REAL().
bool isSquareDouble(SEXP x, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) return false;
  return Rf_nrows(x) == n && Rf_ncols(x) == n;
}

// A double matrix of at least `minRows` rows and one column, all finite.
void checkLayerData(SEXP data, int minRows) {
  // The type and shape are settled before any value is read: REAL() needs a double vector, and the
  // row and column counts below are meant for a matrix.
  if (TYPEOF(data) != REALSXP || !Rf_isMatrix(data))
    internalError("'data' must be a double matrix, not %s", typeName(data));
  // `minRows` is lag + 1 for lagged data, so a lag of 1 asks for two rows, which leaves at least
  // one pair of rows.
  if (Rf_nrows(data) < minRows || Rf_ncols(data) < 1)
    internalError("'data' must have at least %d rows and one column", minRows);
  const double *x = REAL(data);
  // The whole matrix is scanned as one vector, with an R_xlen_t index since rows times columns can
  // exceed an int. R's NA_real_ is a NaN, so missing values are refused here along with
  // infinities.
  for (R_xlen_t i = 0, n = XLENGTH(data); i < n; ++i)
    if (!std::isfinite(x[i])) internalError("'data' holds a non-finite value");
}

int lagArgument(SEXP lag) { return countArgument(lag, "lag", 0, 1); }

// Sixteen digits and the terminating null fill the 17 bytes exactly. Padding with zeros keeps the
// length fixed: a fingerprint of 255 becomes 00000000000000ff. The cast matches the argument to
// %llx whatever type std::uint64_t is on the platform. The string returned is unprotected.
SEXP fingerprintString(std::uint64_t fingerprint) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fingerprint));
  return Rf_mkString(hex);
}

// An N x N double matrix whose pages are advised for huge pages before R or
// the engine writes to them, with dimnames (child, parent) set here so that
// no later attribute change at R level has to duplicate it.
SEXP allocScoreTable(int n, SEXP nodes) {
  // Widened before multiplying: n = 50000 gives 2500000000 entries, which an int cannot hold.
  const R_xlen_t entries = static_cast<R_xlen_t>(n) * n;
  SEXP table = PROTECT(Rf_allocVector(REALSXP, entries));
  orvanel::adviseHugePages(REAL(table), static_cast<std::size_t>(entries) * sizeof(double));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = n;
  INTEGER(dim)[1] = n;
  // The dimensions go on before the dimnames, because R refuses dimnames on an object that has no
  // dim attribute.
  Rf_setAttrib(table, R_DimSymbol, dim);
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  // Rows and columns are the same nodes, so both entries share the one `nodes` vector; it must
  // have n names for R to accept it on the table.
  SET_VECTOR_ELT(dimnames, 0, nodes);
  SET_VECTOR_ELT(dimnames, 1, nodes);
  SEXP dimnamesNames = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(dimnamesNames, 0, Rf_mkChar("child"));
  SET_STRING_ELT(dimnamesNames, 1, Rf_mkChar("parent"));
  Rf_setAttrib(dimnames, R_NamesSymbol, dimnamesNames);
  Rf_setAttrib(table, R_DimNamesSymbol, dimnames);
  // The table leaves here unprotected, so the caller has to store or protect it before its next
  // allocation.
  UNPROTECT(4);
  return table;
}

// Does not return normally after running out of memory: Rf_error() leaves by a long jump, which is
// why callers hold no C++ object with a destructor at this point. A status without a branch here
// passes through silently; OrvanelScoreTables deals with collinearOwnLag before it calls this.
void raiseOnFailure(orvanel::TableStatus status, const char *what) {
  if (status == orvanel::TableStatus::outOfMemory) Rf_error("%s: not enough memory for the working data", what);
  // A real interrupt, as from any other R computation, so that loops and
  // try() around the call stop too.
  if (status == orvanel::TableStatus::interrupted) Rf_onintr();
}

// The rows to pair: `data` with its lag, or, when `parents` is a matrix,
// `data`'s rows as responses paired row by row with those of `parents` (the
// lag is then already applied and must be 0).
orvanel::PairedRows pairedRows(SEXP data, SEXP lag, SEXP parents) {
  // The lag is read first because the least number of rows that `data` needs depends on it.
  const int lagRows = lagArgument(lag);
  checkLayerData(data, lagRows + 1);
  if (parents == R_NilValue) return orvanel::PairedRows::lagged(REAL(data), Rf_nrows(data), lagRows);
  if (lagRows != 0) internalError("'lag' must be 0 when the parent rows are given");
  checkLayerData(parents, 1);
  if (Rf_nrows(parents) != Rf_nrows(data) || Rf_ncols(parents) != Rf_ncols(data))
    internalError("'parents' must have the dimensions of 'data'");
  // The pointers go straight into the R matrices without a copy, so both must stay alive while the
  // rows are in use. They do as arguments of a .Call, which R keeps for the length of the call.
  return orvanel::PairedRows{REAL(data), REAL(parents), static_cast<std::size_t>(Rf_nrows(data)),
                             Rf_nrows(data)};
}

// The covariates (NULL, or a finite double matrix with a row per response
// row) and the own-lag flag as the engine takes them.
orvanel::FixedColumns fixedColumns(SEXP covariates, SEXP ownLag, int nObs) {
  orvanel::FixedColumns fixed;
  // An R logical is an int with three states. NA_LOGICAL is nonzero, so without this test it would
  // pass the comparison below as TRUE.
  if (TYPEOF(ownLag) != LGLSXP || XLENGTH(ownLag) != 1 || LOGICAL(ownLag)[0] == NA_LOGICAL)
    internalError("'own_lag' must be TRUE or FALSE");
  fixed.ownLag = LOGICAL(ownLag)[0] != 0;
  // NULL leaves the covariate fields as FixedColumns sets them by default; the flag has already
  // been stored by then.
  if (covariates == R_NilValue) return fixed;
  checkLayerData(covariates, 1);
  // Compared with the number of response rows, not with the rows of `data`, so `nObs` has to come
  // from the pairing made by pairedRows().
  if (Rf_nrows(covariates) != nObs)
    internalError("'covariates' must have one row per response row (%d), not %d", nObs, Rf_nrows(covariates));
  fixed.covariates = REAL(covariates);
  fixed.nCovariates = Rf_ncols(covariates);
  return fixed;
}

}  // namespace

extern "C" SEXP OrvanelScoreTables(SEXP data, SEXP lag, SEXP nodes, SEXP threads, SEXP parents,
                                   SEXP covariates, SEXP ownLag) {
  // The pairing comes first: it checks `data`, whose column count is used below, and gives the
  // number of response rows the covariates are held against.
  const orvanel::PairedRows rows = pairedRows(data, lag, parents);
  const orvanel::FixedColumns fixed = fixedColumns(covariates, ownLag, rows.nObs);
  const int nThreads = countArgument(threads, "threads", 1, kMostThreads);
  const int nNode = Rf_ncols(data);
  if (TYPEOF(nodes) != STRSXP || XLENGTH(nodes) != nNode)
    internalError("'nodes' must be a character vector with one name per column of 'data'");

  const char *const names[] = {"no_parent", "parent", "fingerprint", "collinear_own_lag"};
  SEXP out = PROTECT(namedList(names, 4));
  // Each new vector is stored in the protected list before the next allocation, which could
  // otherwise trigger a collection that frees it. One PROTECT on `out` therefore covers them all.
  SEXP noParent = Rf_allocVector(REALSXP, nNode);
  SET_VECTOR_ELT(out, 0, noParent);
  Rf_setAttrib(noParent, R_NamesSymbol, nodes);
  SEXP parent = allocScoreTable(nNode, nodes);
  SET_VECTOR_ELT(out, 1, parent);

  std::uint64_t fingerprint = 0;
  int collinearNode = -1;
  const orvanel::TableStatus status = orvanel::singleParentScores(
      rows, nNode, fixed, nThreads, REAL(noParent), REAL(parent), &fingerprint, &collinearNode,
      userInterrupted);
  // The caller names the node and the covariates; the tables are not used.
  if (status == orvanel::TableStatus::collinearOwnLag) {
    // The engine counts nodes from 0 and R from 1, so node 4 is reported as 5. The fingerprint
    // element stays unset on this path.
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(collinearNode + 1));
    UNPROTECT(1);
    return out;
  }
  if (status != orvanel::TableStatus::ok) {
    UNPROTECT(1);
    raiseOnFailure(status, "bic_scores");
  }
  // Building the string allocates, so `out` must still be protected here.
  SET_VECTOR_ELT(out, 2, fingerprintString(fingerprint));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP OrvanelResponseSpread(SEXP data, SEXP lag) {
  // With no parent matrix the rows come from `data` and its lag alone.
  const orvanel::PairedRows rows = pairedRows(data, lag, R_NilValue);
  const int nNode = Rf_ncols(data);
  SEXP spread = PROTECT(Rf_allocVector(INTSXP, nNode));
  const orvanel::TableStatus status = orvanel::responseSpread(rows, nNode, INTEGER(spread));
  // Releasing the vector before returning it is fine because nothing allocates in between: on
  // success raiseOnFailure() does nothing, and on failure the vector is not used again.
  UNPROTECT(1);
  raiseOnFailure(status, "bic_scores");
  return spread;
}

extern "C" SEXP OrvanelScanScores(SEXP noParent, SEXP parent, SEXP forbiddenChild,
                                  SEXP forbiddenParent, SEXP threads) {
  // The upper bound on the length makes the narrowing to int below exact.
  if (TYPEOF(noParent) != REALSXP || XLENGTH(noParent) < 1 || XLENGTH(noParent) > INT32_MAX)
    internalError("'no_parent' must be a non-empty double vector, not %s", typeName(noParent));
  const int nNode = static_cast<int>(XLENGTH(noParent));
  if (!isSquareDouble(parent, nNode))
    internalError("'parent' must be a double %d x %d matrix, not %s",
             nNode, nNode, typeName(parent));
  if (TYPEOF(forbiddenChild) != INTSXP || TYPEOF(forbiddenParent) != INTSXP ||
      XLENGTH(forbiddenChild) != XLENGTH(forbiddenParent))
    internalError("'forbidden' must be two integer vectors of equal length (children, parents)");
  const R_xlen_t nListed = XLENGTH(forbiddenChild);
  const int *child = INTEGER(forbiddenChild);
  const int *par = INTEGER(forbiddenParent);
  // Checked before the engine gets the pairs, since they name positions in an N x N table. With 5
  // nodes the pair (6, 2) raises an error giving its 1-based place in the list. Repeated pairs and
  // a node paired with itself pass this test.
  for (R_xlen_t e = 0; e < nListed; ++e)
    if (child[e] == NA_INTEGER || par[e] == NA_INTEGER || child[e] < 1 || child[e] > nNode ||
        par[e] < 1 || par[e] > nNode)
      internalError("'forbidden' pair %lld is not a pair of nodes in 1..%d",
                    static_cast<long long>(e + 1), nNode);
  const int nThreads = countArgument(threads, "threads", 1, kMostThreads);

  const char *const names[] = {"invalid", "best", "best_score", "n_forbidden"};
  SEXP out = PROTECT(namedList(names, 4));
  SEXP invalid = Rf_allocVector(INTSXP, 3);
  SET_VECTOR_ELT(out, 0, invalid);
  SEXP best = Rf_allocVector(INTSXP, nNode);
  SET_VECTOR_ELT(out, 1, best);
  SEXP bestScore = Rf_allocVector(REALSXP, nNode);
  SET_VECTOR_ELT(out, 2, bestScore);
  SEXP nForbidden = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 3, nForbidden);

  orvanel::ScanSummary summary;
  const orvanel::TableStatus status =
      orvanel::scanScores(REAL(noParent), REAL(parent), nNode, child, par, static_cast<std::size_t>(nListed),
                          nThreads, INTEGER(best), REAL(bestScore), &summary, userInterrupted);
  // The output vectors are converted below only after a complete scan; on failure the list is
  // released and the error raised instead.
  if (status != orvanel::TableStatus::ok) {
    UNPROTECT(1);
    raiseOnFailure(status, "score table scan");
  }

  int *bestParent = INTEGER(best);
  double *bestValue = REAL(bestScore);
  // Converts the engine's result in place: a negative parent means the node has none, and both its
  // parent and its score become NA. Otherwise the 0-based id moves up by one, so parent 0 becomes
  // 1.
  for (int j = 0; j < nNode; ++j) {
    if (bestParent[j] < 0) {
      bestParent[j] = NA_INTEGER;
      bestValue[j] = NA_REAL;
    } else {
      bestParent[j] += 1;
    }
  }
  int *where = INTEGER(invalid);
  where[0] = summary.invalid;
  where[1] = where[2] = 0;
  // Turns the 0-based offset of the offending score into a 1-based position. A no-parent score
  // needs just its node. The parent table is stored by column, so the remainder is the row (child)
  // and the quotient the column (parent): with 5 nodes, offset 7 gives row 3, column 2.
  if (summary.invalid == orvanel::ScanSummary::noParentScore ||
      summary.invalid == orvanel::ScanSummary::noParentTooLarge) {
    where[1] = static_cast<int>(summary.invalidAt) + 1;
  } else if (summary.invalid == orvanel::ScanSummary::parentScore ||
             summary.invalid == orvanel::ScanSummary::parentTooLarge) {
    where[1] = static_cast<int>(summary.invalidAt % static_cast<std::size_t>(nNode)) + 1;
    where[2] = static_cast<int>(summary.invalidAt / static_cast<std::size_t>(nNode)) + 1;
  }
  // Returned as a double because a count of pairs in an N x N table can pass R's integer range.
  REAL(nForbidden)[0] = static_cast<double>(summary.nForbidden);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP OrvanelTableFingerprint(SEXP parent, SEXP threads) {
  // The table's own row count sets the expected size here, as there is no other argument to
  // compare it with. A 0 x 0 matrix is refused.
  if (TYPEOF(parent) != REALSXP || !Rf_isMatrix(parent) || Rf_nrows(parent) != Rf_ncols(parent) ||
      Rf_nrows(parent) < 1)
    internalError("'parent' must be a square double matrix, not %s", typeName(parent));
  const int nThreads = countArgument(threads, "threads", 1, kMostThreads);
  std::uint64_t fingerprint = 0;
  const orvanel::TableStatus status =
      orvanel::tableFingerprint(REAL(parent), Rf_nrows(parent), nThreads, &fingerprint, userInterrupted);
  // Comes before the string is built, so a failed pass cannot return the initial zero as a
  // fingerprint.
  raiseOnFailure(status, "score table fingerprint");
  return fingerprintString(fingerprint);
}

namespace {

// The forbidden pairs of a .Call, checked: two integer vectors of equal
// length holding 1-based pairs of nodes in 1..nNode.
void checkForbiddenPairs(SEXP forbiddenChild, SEXP forbiddenParent, int nNode) {
  // Two empty integer vectors pass, which is how a caller states that nothing is forbidden. The
  // type test also has to precede INTEGER() below.
  if (TYPEOF(forbiddenChild) != INTSXP || TYPEOF(forbiddenParent) != INTSXP ||
      XLENGTH(forbiddenChild) != XLENGTH(forbiddenParent))
    internalError("'forbidden' must be two integer vectors of equal length (children, parents)");
  const int *child = INTEGER(forbiddenChild);
  const int *par = INTEGER(forbiddenParent);
  for (R_xlen_t e = 0, n = XLENGTH(forbiddenChild); e < n; ++e)
    if (child[e] == NA_INTEGER || par[e] == NA_INTEGER || child[e] < 1 || child[e] > nNode || par[e] < 1 ||
        par[e] > nNode)
      internalError("'forbidden' pair %lld is not a pair of nodes in 1..%d", static_cast<long long>(e + 1), nNode);
}

// The engine's part of OrvanelParentSets: every C++ object with a
// destructor lives here, so that no R error crosses this frame.
orvanel::TableStatus parentSetsOf(const orvanel::PairedRows &rows, const orvanel::FixedColumns &fixed,
                                  const double *table, int nNode, SEXP forbiddenChild, SEXP forbiddenParent,
                                  const int *nodes1, int nNodes, int maxCandidates, int maxParents, int threads,
                                  int *ids, double *const *sets) {
  // The try block spans all the work because a C++ exception must not escape into R's C code. On
  // every way out the vectors are destroyed before the entry looks at the status and raises.
  try {
    std::vector<int> nodes(nodes1, nodes1 + nNodes);
    // The shift to 0-based ids is made on a copy, since the R vector belongs to the caller and
    // must not change. The forbidden pairs are handed over 1-based, as they were checked.
    for (int &v : nodes) v -= 1;
    const orvanel::ForbiddenByChild forbidden(INTEGER(forbiddenChild), INTEGER(forbiddenParent),
                                              static_cast<std::size_t>(XLENGTH(forbiddenChild)), nNode);
    std::vector<int> count(nNodes);
    // Fills `ids` and `count`, which setScores() reads below, so this has to run and succeed
    // first. An interrupt or failure here also spares the preparation of the columns.
    orvanel::TableStatus status =
        orvanel::bestCandidates(table, nNode, forbidden, nodes.data(), nNodes, maxCandidates, threads, ids,
                                count.data(), nullptr, userInterrupted);
    if (status != orvanel::TableStatus::ok) return status;
    orvanel::PreparedColumns columns;
    status = orvanel::prepareColumns(rows, nNode, fixed, &columns);
    if (status != orvanel::TableStatus::ok) return status;
    return orvanel::setScores(columns, nodes.data(), nNodes, ids, count.data(), maxCandidates, maxParents, threads,
                              sets, userInterrupted);
  } catch (...) {
    // Whatever the exception was, the entry reports it as a lack of memory.
    return orvanel::TableStatus::outOfMemory;
  }
}

// The engine's part of OrvanelSetSizeLogSums.
orvanel::TableStatus logSumsOf(const double *noParent, const double *table, int nNode, SEXP forbiddenChild,
                               SEXP forbiddenParent, SEXP sets, int threads, double *out) {
  try {
    // The output is an N-row matrix stored by column, so set size 1 occupies entries N to 2N - 1.
    // Without a table that stretch is filled with NA and the candidate search is skipped.
    if (table == nullptr) {
      std::fill(out + nNode, out + 2 * static_cast<std::size_t>(nNode), NA_REAL);
    } else {
      std::vector<int> nodes(nNode);
      for (int v = 0; v < nNode; ++v) nodes[v] = v;
      const orvanel::ForbiddenByChild forbidden(INTEGER(forbiddenChild), INTEGER(forbiddenParent),
                                                static_cast<std::size_t>(XLENGTH(forbiddenChild)), nNode);
      std::vector<int> count(nNode);
      // The candidate limit passed below is 0 because the ids are not wanted, just the sums
      // written at `out + nNode`. This int merely gives the id argument a valid address.
      int unused = 0;
      const orvanel::TableStatus status = orvanel::bestCandidates(
          table, nNode, forbidden, nodes.data(), nNode, 0, threads, &unused, count.data(), out + nNode,
          userInterrupted);
      if (status != orvanel::TableStatus::ok) return status;
    }
    // There is exactly one empty parent set, so the log of the sum reduces to the exponent itself:
    // a score of 10 gives -5.
    for (int j = 0; j < nNode; ++j) out[j] = -0.5 * noParent[j];
    // Matrix k holds the sets of size k + 2 and fills output column k + 2, counted from 0. With 4
    // nodes, k = 0 and j = 1 write entry 9. The caller has already checked that every element is a
    // double matrix with nNode columns, which the pointer steps below depend on.
    for (R_xlen_t k = 0; k < XLENGTH(sets); ++k) {
      SEXP m = VECTOR_ELT(sets, k);
      const std::size_t rowsPerNode = static_cast<std::size_t>(Rf_nrows(m));
      for (int j = 0; j < nNode; ++j)
        out[static_cast<std::size_t>(k + 2) * nNode + j] =
            orvanel::logSumOfHalfExp(REAL(m) + j * rowsPerNode, rowsPerNode);
    }
    return orvanel::TableStatus::ok;
  } catch (...) {
    return orvanel::TableStatus::outOfMemory;
  }
}

}  // namespace

extern "C" SEXP OrvanelParentSets(SEXP data, SEXP lag, SEXP parents, SEXP covariates, SEXP ownLag, SEXP table,
                                  SEXP forbiddenChild, SEXP forbiddenParent, SEXP nodes, SEXP candidates,
                                  SEXP maxParents, SEXP threads) {
  // All arguments are checked before the first allocation, and `rows` and `fixed` are plain views
  // with nothing to release if a later check raises an error.
  const orvanel::PairedRows rows = pairedRows(data, lag, parents);
  const orvanel::FixedColumns fixed = fixedColumns(covariates, ownLag, rows.nObs);
  const int nNode = Rf_ncols(data);
  if (!isSquareDouble(table, nNode))
    internalError("'table' must be a double %d x %d matrix, not %s", nNode, nNode, typeName(table));
  checkForbiddenPairs(forbiddenChild, forbiddenParent, nNode);
  if (TYPEOF(nodes) != INTSXP) internalError("'nodes' must be an integer vector, not %s", typeName(nodes));
  const int nNodes = static_cast<int>(XLENGTH(nodes));
  const int *node = INTEGER(nodes);
  // Strictly ascending, so duplicates are refused as well: 2, 5, 5 fails at the third entry. The
  // test r > 0 keeps the first entry from reading before the array.
  for (int r = 0; r < nNodes; ++r)
    if (node[r] == NA_INTEGER || node[r] < 1 || node[r] > nNode || (r > 0 && node[r] <= node[r - 1]))
      internalError("'nodes' must be ascending nodes in 1..%d", nNode);
  // A node has at most N - 1 possible parents, so asking for 20 candidates among 10 nodes gives 9.
  // This also sets the row count of every matrix allocated below.
  const int maxCandidates = std::min(countArgument(candidates, "candidates", 1, kMostThreads), nNode - 1);
  // The upper limit is what keeps k - 2 inside `setColumns` below.
  const int sizes = countArgument(maxParents, "max_parents", 2, orvanel::kMaxSetParents);
  const int nThreads = countArgument(threads, "threads", 1, kMostThreads);

  const char *const names[] = {"candidates", "sets"};
  SEXP out = PROTECT(namedList(names, 2));
  SEXP ids = Rf_allocMatrix(INTSXP, maxCandidates, nNodes);
  SET_VECTOR_ELT(out, 0, ids);
  SEXP sets = Rf_allocVector(VECSXP, sizes - 1);
  SET_VECTOR_ELT(out, 1, sets);
  // Entry k - 2 points at the matrix for sets of size k. With max_parents 2 the second entry stays
  // null, as no matrix is made for size 3.
  double *setColumns[orvanel::kMaxSetParents - 1] = {nullptr, nullptr};
  // One row per possible set: 4 candidates give 6 rows for pairs and 4 for triples. A node may
  // have fewer candidates than the limit, so the matrix starts out as NA and rows beyond the
  // node's own sets keep that value.
  for (int k = 2; k <= sizes; ++k) {
    SEXP m = Rf_allocMatrix(REALSXP, static_cast<int>(orvanel::choose(maxCandidates, k)), nNodes);
    SET_VECTOR_ELT(sets, k - 2, m);
    double *x = REAL(m);
    for (R_xlen_t i = 0, n = XLENGTH(m); i < n; ++i) x[i] = NA_REAL;
    setColumns[k - 2] = x;
  }
  const orvanel::TableStatus status =
      parentSetsOf(rows, fixed, REAL(table), nNode, forbiddenChild, forbiddenParent, node, nNodes, maxCandidates,
                   sizes, nThreads, INTEGER(ids), setColumns);
  if (status != orvanel::TableStatus::ok) {
    UNPROTECT(1);
    raiseOnFailure(status, "bic_scores");
  }
  int *id = INTEGER(ids);
  // Runs after the engine is done, because setScores() reads these ids 0-based. Negative entries
  // mark unused places and become NA; the others move up by one.
  for (R_xlen_t i = 0, n = XLENGTH(ids); i < n; ++i) id[i] = id[i] < 0 ? NA_INTEGER : id[i] + 1;
  UNPROTECT(1);
  return out;
}

extern "C" SEXP OrvanelSetSizeLogSums(SEXP noParent, SEXP table, SEXP forbiddenChild, SEXP forbiddenParent,
                                      SEXP sets, SEXP threads) {
  if (TYPEOF(noParent) != REALSXP || XLENGTH(noParent) < 1 || XLENGTH(noParent) > INT32_MAX)
    internalError("'no_parent' must be a non-empty double vector, not %s", typeName(noParent));
  const int nNode = static_cast<int>(XLENGTH(noParent));
  // Without a table the single parents' column is NA: a caller that has
  // their sums already spares the pass over the table.
  if (table != R_NilValue && !isSquareDouble(table, nNode))
    internalError("'table' must be a double %d x %d matrix or NULL, not %s", nNode, nNode,
                  typeName(table));
  // Runs even when `table` is NULL, so a malformed list of pairs is an error whether or not it
  // would be used.
  checkForbiddenPairs(forbiddenChild, forbiddenParent, nNode);
  if (TYPEOF(sets) != VECSXP || XLENGTH(sets) > orvanel::kMaxSetParents - 1)
    internalError("'sets' must be a list of at most %d matrices", orvanel::kMaxSetParents - 1);
  // logSumsOf() reads each matrix by raw pointer, one column per node, so type and width must hold
  // before it starts. The number of rows is free and may differ between matrices.
  for (R_xlen_t k = 0; k < XLENGTH(sets); ++k) {
    SEXP m = VECTOR_ELT(sets, k);
    if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m) || Rf_ncols(m) != nNode)
      internalError("'sets[[%d]]' must be a double matrix with a column per node", static_cast<int>(k + 1));
  }
  const int nThreads = countArgument(threads, "threads", 1, kMostThreads);
  // Two columns come before those of `sets`, for the empty set and the single parents: two
  // matrices make an N x 4 result.
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nNode, static_cast<int>(XLENGTH(sets)) + 2));
  const double *values = table == R_NilValue ? nullptr : REAL(table);
  const orvanel::TableStatus status = logSumsOf(REAL(noParent), values, nNode, forbiddenChild,
                                                forbiddenParent, sets, nThreads, REAL(out));
  // As in OrvanelResponseSpread, no allocation follows before the return, so the matrix can be
  // released ahead of the status check.
  UNPROTECT(1);
  raiseOnFailure(status, "set_size_log_sums");
  return out;
}
