// .Call entries of the passes over a score table: the edge ranking's and the
// set-size prior's.
#ifndef ORVANEL_RAPI_RANKING_H
#define ORVANEL_RAPI_RANKING_H

#include <Rinternals.h>

extern "C" {
SEXP OrvanelRankUnvisited(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP keep);
SEXP OrvanelCountAbove(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP layer,
                       SEXP gain, SEXP pairLayer, SEXP pairChild, SEXP pairParent);
SEXP OrvanelParentLogSums(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP threads);
}

#endif  // ORVANEL_RAPI_RANKING_H
