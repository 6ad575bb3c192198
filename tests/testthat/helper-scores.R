# Small fixtures are thin data on purpose: their scores are checked, not the
# warning about them (tested in test-scores-fixed.R).
thin_ok <- function(expr) {
  withCallingHandlers(expr, orvanel_thin_data = function(w) invokeRestart("muffleWarning"))
}
