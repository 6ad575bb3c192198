// .Call entries of the samplers (red and gibbs chains behind one handle).
#ifndef ORVANEL_RAPI_SAMPLER_H
#define ORVANEL_RAPI_SAMPLER_H

#include <Rinternals.h>

extern "C" {
SEXP OrvanelChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                     SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2, SEXP start2,
                     SEXP nObs, SEXP burnIn, SEXP firstIteration, SEXP method, SEXP coupling,
                     SEXP threads);
SEXP OrvanelGibbsChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1,
                          SEXP start1, SEXP noParent2, SEXP parent2, SEXP forbidden2,
                          SEXP links2, SEXP start2, SEXP nObs, SEXP burnIn,
                          SEXP firstIteration, SEXP method, SEXP coupling, SEXP threads,
                          SEXP prepared);
SEXP OrvanelSetChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                        SEXP sets1, SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2,
                        SEXP start2, SEXP sets2, SEXP nObs, SEXP burnIn, SEXP firstIteration,
                        SEXP coupling, SEXP threads, SEXP prepared);
SEXP OrvanelGibbsPrepare(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP noParent2,
                         SEXP parent2, SEXP forbidden2, SEXP threads);
SEXP OrvanelRandomStart(SEXP noParent, SEXP parent, SEXP forbidden, SEXP hasAllowed);
SEXP OrvanelChainRun(SEXP handle, SEXP nIter, SEXP thin, SEXP keepStates);
SEXP OrvanelChainTallies(SEXP handle, SEXP sumsLimit);
SEXP OrvanelChainSetKey(SEXP handle, SEXP key);
SEXP OrvanelChainRelease(SEXP handle);
// Threads that could not start in the native work since the last call:
// integer c(asked, started), both counting the calling thread, for the
// largest shortfall; NULL when every thread started.
SEXP OrvanelThreadShortfall();
SEXP OrvanelChainEdgeMass(SEXP handle, SEXP sums1, SEXP sums2);
SEXP OrvanelChainSetSums(SEXP handle, SEXP sums1, SEXP sums2);
}

#endif  // ORVANEL_RAPI_SAMPLER_H
