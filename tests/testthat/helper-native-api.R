# The native functions that packages linking to Orvanel may call, read from
# the one list of them, the installed header Orvanel_api.h: an entry starts a
# line with ORVANEL_FN(name, ...) or ORVANEL_VOID_FN(name, ...).
orvanel_native_api <- local({
  header <- system.file("include", "Orvanel_api.h", package = "Orvanel", mustWork = TRUE)
  lines <- readLines(header)
  entry <- "^ORVANEL_(VOID_)?FN\\(([A-Za-z_][A-Za-z0-9_]*),"
  starts <- grepl("^ORVANEL_(VOID_)?FN\\(", lines)
  if (!all(grepl(entry, lines[starts]))) {
    stop("an entry of Orvanel_api.h does not name its function on its first line: ",
         lines[starts & !grepl(entry, lines)][1])
  }
  sub(paste0(entry, ".*$"), "\\2", lines[starts])
})
