// The sampler entries' R arguments: each layer's tables, pairs, links and
// start checked in place, the settings a chain is made with, and the packing
// of the checked pairs and starts into a chain's arena.
//
// Every check raises an R error through internalError(), so the entries run
// them all before any C++ object with a destructor exists in their frame;
// the packing makes no R call and only throws std::bad_alloc.
#ifndef ORVANEL_RAPI_SAMPLER_ARGS_H
#define ORVANEL_RAPI_SAMPLER_ARGS_H

#include <Rinternals.h>

#include "gibbs_sets.h"
#include "sampler_contract.h"

namespace orvanel {
namespace rapi_sampler {

enum class Method { red, gibbs };

// ---- checked inputs ----

struct CheckedForbidden {
  const int *child;
  const int *parent;
  Index count;
};

struct CheckedPreferred {
  const int *child;
  const int *parent;
  const double *shift;
  Index count;
};

struct LayerArgs {
  int n;
  const double *noParent;
  const double *parent;
  CheckedForbidden forbidden;
  CheckedPreferred preferred;
  orvanel::LinkMatrix links;
  const int *start;
};

// A list matrix as make_links() builds it: one row per node of its layer.
orvanel::LinkMatrix checkLinks(SEXP links, const char *arg, int nOwn, int nOther);

// Forbidden (child, parent) pairs as two integer vectors of 1-based ids,
// optionally followed by preferred pairs: two more such vectors and their
// finite score shifts (double).
CheckedForbidden checkForbidden(SEXP pairs, const char *arg, int n,
                                CheckedPreferred *preferred = nullptr);

// A layer's parent table, or null for NULL: a layer without a table, whose
// allowed parents all score 0 (the prior of the coupling's evidence; gibbs
// only).
const double *optionalTable(SEXP parent, const char *arg, int n);

LayerArgs checkLayer(SEXP noParent, SEXP parent, SEXP forbidden, SEXP start, int layer);

// Whether every (layer-1, layer-2) pair of links1 is listed once, and links2
// lists exactly the same pairs: the links the gibbs model is stated for.
// Each has one row per node, so its stride is its layer's node count.
// Scratch from R_alloc, so an error raised after it leaks nothing.
bool linksAreTransposed(const orvanel::LinkMatrix &l1, const orvanel::LinkMatrix &l2);

double checkCoupling(SEXP coupling);

Method checkMethod(SEXP method);

// A layer's parent sets as sample_networks() hands them over:
// list(max_parents (2 or 3), candidates (integer C x n, NA past a node's
// last), scores (NULL, or a list of the double matrices of sets of 2 and 3:
// choose(C, m) x n, NULL for a size whose sets all score 0), shift (NULL, or double (max_parents - 1) x n, finite),
// start (NULL, or integer n x max_parents, NA for none), required (NULL, or
// integer n: each node's required parent, 0 for none)). Read in place.
orvanel::SetTables checkSets(SEXP sets, const char *arg, int n);

// ---- building (heap work; no R calls) ----

orvanel::ForbiddenParents packForbidden(const CheckedForbidden &f, int n,
                                        const orvanel::Allocator &memory);

// Preferred pairs laid out as packForbidden() lays out forbidden ones; a pair
// given twice has its shifts added.
orvanel::PreferredParents packPreferred(const CheckedPreferred &f, int n,
                                        const orvanel::Allocator &memory);

orvanel::LayerInput layerInput(const LayerArgs &a, const orvanel::Allocator &memory);

// Set tables' start sets with no parent (NA) as 0, in the chain's arena.
const int *packedStart(const int *start, int n, int maxParents, const orvanel::Allocator &memory);

}  // namespace rapi_sampler
}  // namespace orvanel

#endif  // ORVANEL_RAPI_SAMPLER_ARGS_H
