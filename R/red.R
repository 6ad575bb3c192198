#' The sampler's native entry point, called through `.C("Red", ...)`
#'
#' `Red` runs the Markov chain Monte Carlo search over the two coupled
#' single-parent networks on 32 vectors in a fixed order, as existing code
#' calls it through `.C()`. [sample_networks()] runs the same sampler through
#' its own native entry: it reads the score tables in place, checks every
#' input, lengths included, and adds chains, sparse results and diagnostics;
#' prefer it unless you must reproduce such a call. Both give the same chain
#' for the same start and generator state.
#'
#' @section The sweep:
#' Each iteration sweeps layer 2, then layer 1. Every node draws a candidate
#' parent on (0, T), T being the number of its walks (node, linked node of
#' the other layer, that node's current parent, its linked nodes back in this
#' layer) that end at another node; the draw picks a walk and the candidate is
#' where it ends. When no walk ends at another node (T = 0), the node draws
#' one of the other nodes of its layer uniformly instead (one more draw on
#' (0, N - 1), none in a layer of one node), so that no state of the other
#' layer, the empty network included, can keep a layer from growing edges.
#' The node then takes the better of no parent and its candidate and may keep
#' its current state by a logistic test on the score difference; the layer
#' takes all its nodes' proposals or none by the same test on the summed
#' scores.
#'
#' @section Calling it:
#' \preformatted{
#' res <- .C("Red", parents1, n1, parents2, n2,
#'           links1, nrow(links1), ncol(links1),
#'           links2, nrow(links2), ncol(links2),
#'           0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L,
#'           nObs, nIter, burnIn,
#'           parentFreq2 = integer(n2 * n2), parentFreq1 = integer(n1 * n1),
#'           scoreTrace2 = double(nIter), scoreTrace1 = double(nIter),
#'           expTrace2 = double(nIter), expTrace1 = double(nIter),
#'           noParentScore2, parentScore2, noParentScore1, parentScore1,
#'           NAOK = TRUE, PACKAGE = "Orvanel")
#' }
#' Every argument is an integer or a double vector as the table below says;
#' scalars are vectors of length 1 and matrices are passed column-major. The
#' type of each argument is registered with R, so a vector of the wrong type
#' (a double `100` for `nIter`, an integer score table) is refused before
#' `Red` runs, with "wrong type for argument N in call to Red".
#' `NAOK = TRUE` lets infinite scores (forbidden parents) and `NaN` scores
#' through. N1 and N2 are the node counts of layer 1 and layer 2; ids are
#' 1-based.
#'
#' @section Arguments:
#' | # | Name | Type | Length | Role |
#' |---|---|---|---|---|
#' | 1 | `parents1` | integer | N1 | starting parent (1..N1) of each layer-1 node; not written |
#' | 2 | `nNodes1` | integer | 1 | N1 |
#' | 3 | `parents2` | integer | N2 | starting parent (1..N2) of each layer-2 node; not written |
#' | 4 | `nNodes2` | integer | 1 | N2 |
#' | 5 | `links1` | integer | `links1Rows` x `links1Cols` | row i: the layer-2 nodes linked to layer-1 node i, their count in the last column |
#' | 6, 7 | `links1Rows`, `links1Cols` | integer | 1 each | its dimensions (at least N1 rows, 1 column) |
#' | 8 | `links2` | integer | `links2Rows` x `links2Cols` | row j: the layer-1 nodes linked to layer-2 node j, count in the last column |
#' | 9, 10 | `links2Rows`, `links2Cols` | integer | 1 each | its dimensions (at least N2 rows, 1 column) |
#' | 11-19 | spares | 11, 14 double; others integer | any | two matrices and their dimensions, integers and their length, observations: not used |
#' | 20 | `nObs` | integer | 1 | observations behind the scores (at least 1); enters the exp traces |
#' | 21 | `nIter` | integer | 1 | number of iterations |
#' | 22 | `burnIn` | integer | 1 | 0-based index of the first tallied iteration |
#' | 23 | `parentFreq2` | integer | N2 * N2 | out: layer-2 parent tally |
#' | 24 | `parentFreq1` | integer | N1 * N1 | out: layer-1 parent tally |
#' | 25, 26 | `scoreTrace2`, `scoreTrace1` | double | `nIter` each | out: summed score of each layer per iteration |
#' | 27, 28 | `expTrace2`, `expTrace1` | double | `nIter` each | out: exp-term sums per iteration (`expTrace1` includes layer 2's terms) |
#' | 29 | `noParentScore2` | double | N2 | score of each layer-2 node without a parent |
#' | 30 | `parentScore2` | double | N2 x N2 | element `[j, k]`: score of layer-2 node j with parent k |
#' | 31 | `noParentScore1` | double | N1 | score of each layer-1 node without a parent |
#' | 32 | `parentScore1` | double | N1 x N1 | element `[i, k]`: score of layer-1 node i with parent k |
#'
#' Layer 1's inputs come before layer 2's, but the outputs and the score
#' tables list layer 2 first. Lower scores are better.
#'
#' @section Value:
#' The list of the 32 vectors that `.C()` returns, the outputs filled in:
#' `parentFreq1` and `parentFreq2` count, column-major with children in rows
#' and parents in columns, how often each node held each parent in the
#' iterations from `burnIn` on (all zero when none is tallied); the four
#' traces hold one value per iteration (left as passed when `nIter` is 0 or
#' less). Draws come from R's generator: call [set.seed()] first for a
#' reproducible run.
#'
#' @section Progress:
#' A run prints up to 100 lines "Percentage of iterations completed: k"
#' through R's console (`k` is the number of the checkpoint reached, 1 to
#' 100, not a computed percentage). Runs of fewer than 100 iterations print
#' one line. Wrap the call in [utils::capture.output()] to silence them.
#'
#' @section Errors:
#' Besides R's type check, `Red` stops with an R error that names the
#' argument and element for what it can see: a negative node count, a link
#' matrix with fewer rows than nodes or no column, a count or an id out of
#' range in a node's row of a link matrix, a starting parent outside its
#' layer, `nObs` below 1. A long run can be interrupted (Ctrl-C); it stops
#' with an error giving the iteration, with R's generator state saved.
#'
#' @section Lengths cannot be checked:
#' `.C()` hands `Red` bare pointers: it cannot see how long any vector is.
#' Outputs shorter than the table says are written past their ends and
#' corrupt R's memory, which may crash the session later; score tables,
#' starting parents or link matrices shorter than their stated sizes are read
#' past their ends and give meaningless results. Only [sample_networks()],
#' which builds all 32 vectors itself, guarantees the lengths.
#'
#' To check a hand-written call, run it once with `options(CBoundsCheck =
#' TRUE)`: `.C()` then passes guarded copies of the vectors and, after the
#' call, reports a write past the end of one of them as an error such as
#' "array over-run in .C("Red") in integer argument 24" (here `parentFreq1`
#' too short). It sees only writes, not reads past the end of an input, and
#' only after the call has made them: fix the call, do not rely on the check
#' in production.
#'
#' @seealso [sample_networks()], the checked interface; [bic_scores()] and
#'   [make_links()] for the score tables and link matrices.
#' @examples
#' # Two nodes per layer, each linked to both nodes of the other layer.
#' links <- cbind(c(1L, 2L), c(2L, 1L), 2L)
#' scores <- matrix(c(Inf, 3, 2, Inf), 2, 2)
#' set.seed(1)
#' res <- .C("Red", c(2L, 1L), 2L, c(2L, 1L), 2L, links, 2L, 3L, links, 2L, 3L,
#'           0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 10L, 50L, 10L,
#'           parentFreq2 = integer(4), parentFreq1 = integer(4),
#'           scoreTrace2 = double(50), scoreTrace1 = double(50),
#'           expTrace2 = double(50), expTrace1 = double(50),
#'           c(4, 4), scores, c(4, 4), scores, NAOK = TRUE, PACKAGE = "Orvanel")
#' matrix(res$parentFreq1, 2, 2)
#'
#' # A mistyped call is refused: nIter given as a double.
#' try(.C("Red", c(2L, 1L), 2L, c(2L, 1L), 2L, links, 2L, 3L, links, 2L, 3L,
#'        0, 1L, 1L, 0, 1L, 1L, 0L, 1L, 0L, 10L, 50, 10L,
#'        integer(4), integer(4), double(50), double(50), double(50), double(50),
#'        c(4, 4), scores, c(4, 4), scores, NAOK = TRUE, PACKAGE = "Orvanel"))
#' @name Red
NULL
