# The shared library exports every native function under its plain C name
# (C linkage, default visibility), so code may also link to it directly.

test_that("Orvanel.so defines every native function as an exported text symbol", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Orvanel"]][["path"]]
  listing <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so)),
                                      stdout = TRUE, stderr = TRUE))
  skip_if(!is.null(attr(listing, "status")), "nm cannot list dynamic symbols here")
  fields <- strsplit(trimws(listing), "[[:space:]]+")
  fields <- fields[lengths(fields) == 3L]
  type <- vapply(fields, `[`, "", 2L)
  name <- vapply(fields, `[`, "", 3L)
  text_symbols <- name[type == "T"]
  expect_equal(setdiff(orvanel_native_api, text_symbols), character())
})
