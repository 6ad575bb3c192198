// .Call entries about the files the R interface writes (checkpoints).
#ifndef ORVANEL_RAPI_FILES_H
#define ORVANEL_RAPI_FILES_H

#include <Rinternals.h>

extern "C" {

// Returns this process's limit on the size of a file it writes (RLIMIT_FSIZE,
// `ulimit -f`), in bytes, as a double; Inf when there is none. A write past
// the limit raises SIGXFSZ, which ends the process, so a writer checks first.
SEXP OrvanelFileSizeLimit();

}  // extern "C"

#endif  // ORVANEL_RAPI_FILES_H
