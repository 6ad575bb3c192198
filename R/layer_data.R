# A layer's data as bic_scores() scores it: the node columns of one or more
# time courses, stacked series by series (in the order of their labels) and
# ordered by time within each, with missing values refused or interpolated.
# Everything here runs once, in the caller's process: the score object keeps
# the result (data, series sizes), from which workers rebuild the tables
# without repeating any of it.

# Column names that usually hold sample metadata rather than measurements,
# matched against the words of a name (split at non-letters, any case).
metadata_words <- c("time", "timepoint", "replicate", "rep", "sample", "batch", "id")

# Returns list(x = double matrix of the node columns, rows = rows per series,
# series = series labels, time = times of the rows (NULL without `time`),
# filled = number of values filled by interpolation, covariates = double
# matrix with a row per row of x, or NULL).
layer_data <- function(data, lag, series, time, missing, covariates = NULL) {
  input <- stacked_input(data, series, time)
  cov <- covariate_columns(covariates, input)
  input$frame <- cov$frame
  cov <- cov$values
  frame <- input$frame
  n <- nrow(frame)
  labels <- input$series
  series_names <- if (is.null(labels)) "1" else input$levels
  series_ids <- if (is.null(labels)) rep(1L, n) else match(labels, series_names)
  times <- check_times(input$time, series_ids, series_names)

  x <- node_matrix(frame, input$row_label)
  order_rows <- if (is.null(times)) order(series_ids) else order(series_ids, times)
  if (!identical(order_rows, seq_len(n))) {
    x <- x[order_rows, , drop = FALSE]
    if (!is.null(cov)) cov <- cov[order_rows, , drop = FALSE]
    series_ids <- series_ids[order_rows]
    if (!is.null(times)) times <- times[order_rows]
  }
  rows <- tabulate(series_ids, nbins = length(series_names))

  short <- rows <= lag
  if (any(short) && !all(short)) {
    warning(sprintf("series %s: with lag %d a series needs at least %d rows to give a pair; %s left out",
                    first_positions(short, series_names), lag, lag + 1L,
                    if (sum(short) == 1L) "it is" else "they are"), call. = FALSE)
    keep <- !short[series_ids]
    x <- x[keep, , drop = FALSE]
    if (!is.null(cov)) cov <- cov[keep, , drop = FALSE]
    if (!is.null(times)) times <- times[keep]
    series_names <- series_names[!short]
    rows <- rows[!short]
  }

  filled <- 0L
  if (anyNA(x)) {
    x <- fill_missing(x, rows, series_names, times, missing)
    filled <- attr(x, "filled")
    attr(x, "filled") <- NULL
  }
  list(x = x, rows = rows, series = series_names, time = times, filled = filled, covariates = cov)
}

# The covariates as a double matrix with a row per row of the stacked input
# and named columns, and the input's frame without the columns they came
# from. `covariates`: NULL, names of columns of the data (of every series for
# a list), or values: a numeric matrix or data frame with one row per row
# (all series' rows stacked in the list's order for a list), or for a list a
# list of such, one per series.
covariate_columns <- function(covariates, input) {
  frame <- input$frame
  if (is.null(covariates)) return(list(frame = frame, values = NULL))
  n <- nrow(frame)
  if (is.character(covariates)) {
    if (!length(covariates) || anyNA(covariates) || anyDuplicated(covariates)) {
      stop_arg("covariates", "must name distinct columns of 'data'")
    }
    absent <- !covariates %in% colnames(frame)
    if (any(absent)) {
      stop_arg("covariates", sprintf("names no column of 'data' (%s); give column names or a matrix with one row per row of 'data'",
                                     first_positions(absent, covariates)))
    }
    values <- frame[, covariates, drop = FALSE]
    frame <- frame[, setdiff(colnames(frame), covariates), drop = FALSE]
  } else {
    values <- covariates
    if (is.list(values) && !is.data.frame(values)) {
      if (is.null(input$list_rows)) {
        stop_arg("covariates", "can be a list (one matrix per series) only when 'data' is a list")
      }
      if (length(values) != length(input$list_rows)) {
        stop_arg("covariates", sprintf("is a list of %d elements for %d series", length(values),
                                       length(input$list_rows)))
      }
      per_series <- vapply(values, NROW, integer(1))
      wrong <- per_series != input$list_rows
      if (any(wrong)) {
        k <- which(wrong)[1L]
        stop_arg(sprintf("covariates[[%d]]", k), sprintf("has %d rows; expected %d (one per row of series %d)",
                                                          per_series[k], input$list_rows[k], k))
      }
      values <- do.call(rbind, lapply(unname(values), as.data.frame, optional = TRUE))
    }
    if (!(is.matrix(values) || is.data.frame(values))) {
      stop_arg("covariates", "must be column names of 'data' or a numeric matrix or data frame, not ",
               describe(values))
    }
    if (nrow(values) != n) {
      stop_arg("covariates", sprintf("has %d rows; expected %d (one per row of 'data'%s)", nrow(values), n,
                                     if (is.null(input$list_rows)) "" else ", all series stacked"))
    }
  }
  list(frame = frame, values = covariate_matrix(values))
}

# Covariate values as a named double matrix: numeric or logical columns only,
# none missing or infinite.
covariate_matrix <- function(values) {
  if (is.null(colnames(values))) colnames(values) <- paste0("covariate", seq_len(ncol(values)))
  names <- colnames(values)
  if (ncol(values) == 0L) stop_arg("covariates", "has no columns")
  if (anyDuplicated(names)) stop_arg("covariates", "has duplicated column name '", names[anyDuplicated(names)], "'")
  if (is.data.frame(values)) {
    numeric_col <- vapply(values, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (!all(numeric_col)) {
      stop_arg("covariates", sprintf("%s not numeric: code %s as numbers (for a factor, its indicator columns from model.matrix())",
                                     covariates_named(!numeric_col, names),
                                     if (sum(!numeric_col) == 1L) "it" else "them"))
    }
    values <- as.matrix(values)
  }
  if (!is.numeric(values) && !is.logical(values)) {
    stop_arg("covariates", "must be numeric, not ", describe(values))
  }
  storage.mode(values) <- "double"
  bad <- colSums(!is.finite(values)) > 0
  if (any(bad)) {
    stop_arg("covariates", sprintf("%s missing or infinite values: covariates must be known in every row",
                                   covariates_named(bad, names, "has", "have")))
  }
  dimnames(values) <- list(NULL, names)
  values
}

covariates_named <- function(bad, names, one = "is", many = "are") {
  if (sum(bad) == 1L) sprintf("covariate %s %s", first_positions(bad, names), one)
  else sprintf("covariates %s %s", first_positions(bad, names), many)
}

# The input as one data frame (or numeric matrix) of rows, with the series
# label and the time of every row taken out of its columns.
stacked_input <- function(data, series, time) {
  if (is.list(data) && !is.data.frame(data)) return(stacked_list(data, series, time))
  if (!(is.matrix(data) || is.data.frame(data))) {
    stop_arg("data", "must be a numeric matrix or data frame, or a list of them (one per series), not ",
             describe(data))
  }
  n <- nrow(data)
  s <- meta_values(series, "series", data, n)
  t <- meta_values(time, "time", data, n)
  if (!is.null(s$column) && identical(s$column, t$column)) {
    stop_arg("time", "names the same column as 'series' ('", s$column, "')")
  }
  drop <- c(s$column, t$column)
  if (length(drop)) data <- data[, setdiff(colnames(data), drop), drop = FALSE]
  list(frame = data, series = series_labels(s$values), levels = series_levels(s$values),
       time = t$values, row_label = function(i) sprintf("row %d", i))
}

# A list of series, each a matrix or data frame with the same columns.
stacked_list <- function(data, series, time) {
  if (!is.null(series)) {
    stop_arg("series", "must be NULL when 'data' is a list: each element of the list is one series")
  }
  if (length(data) == 0L) stop_arg("data", "is an empty list (no series)")
  labels <- names(data)
  if (is.null(labels)) labels <- as.character(seq_along(data))
  labels[is.na(labels) | labels == ""] <- as.character(which(is.na(labels) | labels == ""))
  if (anyDuplicated(labels)) {
    stop_arg("data", "has two series named '", labels[anyDuplicated(labels)], "'")
  }
  columns <- NULL
  parts <- vector("list", length(data))
  for (k in seq_along(data)) {
    el <- data[[k]]
    what <- sprintf("data[['%s']]", labels[k])
    if (!(is.matrix(el) || is.data.frame(el))) {
      stop_arg(what, "must be a numeric matrix or data frame (one series), not ", describe(el))
    }
    if (is.null(colnames(el))) colnames(el) <- paste0("node", seq_len(ncol(el)))
    if (is.null(columns)) {
      columns <- colnames(el)
    } else if (!identical(colnames(el), columns)) {
      differ <- setdiff(union(colnames(el), columns), intersect(colnames(el), columns))
      stop_arg(what, sprintf("has other columns than data[['%s']] (every series needs the same columns, in the same order)%s",
                             labels[1L],
                             if (length(differ)) paste0(": ", first_positions(rep(TRUE, length(differ)), differ))
                             else ""))
    }
    parts[[k]] <- as.data.frame(el, optional = TRUE, stringsAsFactors = FALSE)
  }
  frame <- do.call(rbind, unname(parts))
  rows <- vapply(parts, nrow, integer(1))
  t <- meta_values(time, "time", frame, nrow(frame))
  if (!is.null(t$column)) frame <- frame[, setdiff(names(frame), t$column), drop = FALSE]
  starts <- cumsum(c(0L, rows))
  list(frame = frame, series = rep(labels, rows), levels = labels, time = t$values,
       list_rows = rows,
       row_label = function(i) {
         k <- findInterval(i - 1L, starts, rightmost.closed = FALSE)
         sprintf("row %d of series '%s'", i - starts[k], labels[k])
       })
}

# `series` or `time` as given: NULL, the name of a column of `data`, or one
# value per row. Returns list(values, column) (column NULL for a vector).
meta_values <- function(value, arg, data, n) {
  if (is.null(value)) return(list(values = NULL, column = NULL))
  if (is.character(value) && length(value) == 1L && n != 1L) {
    if (!value %in% colnames(data)) {
      stop_arg(arg, sprintf("names no column of 'data' ('%s'); give a column name or a vector with one value per row", value))
    }
    return(list(values = data[, value, drop = TRUE], column = value))
  }
  if (!is.atomic(value) || length(value) != n) {
    stop_arg(arg, sprintf("must be a column name of 'data' or a vector with one value per row (%d), not ", n),
             describe(value))
  }
  list(values = value, column = NULL)
}

# The series in their order: a factor's levels (those present), else the
# sorted values, so that the order of the rows does not matter.
series_levels <- function(values) {
  if (is.null(values)) return(NULL)
  if (is.factor(values)) return(levels(droplevels(values)))
  as.character(sort(unique(values[!is.na(values)])))
}

series_labels <- function(values) {
  if (is.null(values)) return(NULL)
  if (anyNA(values)) stop_arg("series", sprintf("is missing (NA) in row %d", which(is.na(values))[1L]))
  as.character(values)
}

# Times as doubles (numbers, dates or date-times), finite, distinct within
# each series.
check_times <- function(time, series_ids, series_names) {
  if (is.null(time)) return(NULL)
  if (!(is.numeric(time) || inherits(time, c("Date", "POSIXt", "difftime"))) || is.factor(time)) {
    stop_arg("time", "must be numeric (or dates, date-times), not ", describe(time))
  }
  t <- as.double(time)
  bad <- !is.finite(t)
  if (any(bad)) stop_arg("time", sprintf("is missing or not finite in row %d", which(bad)[1L]))
  twice <- duplicated(cbind(series_ids, t))
  if (any(twice)) {
    i <- which(twice)[1L]
    stop_arg("time", sprintf("has the time %s twice in series '%s': each time point of a series needs one row (average replicate measurements, or give them as separate series)",
                             format(time[i]), series_names[series_ids[i]]))
  }
  t
}

# "column 'a' is" or "columns 'a', 'b' are", for messages.
columns_named <- function(bad, names, one = "is", many = "are") {
  if (sum(bad) == 1L) sprintf("column %s %s", first_positions(bad, names), one)
  else sprintf("columns %s %s", first_positions(bad, names), many)
}

# The node columns as a double matrix with unique names: non-numeric columns
# refused by name, metadata-like names warned about, infinite values refused.
node_matrix <- function(frame, row_label) {
  if (is.data.frame(frame)) {
    numeric_col <- vapply(frame, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (!all(numeric_col)) {
      stop_arg("data", columns_named(!numeric_col, names(frame)), " not numeric: drop ",
               if (sum(!numeric_col) == 1L) "it, or give it" else "them, or give one",
               " as 'series' (which time course a row belongs to) or 'time' ",
               "(when it was measured)")
    }
    frame <- as.matrix(frame)
  }
  if (!is.numeric(frame) && !is.logical(frame)) {
    stop_arg("data", "must be a numeric matrix or data frame, not ", describe(frame))
  }
  x <- frame
  if (ncol(x) == 0L) stop_arg("data", "has no columns (nodes)")
  if (is.null(colnames(x))) colnames(x) <- paste0("node", seq_len(ncol(x)))
  nodes <- colnames(x)
  if (anyNA(nodes) || any(nodes == "")) stop_arg("data", "has an empty column name")
  if (anyDuplicated(nodes)) {
    stop_arg("data", "has duplicated column name '", nodes[anyDuplicated(nodes)], "'")
  }
  looks_meta <- vapply(strsplit(tolower(nodes), "[^a-z]+"),
                       function(w) any(w %in% metadata_words), logical(1))
  if (any(looks_meta)) {
    warning(sprintf("'data' %s named like sample metadata, yet scored as a node: give it as 'series' or 'time' if it says which time course or time point a row belongs to, or drop it",
                    columns_named(looks_meta, nodes)), call. = FALSE)
  }
  storage.mode(x) <- "double"
  infinite <- is.infinite(x)
  if (any(infinite)) {
    bad_col <- colSums(infinite) > 0
    j <- which(bad_col)[1L]
    i <- which(infinite[, j])[1L]
    stop_arg("data", "column ", first_positions(bad_col, nodes),
             " holds infinite values (first: ", format(x[i, j]), " in ", row_label(i), ")")
  }
  dimnames(x) <- list(NULL, nodes)
  x
}

# Missing values refused (missing = "fail") or filled by linear interpolation
# in time within each series, the nearest observed value at either end (as
# stats::approx(rule = 2)). Returns x with attribute "filled", the count.
fill_missing <- function(x, rows, series_names, times, missing) {
  na <- is.na(x)
  per_col <- colSums(na)
  has_na <- per_col > 0
  nodes <- colnames(x)
  if (missing == "fail") {
    stop_arg("data", sprintf("%s missing values (%d in all): fill them, or use missing = \"interpolate\" to interpolate them within each series",
                             columns_named(has_na, nodes, "holds", "hold"), sum(per_col)))
  }
  sparse <- per_col > nrow(x) / 2
  if (any(sparse)) {
    j <- which(sparse)[1L]
    stop_arg("data", sprintf("%s observed in fewer than half of the rows (%s: %d of %d): too few to interpolate; drop %s",
                             columns_named(sparse, nodes), nodes[j], nrow(x) - per_col[[j]], nrow(x),
                             if (sum(sparse) == 1L) "it" else "them"))
  }
  ends <- cumsum(rows)
  starts <- ends - rows + 1L
  filled <- 0L
  for (j in which(has_na)) {
    for (s in seq_along(rows)) {
      at <- starts[s]:ends[s]
      miss <- na[at, j]
      if (!any(miss)) next
      if (sum(!miss) < 2L) {
        stop_arg("data", sprintf("column '%s' is observed in fewer than two rows of series '%s' (%d of %d): it cannot be interpolated there; drop the column or the series",
                                 nodes[j], series_names[s], sum(!miss), length(at)))
      }
      where <- if (is.null(times)) seq_along(at) else times[at]
      x[at[miss], j] <- stats::approx(where[!miss], x[at[!miss], j], xout = where[miss], rule = 2)$y
      filled <- filled + sum(miss)
    }
  }
  attr(x, "filled") <- filled
  x
}
