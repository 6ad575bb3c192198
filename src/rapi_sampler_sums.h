// The R side of a chain's tallies and of the gibbs chains' averaged
// conditionals: the sparse tallies and the edge probabilities as triplet
// lists, and the sums a chain keeps handed to R and taken back from it.
#ifndef ORVANEL_RAPI_SAMPLER_SUMS_H
#define ORVANEL_RAPI_SAMPLER_SUMS_H

#include <memory>

#include <Rinternals.h>

#include "core_types.h"
#include "gibbs_estimate.h"
#include "tallies.h"

namespace orvanel {
namespace rapi_sampler {

// The tallies of one layer as 1-based triplets, children in increasing order
// and each child's parents in increasing order. Null when memory runs out
// while sorting them.
SEXP tallyTriplets(const orvanel::HashedTallies &tallies, int layer);

// ---- averaged conditionals ----

// A layer's sums as R keeps them: list(iterations, share, i, j, x), the
// first two per node, the changes as 1-based (child, parent, value)
// triplets; a set chain's (`dense`) also di, dj, dx: its dense sums apart,
// so that a chain continued from them adds to each as one long run would.
// Gathered on up to `threads` threads. Null when memory runs out.
SEXP sumsList(const orvanel::ConditionalSums &sums, int layer, int n, bool dense, int threads);

// How many change entries sumsList() would give for `layer` (its i and di
// together), counted on up to `threads` threads. Throws std::bad_alloc when
// out of memory.
double sumsEntries(const orvanel::ConditionalSums &sums, int layer, bool dense, int threads);

struct CheckedTriplets {
  const int *child;
  const int *parent;
  const double *value;
  Index count;
};

struct CheckedSums {
  const double *iterations;
  const double *share;
  CheckedTriplets changes;
  CheckedTriplets dense;  // none for a single-parent chain's
};

// Sums as sumsList() gives them, for a layer of n nodes.
CheckedSums checkSums(SEXP sums, const char *arg, int n);

void loadSums(orvanel::ConditionalSums &sums, int layer, const CheckedSums &c);

// The edge probabilities of one call to chain_edge_mass, and the sums it
// loaded (none when it reads the chain's own), owned by an R handle while R
// vectors are allocated for them.
struct MassWork {
  MassWork() = default;
  MassWork(int n1, int n2) : sums(std::make_unique<orvanel::ConditionalSums>(n1, n2)) {}
  std::unique_ptr<orvanel::ConditionalSums> sums;
  orvanel::EdgeMass mass[2];
};

SEXP massTriplets(const orvanel::EdgeMass &m);

}  // namespace rapi_sampler
}  // namespace orvanel

#endif  // ORVANEL_RAPI_SAMPLER_SUMS_H
