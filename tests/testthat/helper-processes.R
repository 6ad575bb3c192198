# Tests that run R in another process: a background Rscript with this
# session's libraries, files it writes as signals, and an interrupt sent to it.

# Starts `script` in a background Rscript; its pid.
start_rscript <- function(script) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- sprintf("R_LIBS=%s", shQuote(paste(.libPaths(), collapse = ":")))
  as.integer(system(sprintf("%s %s --vanilla %s >/dev/null 2>&1 & echo $!",
                            env, shQuote(rscript), shQuote(script)), intern = TRUE))
}

# Waits up to `seconds` for `path` to appear; whether it did.
wait_for_file <- function(path, seconds = 60) {
  waited <- 0
  while (!file.exists(path) && waited < seconds) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  file.exists(path)
}

# Sends process `pid` a user interrupt after `after` seconds and waits up to
# `seconds` for its `report`; a process that writes none is killed. The
# report's lines, or none.
# The wait for the report is long: under AddressSanitizer on a loaded machine
# a child's work after the interrupt (replaying the generator, say) takes
# minutes where the plain build takes seconds. Only a failing case waits it.
interrupt_and_read <- function(pid, report, after, seconds = 240) {
  Sys.sleep(after)
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for_file(report, seconds)) {
    tools::pskill(pid, tools::SIGKILL)
    return(character(0))
  }
  readLines(report)
}
