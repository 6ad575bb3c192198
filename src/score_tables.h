// Single-parent score tables of one layer, the native engine behind
// bic_scores(): the no-parent and one-parent scores of every node, a
// fingerprint of the parent table, and one threaded pass over a table that
// checks it and finds each node's best parent. Plain C++ on caller-owned
// arrays; the only tie to the host is a stop callback polled between chunks of
// work on the calling thread.
#ifndef ORVANEL_SCORE_TABLES_H
#define ORVANEL_SCORE_TABLES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanel {

enum class TableStatus { ok, outOfMemory, interrupted, collinearOwnLag };

// Asked on the calling thread between chunks of work (never inside a parallel
// region); true stops the work. It must return normally, not unwind.
using StopRequested = bool (*)();

// How a column varies over a set of rows. A column counts as constant up to
// rounding when its centred sum of squares is at most (16 eps)^2 times its
// raw sum of squares: its spread is then a few units in the last place of its
// values, which centring cannot resolve.
enum class ColumnSpread : int { varies = 0, constant = 1, constantUpToRounding = 2 };

// The rows a table is built from: node v's nObs response values at
// responses + v * stride and the nObs parent values they are paired with, row
// by row, at parents + v * stride (column-major arrays with `stride` rows).
// Pairs need not come from one series: time courses of several replicates
// are paired within each one and the pairs stacked.
struct PairedRows {
  const double *responses;
  const double *parents;
  std::size_t stride;
  int nObs;

  // One series of nRow rows: responses rows lag .. nRow - 1, parents rows
  // 0 .. nRow - 1 - lag of the same array.
  static PairedRows lagged(const double *data, int nRow, int lag);
};

// Columns that join every model of every node besides the intercept:
// covariates (nObs x nCovariates, column-major, at the response rows, of full
// rank with the intercept) and, with ownLag, each node's own parent rows (its
// own past when the rows are lagged pairs).
struct FixedColumns {
  const double *covariates = nullptr;
  int nCovariates = 0;
  bool ownLag = false;

  // Coefficients of the model without a parent: intercept, covariates, own lag.
  int count() const { return 1 + nCovariates + (ownLag ? 1 : 0); }
};

// The spread of every node's response rows (lag .. nRow - 1) into spread[v],
// as the ColumnSpread value. `data` is column-major nRow x nNode, finite.
TableStatus responseSpread(const PairedRows &rows, int nNode, int *spread);

// Scores of every node without a parent and with each other node as its one
// parent, both with an intercept, over nObs = nRow - lag paired rows (node j's
// rows lag .. nRow - 1 against the parent's rows 0 .. nObs - 1):
//   score = nObs * log(RSS / nObs) + k * log(nObs),  k = 1 or 2.
// noParent[j]; parent[k * nNode + j] for node j with parent k (column-major).
// A node as its own parent, and a parent constant (up to rounding) over its
// rows, score +Inf. An exact fit, RSS <= 16 eps * Syy, scores -Inf. Responses
// must vary (responseSpread), else their scores are -Inf.
// Each column is scaled by a power of two before the sums, so any finite data
// are scored without overflow; every entry is computed by the same arithmetic
// in the same order whatever `threads`, so the tables are bit-identical for
// any thread count. *fingerprint receives tableFingerprint(parent).
// `threads` is a request (usableThreads()): in a forked child the work runs
// on the calling thread, and a thread the system will not start leaves the
// work to the others; likewise below.
TableStatus singleParentScores(const double *data, int nRow, int nNode, int lag, int threads,
                               double *noParent, double *parent, std::uint64_t *fingerprint,
                               StopRequested stop);

// The same over explicit pairs of rows: singleParentScores(data, nRow, nNode,
// lag, ...) is this over PairedRows::lagged(data, nRow, lag), bit for bit.
TableStatus singleParentScores(const PairedRows &rows, int nNode, int threads, double *noParent,
                               double *parent, std::uint64_t *fingerprint, StopRequested stop);

// The same with fixed columns in every model: both scores regress on the
// intercept, the covariates and (ownLag) the node's own parent rows, k counts
// them all, and the no-parent score is -Inf when those columns fit the
// response exactly. A parent that those columns fit exactly (its residual sum
// of squares at most 16 eps times its centred one) scores +Inf. With no
// covariates and no own lag this is the overload above, bit for bit. When a
// node's own parent rows are constant or fitted exactly by the covariates the
// build stops with collinearOwnLag and *collinearNode (0-based) names the
// first such node.
TableStatus singleParentScores(const PairedRows &rows, int nNode, const FixedColumns &fixed, int threads,
                               double *noParent, double *parent, std::uint64_t *fingerprint,
                               int *collinearNode, StopRequested stop);

// A layer's columns as the scores see them, node-major: each node's response
// rows and parent rows centred, scaled by a power of two and residualised on
// the covariates. With ownLag the own parent rows are not yet taken out of
// either; syl holds their cross product with the response. syy is the
// response's residual sum of squares on all fixed columns, exactFitFloor
// the least RSS that is not an exact fit, sxx each parent's sum of squares
// (covariates out), and offsetParent the score's offset with one parent:
// score = nObs * log(RSS) + offsetParent + (parents - 1) * log(nObs).
struct PreparedColumns {
  int nObs = 0;
  int nNode = 0;
  bool ownLag = false;
  std::vector<double> responses;
  std::vector<double> parents;
  std::vector<double> syy, exactFitFloor, sxx, syl, offsetParent;
  std::vector<char> unusableParent;  // constant, or fitted by the covariates

  const double *response(int v) const { return &responses[static_cast<std::size_t>(v) * nObs]; }
  const double *parent(int v) const { return &parents[static_cast<std::size_t>(v) * nObs]; }
};

// Fills *out from the rows as singleParentScores prepares them, on the
// calling thread.
TableStatus prepareColumns(const PairedRows &rows, int nNode, const FixedColumns &fixed, PreparedColumns *out);

// A 64-bit hash of the bits of an nNode x nNode column-major table: per-column
// hashes combined in column order, the same for any thread count.
TableStatus tableFingerprint(const double *table, int nNode, int threads, std::uint64_t *fingerprint,
                             StopRequested stop);

// What scanScores finds.
struct ScanSummary {
  // noParentTooLarge and parentTooLarge: every entry is valid, but the
  // largest magnitudes of the nodes' usable scores sum past the range of
  // doubles, so a summed score over the layer can overflow; invalidAt is then
  // the entry of largest magnitude.
  enum Invalid : int {
    none = 0, noParentScore = 1, parentScore = 2, noParentTooLarge = 3, parentTooLarge = 4
  };
  Invalid invalid = none;
  // 0-based node for a no-parent score, column-major element k * nNode + j
  // for a parent score: the first offending entry in that order.
  std::size_t invalidAt = 0;
  // Off-diagonal entries that are forbidden: +Inf or listed.
  std::uint64_t nForbidden = 0;
};

// One pass over a score table. The diagonal is always forbidden and never
// read. A listed pair (1-based child, parent; each in 1..nNode, repeats and
// diagonal pairs allowed) is forbidden whatever its value. The first
// non-finite no-parent score, else the first off-diagonal parent entry that
// is NaN or -Inf and not listed, is reported as invalid; failing those, a
// table whose summed scores can overflow (see ScanSummary). bestParent[j]
// (0-based, -1 if none) is the parent with the lowest finite allowed score,
// the lowest index on ties, and bestScore[j] its score (+Inf if none).
TableStatus scanScores(const double *noParent, const double *parent, int nNode,
                       const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed,
                       int threads, int *bestParent, double *bestScore, ScanSummary *summary,
                       StopRequested stop);

// Asks the kernel to back [begin, begin + bytes) with transparent huge pages
// where the system supports it, on the 2 MB-aligned interior of the range.
// Call it before the first write: faults then allocate huge pages directly.
// Failures are ignored; the advice only affects speed.
void adviseHugePages(void *begin, std::size_t bytes);

}  // namespace orvanel

#endif  // ORVANEL_SCORE_TABLES_H
