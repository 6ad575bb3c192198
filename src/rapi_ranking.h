// .Call entries of the edge ranking's passes over a score table.
#ifndef ORVANEL_RAPI_RANKING_H
#define ORVANEL_RAPI_RANKING_H

#include <Rinternals.h>

extern "C" {
SEXP OrvanelRankUnvisited(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP keep);
SEXP OrvanelCountAbove(SEXP noParent, SEXP parent, SEXP skipP, SEXP skipI, SEXP layer,
                       SEXP gain, SEXP pairLayer, SEXP pairChild, SEXP pairParent);
}

#endif  // ORVANEL_RAPI_RANKING_H
