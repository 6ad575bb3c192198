#' Orvanel: Markov chain Monte Carlo search over two coupled networks
#'
#' Two node sets, layer 1 and layer 2, each carry a network in which every node
#' has at most one parent from its own layer. Links between the layers steer
#' the search: a node's candidate parents are the nodes reached by walking to a
#' linked node of the other layer, on to that node's current parent, and back
#' through its links.
#'
#' The workflow:
#' \enumerate{
#'   \item [bic_scores()] turns one layer's data (one column per node; replicate
#'     time courses with their `series` and `time` columns, missing values
#'     interpolated on request) into the score tables the sampler reads;
#'   \item [make_links()] builds the link lists from pairs of nodes or an
#'     incidence matrix;
#'   \item [sample_networks()] runs the sampler;
#'   \item [edge_probabilities()], [top_parents()], [parent_recovery()],
#'     `summary()`, `plot()` and `coda::as.mcmc()` look at the result.
#' }
#' [simulate_layers()] makes example data with a known structure.
#'
#' @keywords internal
#' @useDynLib Orvanel, .registration = TRUE, .fixes = "C_"
#' @importFrom Matrix sparseMatrix
#' @importClassesFrom Matrix dgCMatrix
#' @importMethodsFrom Matrix Arith Compare Ops
"_PACKAGE"
