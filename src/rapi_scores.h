// .Call entries of the score-table interface (bic_scores() and the helpers
// that check, scan and fingerprint score tables). Each checks its arguments
// and raises an R error naming the argument before any work starts.
#ifndef ORVANEL_RAPI_SCORES_H
#define ORVANEL_RAPI_SCORES_H

#include <Rinternals.h>

extern "C" {

// data: double matrix (rows observations, columns nodes), finite; lag: 0 or 1;
// nodes: character, one name per column; threads: a count >= 1; parents:
// NULL, or a finite double matrix of data's dimensions whose row i is the
// parent row paired with data's row i (lag must then be 0).
// Returns list(no_parent = named double N, parent = double N x N with
// dimnames list(child = nodes, parent = nodes), fingerprint = character(1),
// collinear_own_lag = NULL). covariates: NULL or a finite double matrix with
// a row per response row, regressed on in every model; own_lag: TRUE puts
// each node's own parent rows in every model of it. When a node's own parent
// rows are constant or fitted exactly by the covariates, collinear_own_lag
// is that node (1-based) and the tables are not filled.
SEXP OrvanelScoreTables(SEXP data, SEXP lag, SEXP nodes, SEXP threads, SEXP parents, SEXP covariates,
                        SEXP ownLag);

// Returns an integer per column: 0 when its response rows vary, 1 when they
// are all equal, 2 when they are equal up to rounding.
SEXP OrvanelResponseSpread(SEXP data, SEXP lag);

// noParent: double N; parent: double N x N, read in place; forbiddenChild,
// forbiddenParent: integer vectors of equal length, 1-based; threads >= 1.
// Returns list(invalid = integer(3): kind (0 none, 1 no-parent score,
// 2 parent score, 3 and 4 the no-parent or parent score of largest magnitude
// when the summed scores can overflow), row and column (1-based, 0 when
// unused); best = integer N
// (1-based parent, NA when none); best_score = double N (NA when none);
// n_forbidden = double(1)).
SEXP OrvanelScanScores(SEXP noParent, SEXP parent, SEXP forbiddenChild, SEXP forbiddenParent,
                       SEXP threads);

// parent: double N x N; threads >= 1. Returns the table's fingerprint as 16
// hexadecimal digits.
SEXP OrvanelTableFingerprint(SEXP parent, SEXP threads);

// The parent sets of `nodes` (ascending, 1-based): data, lag, parents,
// covariates and own_lag as for OrvanelScoreTables, `table` the layer's
// parent table, the forbidden pairs as for OrvanelScanScores, candidates >=
// 1 and max_parents 2 or 3. Returns list(candidates = integer C x
// length(nodes) of 1-based ids, best first, NA-padded, C = min(candidates,
// N - 1); sets = list of double matrices, one per size k = 2..max_parents,
// choose(C, k) x length(nodes), each column a node's set scores in colex
// order of candidate positions, NA past its own sets).
SEXP OrvanelParentSets(SEXP data, SEXP lag, SEXP parents, SEXP covariates, SEXP ownLag, SEXP table,
                       SEXP forbiddenChild, SEXP forbiddenParent, SEXP nodes, SEXP candidates, SEXP maxParents,
                       SEXP threads);

// Per node and set size 0..(1 + length(sets)), the log of the sum of
// exp(-score / 2) over its sets of that size: the no-parent score, every
// allowed single parent of `table` (forbidden pairs out), and the columns of
// each matrix of `sets` (NA rows out). Returns an N x (2 + length(sets))
// double matrix.
SEXP OrvanelSetSizeLogSums(SEXP noParent, SEXP table, SEXP forbiddenChild, SEXP forbiddenParent, SEXP sets,
                           SEXP threads);

}  // extern "C"

#endif  // ORVANEL_RAPI_SCORES_H
