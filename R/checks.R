# Argument checks shared by the interface functions. Each stops with a message
# that names the argument (as the caller wrote it) and says what is wrong.

stop_arg <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "must be TRUE or FALSE")
  }
}

# A single whole number within [lower, upper]; returns it as an integer.
check_count <- function(x, arg, lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L) {
    stop_arg(arg, "must be a single number, not ", describe(x))
  }
  if (is.na(x)) stop_arg(arg, "is missing (NA)")
  if (!is.finite(x) || x != round(x)) stop_arg(arg, "must be a whole number (got ", x, ")")
  if (x < lower || x > upper) {
    range <- if (is.finite(upper)) {
      sprintf("between %s and %s", format(lower), format(upper, scientific = FALSE))
    } else {
      sprintf("at least %s", format(lower))
    }
    stop_arg(arg, "must be ", range, " (got ", format(x, scientific = FALSE), ")")
  }
  as.integer(x)
}

# A per-node vector in node order: matched to the nodes by name when it has
# names, every node needing one.
align_to_nodes <- function(x, nodes, arg) {
  if (is.null(names(x))) return(x)
  at <- match(nodes, names(x))
  if (anyNA(at)) {
    stop_arg(arg, sprintf("has names but none for node '%s'", nodes[which(is.na(at))[1L]]))
  }
  x[at]
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) {
    type <- typeof(x)
    article <- if (substr(type, 1L, 1L) %in% c("a", "e", "i", "o", "u")) "an" else "a"
    return(sprintf("%s %s %d x %d matrix", article, type, nrow(x), ncol(x)))
  }
  sprintf("%s of length %d", class(x)[1L], length(x))
}

# Positions of the first few offending elements, for messages.
first_positions <- function(bad, names = NULL, max = 3L) {
  idx <- which(bad)
  shown <- utils::head(idx, max)
  labels <- if (is.null(names)) as.character(shown) else sprintf("'%s'", names[shown])
  more <- if (length(idx) > max) sprintf(" and %d more", length(idx) - max) else ""
  paste0(paste(labels, collapse = ", "), more)
}

# `threads` as given, or the default for a problem whose larger layer has
# `nodes` nodes.
resolve_threads <- function(threads, nodes = NULL) {
  if (is.null(threads)) default_threads(nodes) else check_threads(threads)
}
