// .Call entry of the prior's score tables for the coupling's evidence.
#ifndef ORVANEL_RAPI_COUPLING_H
#define ORVANEL_RAPI_COUPLING_H

#include <Rinternals.h>

extern "C" {
SEXP OrvanelPriorTable(SEXP parent, SEXP makeTable);
}

#endif  // ORVANEL_RAPI_COUPLING_H
