# R entry points of the client; each coerces its arguments to the storage the
# C routine reads.

api_names <- function() .Call(C_api_names)

callables <- function(names) .Call(C_callables, as.character(names))

# data: variables in rows, observations in columns.
lm_bic <- function(data, par_obs, resp_obs, par_ids, resp_row) {
  storage.mode(data) <- "double"
  .Call(C_lm_bic, data, as.integer(par_obs), as.integer(resp_obs),
        as.integer(par_ids), as.integer(resp_row))
}

sample_values <- function(n_draw, values) {
  .Call(C_sample_values, as.integer(n_draw), as.integer(values))
}

chol_solve <- function(a, b) {
  storage.mode(a) <- "double"
  .Call(C_chol_solve, a, as.double(b))
}

tally_single_parents <- function(has_parent, parent, counts) {
  storage.mode(counts) <- "integer"
  .Call(C_tally_single_parents, as.integer(has_parent), as.integer(parent), counts)
}
