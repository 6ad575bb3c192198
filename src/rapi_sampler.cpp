// The sampler's .Call entries for the R interface: a chain handle made from
// the R objects as they are (score tables read in place, never copied), runs
// of a given number of iterations (red drawing on R's generator, gibbs on its
// chain's counter-based one), the sparse tallies and random starts. The
// arguments' checks and packing are in rapi_sampler_args.*, the R side of the
// tallies and of the averaged conditionals in rapi_sampler_sums.*.
//
// A handle is an external pointer owning a heap object; R frees it when the
// handle is collected. Every argument is checked up front; the R functions
// have refused users' mistakes before, so a failed check is an internal
// error (internalError()) naming the argument. After the checks, nothing
// that can raise an R error runs while a C++ object with a destructor is
// alive in the frame: failures come back as status values and are raised
// once the objects are gone. A user interrupt during a run saves the
// generator first and then is raised as a real R interrupt.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // Rf_onintr, after the SEXP type it uses

#include "arena.h"
#include "red_chain.h"
#include "gibbs.h"
#include "gibbs_estimate.h"
#include "gibbs_sets.h"
#include "rapi.h"
#include "rapi_sampler.h"
#include "rapi_sampler_args.h"
#include "rapi_sampler_sums.h"
#include "tallies.h"
#include "threads.h"
#include "uniforms.h"

namespace {

using orvanel::Index;
using orvanel::rapi::internalError;
using namespace orvanel::rapi_sampler;

// ---- the handle ----

using orvanel::Arena;

struct SamplerSettings {
  Method method;
  double coupling;  // gibbs only
  int threads;
};

// One chain of either method: `chain` for red, `gibbs` for gibbs over single
// parents, `sets` for gibbs over parent sets.
struct ChainHandle {
  ChainHandle(int n1, int n2, SamplerSettings s) : settings(s), tallies(n1, n2) {}
  // The chain's threads are joined before the arena holding the chain goes.
  ~ChainHandle() {
    if (gibbs != nullptr) orvanel::endGibbsThreads(*gibbs);
    if (sets != nullptr) orvanel::endSetThreads(*sets);
    if (chain != nullptr) orvanel::endRedThreads(*chain);
  }
  ChainHandle(const ChainHandle &) = delete;
  ChainHandle &operator=(const ChainHandle &) = delete;
  SamplerSettings settings;
  Arena arena;
  orvanel::HashedTallies tallies;
  orvanel::LinkRows links1{};
  orvanel::LinkRows links2{};
  orvanel::RedChain *chain = nullptr;
  orvanel::GibbsChain *gibbs = nullptr;
  orvanel::SetChain *sets = nullptr;
  orvanel::SetTables setTables[2];  // what `sets` reads
  // Gibbs: the averaged conditionals of the tallied iterations.
  std::unique_ptr<orvanel::ConditionalSums> sums;
};

// Both layers' gibbs conditionals, prepared once for the chains of one set
// of tables: in this process and in forks of it, the chains only read them.
struct PreparedHandle {
  Arena arena;
  orvanel::ParentConditionals *layer[2] = {nullptr, nullptr};
  const double *noParent[2] = {nullptr, nullptr};
  int n[2] = {0, 0};
  const double *parent[2] = {nullptr, nullptr};
  Index forbidden[2] = {0, 0};
  Index preferred[2] = {0, 0};
};

// Whether a preparation holds the no-parent scores a chain is given: the
// same vector, or (a fresh copy made with the same required parents) the
// same values.
bool sameNoParent(const PreparedHandle &p, int l, const double *noParent, int n) {
  if (p.n[l] != n) return false;
  if (p.noParent[l] == noParent) return true;
  return std::memcmp(p.noParent[l], noParent, static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

// Whether a preparation was made on a table of the same scores: the same
// one, or (tables of whole numbers, made doubles for each call) a copy.
bool sameTable(const PreparedHandle &p, int l, const double *parent, int n) {
  if (p.parent[l] == parent) return true;
  if (p.parent[l] == nullptr || parent == nullptr) return false;
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  return std::memcmp(p.parent[l], parent, cells * sizeof(double)) == 0;
}

SEXP preparedTag() {
  static SEXP tag = Rf_install("orvanel_gibbs_prepared");
  return tag;
}

// The finalizer of a handle that owns its Owned object.
template <typename Owned>
void releaseOwned(SEXP handle) {
  delete static_cast<Owned *>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

// A set chain's view has its node count only (setLayerState() has its sets).
orvanel::LayerView stateOf(const ChainHandle &h, int layer) {
  if (h.gibbs != nullptr) return orvanel::gibbsLayerState(*h.gibbs, layer);
  if (h.sets != nullptr) return {orvanel::setLayerState(*h.sets, layer).n, nullptr, nullptr};
  return orvanel::layerState(*h.chain, layer);
}

Index iterationOf(const ChainHandle &h) {
  if (h.gibbs != nullptr) return orvanel::gibbsIteration(*h.gibbs);
  if (h.sets != nullptr) return orvanel::setIteration(*h.sets);
  return orvanel::currentIteration(*h.chain);
}

orvanel::RunStatus runHandle(ChainHandle &h, int count, orvanel::UniformStream &uniforms,
                             const orvanel::IterationRecord &record,
                             orvanel::RunControl &control, Index *stoppedAt) {
  if (h.gibbs != nullptr)
    return orvanel::runGibbs(*h.gibbs, count, h.tallies, record, control, stoppedAt);
  if (h.sets != nullptr)
    return orvanel::runSets(*h.sets, count, h.tallies, record, control, stoppedAt);
  return orvanel::runRedChain(*h.chain, count, uniforms, h.tallies, record, control, stoppedAt);
}

// Brings the tallies, and a set chain's sums, up to what the chain has drawn.
void flushHandle(ChainHandle &h) {
  if (h.gibbs != nullptr) return orvanel::flushGibbsTallies(*h.gibbs, h.tallies);
  if (h.sets != nullptr) {
    orvanel::settleSetSums(*h.sets);
    return orvanel::flushSetTallies(*h.sets, h.tallies);
  }
  orvanel::flushTallies(*h.chain, h.tallies);
}

SEXP handleTag() {
  static SEXP tag = Rf_install("orvanel_chain");
  return tag;
}

ChainHandle &handleOf(SEXP handle) {
  return *static_cast<ChainHandle *>(orvanel::rapi::handle(handle, handleTag(), "handle"));
}

ChainHandle &gibbsHandleOf(SEXP handle, const char *what) {
  ChainHandle &h = handleOf(handle);
  if ((h.gibbs == nullptr && h.sets == nullptr) || h.sums == nullptr)
    internalError("only a chain of method \"gibbs\" %s", what);
  return h;
}

// Null when memory runs out, or for gibbs when a score table holds an entry
// it cannot weigh (-Inf or NaN), which then goes to *bad and *badLayer.
ChainHandle *buildHandle(const LayerArgs &a1, const LayerArgs &a2, double nObs, Index burnIn,
                         Index firstIteration, SamplerSettings settings,
                         const PreparedHandle *prepared, orvanel::BadScore *bad,
                         int *badLayer, const orvanel::SetTables *sets = nullptr) {
  ChainHandle *h = nullptr;
  *badLayer = 0;
  // Every helper thread of the chain, red's gatherer and gibbs's sweep team
  // and preparation alike, within what this process can run.
  settings.threads = orvanel::usableThreads(settings.threads);
  try {
    h = new ChainHandle(a1.n, a2.n, settings);
    const orvanel::Allocator memory = h->arena.allocator();
    const orvanel::LayerInput in1 = layerInput(a1, memory);
    const orvanel::LayerInput in2 = layerInput(a2, memory);
    const orvanel::LinkRows links1 = orvanel::packLinkRows(a1.links, a1.n, memory);
    const orvanel::LinkRows links2 = orvanel::packLinkRows(a2.links, a2.n, memory);
    h->links1 = links1;
    h->links2 = links2;
    if (sets != nullptr) {
      const LayerArgs *args[] = {&a1, &a2};
      for (int l = 0; l < 2; ++l) {
        h->setTables[l] = sets[l];
        h->setTables[l].start = packedStart(sets[l].start, args[l]->n, sets[l].maxParents, memory);
      }
      h->sets = orvanel::newSetChain(in1, h->setTables[0], in2, h->setTables[1], links1, links2,
                                     nObs, settings.coupling, settings.threads, burnIn,
                                     firstIteration, memory, bad, badLayer,
                                     prepared != nullptr ? prepared->layer : nullptr);
      if (h->sets == nullptr) {
        delete h;
        return nullptr;
      }
      h->sums.reset(new orvanel::ConditionalSums(a1.n, a2.n));
      orvanel::setSetSums(*h->sets, h->sums.get());
    } else if (settings.method == Method::gibbs) {
      h->gibbs = orvanel::newGibbsChain(in1, in2, links1, links2, nObs, settings.coupling,
                                        settings.threads, burnIn, firstIteration, memory, bad,
                                        badLayer, prepared != nullptr ? prepared->layer : nullptr);
      if (h->gibbs == nullptr) {
        delete h;
        return nullptr;
      }
      h->sums.reset(new orvanel::ConditionalSums(a1.n, a2.n));
      orvanel::setGibbsSums(*h->gibbs, h->sums.get());
    } else {
      h->chain = orvanel::newRedChain(in1, in2, links1, links2, nObs, burnIn, firstIteration,
                                   memory);
      orvanel::setThreads(*h->chain, settings.threads);
    }
    return h;
  } catch (const std::bad_alloc &) {
    delete h;
    return nullptr;
  }
}

SEXP newChainHandle(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                    SEXP sets1, SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2,
                    SEXP start2, SEXP sets2, SEXP nObs, SEXP burnIn, SEXP firstIteration,
                    SEXP method, SEXP coupling, SEXP threads, SEXP prepared) {
  LayerArgs a1 = checkLayer(noParent1, parent1, forbidden1, start1, 1);
  LayerArgs a2 = checkLayer(noParent2, parent2, forbidden2, start2, 2);
  a1.links = checkLinks(links1, "links1", a1.n, a2.n);
  a2.links = checkLinks(links2, "links2", a2.n, a1.n);
  const double n = orvanel::rapi::wholeNumber(nObs, "n_obs", 1, INT_MAX);
  constexpr double kLargestIteration = 9007199254740992.0;  // 2^53, exact in a double
  const double b = orvanel::rapi::wholeNumber(burnIn, "burn_in", 0, kLargestIteration);
  const double f = orvanel::rapi::wholeNumber(firstIteration, "first_iteration", 0,
                                              kLargestIteration);
  SamplerSettings settings{};
  settings.method = checkMethod(method);
  const double c = checkCoupling(coupling);
  settings.coupling = c;
  settings.threads = static_cast<int>(orvanel::rapi::wholeNumber(threads, "threads", 1, 1024));
  if (settings.method != Method::gibbs && (a1.parent == nullptr || a2.parent == nullptr))
    internalError("method \"red\" needs both parent tables");
  if (settings.method == Method::gibbs && !linksAreTransposed(a1.links, a2.links))
    internalError("method \"gibbs\" needs 'links2' to be the transpose of 'links1', each "
                  "pair once");

  orvanel::SetTables sets[2];
  const bool withSets = sets1 != R_NilValue;
  if (withSets) {
    sets[0] = checkSets(sets1, "sets1", a1.n);
    sets[1] = checkSets(sets2, "sets2", a2.n);
  }

  const PreparedHandle *shared = nullptr;
  if (prepared != R_NilValue) {
    shared = static_cast<const PreparedHandle *>(
        orvanel::rapi::handle(prepared, preparedTag(), "prepared"));
    const LayerArgs *layers[] = {&a1, &a2};
    for (int l = 0; l < 2; ++l)
      if (settings.method != Method::gibbs ||
          !sameNoParent(*shared, l, layers[l]->noParent, layers[l]->n) ||
          !sameTable(*shared, l, layers[l]->parent, layers[l]->n) ||
          shared->forbidden[l] != layers[l]->forbidden.count ||
          shared->preferred[l] != layers[l]->preferred.count)
        internalError("'prepared' was made for other tables or pairs");
  }

  // The handle keeps the tables it reads, and the preparation it shares,
  // alive.
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 7));
  SET_VECTOR_ELT(keep, 0, noParent1);
  SET_VECTOR_ELT(keep, 1, parent1);
  SET_VECTOR_ELT(keep, 2, noParent2);
  SET_VECTOR_ELT(keep, 3, parent2);
  SET_VECTOR_ELT(keep, 4, prepared);
  SET_VECTOR_ELT(keep, 5, sets1);
  SET_VECTOR_ELT(keep, 6, sets2);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, handleTag(), keep));
  R_RegisterCFinalizerEx(handle, releaseOwned<ChainHandle>, TRUE);
  orvanel::BadScore bad{};
  int badLayer = 0;
  ChainHandle *h = buildHandle(a1, a2, n, static_cast<Index>(b), static_cast<Index>(f),
                               settings, shared, &bad, &badLayer, withSets ? sets : nullptr);
  if (h == nullptr && badLayer != 0)
    internalError("'parent%d'[%d, %d] is %g, neither finite nor Inf", badLayer, bad.child + 1,
                  bad.parent + 1, bad.value);
  if (h == nullptr) Rf_error("not enough memory for a chain of %d and %d nodes", a1.n, a2.n);
  R_SetExternalPtrAddr(handle, h);
  UNPROTECT(2);
  return handle;
}

// ---- a run ----

// The traces of every `thin`-th iteration: the core writes every iteration
// of a run into `full` (indexed from the run's first iteration), and each
// kept one is copied to row `row_` of `kept` with its path count and, when
// asked, the states of both layers.
class CallControl final : public orvanel::RunControl {
 public:
  CallControl(const ChainHandle &handle, Index first, int thin, const orvanel::IterationRecord &full,
              const orvanel::IterationRecord &kept, double *paths, int *states1, int *states2,
              int nRec)
      : handle_(handle), first_(first), thin_(thin), full_(full), kept_(kept), paths_(paths),
        states_{states1, states2}, nRec_(nRec) {}

  void iterationDone(Index iteration) override {
    if ((iteration + 1) % thin_ != 0) return;
    const Index i = iteration - first_;
    copyRow(full_.score1, kept_.score1, i);
    copyRow(full_.score2, kept_.score2, i);
    copyRow(full_.exp1, kept_.exp1, i);
    copyRow(full_.exp2, kept_.exp2, i);
    copyRow(full_.committed1, kept_.committed1, i);
    copyRow(full_.committed2, kept_.committed2, i);
    copyRow(full_.moves1, kept_.moves1, i);
    copyRow(full_.moves2, kept_.moves2, i);
    const orvanel::LayerView v1 = stateOf(handle_, 1);
    const orvanel::LayerView v2 = stateOf(handle_, 2);
    paths_[row_] = static_cast<double>(
        handle_.gibbs != nullptr  ? orvanel::gibbsCoupledPaths(*handle_.gibbs)
        : handle_.sets != nullptr ? orvanel::setCoupledPaths(*handle_.sets)
                                  : orvanel::coupledPaths(v1.n, {v1.parent, v1.hasParent}, {v2.parent, v2.hasParent},
                                    handle_.links1, handle_.links2));
    if (states_[0] != nullptr && handle_.sets != nullptr) {
      // A set chain's states: member s of node j in column s * n + j.
      for (int l = 0; l < 2; ++l) {
        const orvanel::SetView v = orvanel::setLayerState(*handle_.sets, l + 1);
        int *states = states_[l];
        for (int j = 0; j < v.n; ++j)
          for (int m = 0; m < v.maxParents; ++m) {
            const int member = v.members[static_cast<Index>(j) * v.maxParents + m];
            states[(static_cast<Index>(m) * v.n + j) * nRec_ + row_] =
                member != 0 ? member : NA_INTEGER;
          }
      }
    } else if (states_[0] != nullptr) {
      const orvanel::LayerView views[] = {v1, v2};
      for (int l = 0; l < 2; ++l) {
        const orvanel::LayerView &v = views[l];
        int *states = states_[l];
        for (int j = 0; j < v.n; ++j)
          states[static_cast<Index>(j) * nRec_ + row_] =
              v.hasParent[j] == 1 ? v.parent[j] : NA_INTEGER;
      }
    }
    ++row_;
  }
  bool stopRequested() override {
    interrupted_ = orvanel::rapi::userInterrupted();
    return interrupted_;
  }
  bool interrupted() const { return interrupted_; }

 private:
  template <typename T>
  void copyRow(const T *from, T *to, Index i) const {
    to[row_] = from[i];
  }

  const ChainHandle &handle_;
  Index first_;
  int thin_;
  orvanel::IterationRecord full_;
  orvanel::IterationRecord kept_;
  double *paths_;
  int *states_[2];
  int nRec_;
  int row_ = 0;
  bool interrupted_ = false;
};

enum class RunOutcome { completed, interrupted, outOfMemory };

RunOutcome runIterations(ChainHandle &h, int count, orvanel::UniformStream &uniforms,
                         const orvanel::IterationRecord &record, CallControl &control) {
  try {
    Index stoppedAt = 0;
    const orvanel::RunStatus status = runHandle(h, count, uniforms, record, control, &stoppedAt);
    return status == orvanel::RunStatus::completed ? RunOutcome::completed
                                                   : RunOutcome::interrupted;
  } catch (const std::bad_alloc &) {
    return RunOutcome::outOfMemory;
  }
}

// Iterations t in [first, first + count) with (t + 1) a multiple of thin.
int thinnedCount(Index first, int count, int thin) {
  return static_cast<int>((first + count) / thin - first / thin);
}

// A layer's state: its parents (NA for none), or for a set chain its sets as
// a nodes x max_parents matrix (ascending, NA past a node's last).
SEXP layerParents(const ChainHandle &h, int layer) {
  if (h.sets != nullptr) {
    const orvanel::SetView v = orvanel::setLayerState(*h.sets, layer);
    SEXP out = Rf_allocMatrix(INTSXP, v.n, v.maxParents);
    for (int j = 0; j < v.n; ++j)
      for (int s = 0; s < v.maxParents; ++s) {
        const int m = v.members[static_cast<Index>(j) * v.maxParents + s];
        INTEGER(out)[static_cast<Index>(s) * v.n + j] = m != 0 ? m : NA_INTEGER;
      }
    return out;
  }
  const orvanel::LayerView v = stateOf(h, layer);
  SEXP out = Rf_allocVector(INTSXP, v.n);
  for (int j = 0; j < v.n; ++j) INTEGER(out)[j] = v.hasParent[j] == 1 ? v.parent[j] : NA_INTEGER;
  return out;
}

// ---- random starts ----

void *scratchBytes(void *, std::size_t bytes) { return R_alloc(bytes, 1); }

// The parent drawn uniformly among node j's allowed ones (another node, a
// finite score, not forbidden): by rejection among all other nodes, which
// takes few tries unless most parents are forbidden, and after a few misses
// exactly by counting the allowed ones. NA when there is none.
int randomAllowedParent(const LayerArgs &a, const orvanel::ForbiddenParents &forbidden, int j) {
  if (a.n < 2) return NA_INTEGER;
  const auto allowed = [&](int k) {
    return k != j &&
           (a.parent == nullptr || std::isfinite(a.parent[static_cast<Index>(k) * a.n + j])) &&
           !forbidden.forbids(j, k);
  };
  constexpr int kTries = 64;
  for (int t = 0; t < kTries; ++t) {
    const int k = orvanel::otherNodeIndex(Rf_runif(0.0, static_cast<double>(a.n - 1)), j, a.n);
    if (allowed(k)) return k + 1;
  }
  int count = 0;
  for (int k = 0; k < a.n; ++k) count += allowed(k);
  if (count == 0) return NA_INTEGER;
  const double w = Rf_runif(0.0, static_cast<double>(count));
  int pick = static_cast<int>(w);
  if (pick >= count) pick = count - 1;
  for (int k = 0; k < a.n; ++k)
    if (allowed(k) && pick-- == 0) return k + 1;
  return NA_INTEGER;
}

}  // namespace

extern "C" {

// Start parents drawn on R's generator: for every node with an allowed
// parent (has_allowed, logical), one drawn uniformly among them; NA for the
// others.
SEXP OrvanelRandomStart(SEXP noParent, SEXP parent, SEXP forbidden, SEXP hasAllowed) {
  LayerArgs a{};
  a.noParent = orvanel::rapi::doubles(noParent, "no_parent", -1);
  a.n = static_cast<int>(XLENGTH(noParent));
  a.parent = optionalTable(parent, "parent", a.n);
  a.forbidden = checkForbidden(forbidden, "forbidden", a.n);
  if (TYPEOF(hasAllowed) != LGLSXP || XLENGTH(hasAllowed) != a.n)
    internalError("'has_allowed' must be a logical vector of length %d", a.n);
  const orvanel::Allocator scratch{scratchBytes, nullptr};
  const orvanel::ForbiddenParents pairs = packForbidden(a.forbidden, a.n, scratch);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, a.n));
  GetRNGstate();
  for (int j = 0; j < a.n; ++j)
    INTEGER(out)[j] = LOGICAL(hasAllowed)[j] == TRUE ? randomAllowedParent(a, pairs, j) : NA_INTEGER;
  PutRNGstate();
  UNPROTECT(1);
  return out;
}


// A chain at iteration first_iteration (0 for a new run). Layer arguments:
// no_parent (double, N), parent (double N x N; NULL for gibbs
// on a layer without a table, every allowed score 0), forbidden (list of two
// integer vectors: children, parents; then optionally the preferred pairs'
// children, parents and score shifts), links (integer list matrix), start
// (integer, N; NA for no parent). Iterations from burn_in on are tallied.
// method: "red" or "gibbs"; coupling (>= 0) for gibbs; threads (>= 1).
SEXP OrvanelChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                     SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2, SEXP start2,
                     SEXP nObs, SEXP burnIn, SEXP firstIteration, SEXP method, SEXP coupling,
                     SEXP threads) {
  return OrvanelGibbsChainNew(noParent1, parent1, forbidden1, links1, start1, noParent2, parent2,
                              forbidden2, links2, start2, nObs, burnIn, firstIteration, method,
                              coupling, threads, R_NilValue);
}

// As chain_new, sharing the conditionals of `prepared` (from gibbs_prepare
// on the same tables and forbidden pairs, at any coupling; NULL to prepare
// them).
SEXP OrvanelGibbsChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1,
                          SEXP start1, SEXP noParent2, SEXP parent2, SEXP forbidden2,
                          SEXP links2, SEXP start2, SEXP nObs, SEXP burnIn,
                          SEXP firstIteration, SEXP method, SEXP coupling, SEXP threads,
                          SEXP prepared) {
  return newChainHandle(noParent1, parent1, forbidden1, links1, start1, R_NilValue, noParent2,
                        parent2, forbidden2, links2, start2, R_NilValue, nObs, burnIn,
                        firstIteration, method, coupling, threads, prepared);
}

// As gibbs_chain_new, over parent sets: sets1 and sets2 are lists
// (max_parents, candidates, scores, shift, start) as checkSets() reads them.
SEXP OrvanelSetChainNew(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP links1, SEXP start1,
                        SEXP sets1, SEXP noParent2, SEXP parent2, SEXP forbidden2, SEXP links2,
                        SEXP start2, SEXP sets2, SEXP nObs, SEXP burnIn, SEXP firstIteration,
                        SEXP coupling, SEXP threads, SEXP prepared) {
  if (sets1 == R_NilValue || sets2 == R_NilValue)
    internalError("'sets1' and 'sets2' must both be given");
  SEXP method = PROTECT(Rf_mkString("gibbs"));
  SEXP out = newChainHandle(noParent1, parent1, forbidden1, links1, start1, sets1, noParent2,
                            parent2, forbidden2, links2, start2, sets2, nObs, burnIn,
                            firstIteration, method, coupling, threads, prepared);
  UNPROTECT(1);
  return out;
}

// Runs n_iter iterations, red on R's generator and gibbs on the chain's
// counter-based draws. Returns the traces of every thin-th iteration
// (counted from the chain's first), with the path count C(G1, G2) of its
// state, and with keep_states the states of both layers in those iterations
// as iterations x nodes matrices, NA for no parent.
SEXP OrvanelChainRun(SEXP handle, SEXP nIter, SEXP thin, SEXP keepStates) {
  ChainHandle &h = handleOf(handle);
  const int count = static_cast<int>(orvanel::rapi::wholeNumber(nIter, "n_iter", 0, INT_MAX));
  const int every = static_cast<int>(orvanel::rapi::wholeNumber(thin, "thin", 1, INT_MAX));
  const bool keep = orvanel::rapi::flag(keepStates, "keep_states");
  const Index first = iterationOf(h);
  const int nRec = thinnedCount(first, count, every);
  const int n1 = stateOf(h, 1).n;
  const int n2 = stateOf(h, 2).n;

  static const char *const names[] = {"score1", "score2", "exp1", "exp2", "committed1",
                                      "committed2", "moves1", "moves2", "paths", "iterations",
                                      "states1", "states2"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 12));
  // The core writes every iteration; R_alloc scratch holds them until the
  // kept ones are copied out, and goes with this call however it ends.
  orvanel::IterationRecord full;
  orvanel::IterationRecord kept;
  double **fullDoubles[] = {&full.score1, &full.score2, &full.exp1, &full.exp2};
  double **keptDoubles[] = {&kept.score1, &kept.score2, &kept.exp1, &kept.exp2};
  for (int s = 0; s < 4; ++s) {
    *fullDoubles[s] = reinterpret_cast<double *>(R_alloc(std::max(count, 1), sizeof(double)));
    SET_VECTOR_ELT(out, s, Rf_allocVector(REALSXP, nRec));
    *keptDoubles[s] = REAL(VECTOR_ELT(out, s));
  }
  int **fullInts[] = {&full.committed1, &full.committed2, &full.moves1, &full.moves2};
  int **keptInts[] = {&kept.committed1, &kept.committed2, &kept.moves1, &kept.moves2};
  for (int s = 0; s < 4; ++s) {
    *fullInts[s] = reinterpret_cast<int *>(R_alloc(std::max(count, 1), sizeof(int)));
    SET_VECTOR_ELT(out, 4 + s, Rf_allocVector(INTSXP, nRec));
    *keptInts[s] = INTEGER(VECTOR_ELT(out, 4 + s));
  }
  SEXP paths = Rf_allocVector(REALSXP, nRec);
  SET_VECTOR_ELT(out, 8, paths);
  SEXP recorded = Rf_allocVector(REALSXP, nRec);
  SET_VECTOR_ELT(out, 9, recorded);
  for (Index t = first, r = 0; r < nRec; ++t)
    if ((t + 1) % every == 0) REAL(recorded)[r++] = static_cast<double>(t + 1);
  // A set chain keeps each member of a node's set: nodes x max_parents columns.
  const int slots1 = h.sets != nullptr ? orvanel::setLayerState(*h.sets, 1).maxParents : 1;
  const int slots2 = h.sets != nullptr ? orvanel::setLayerState(*h.sets, 2).maxParents : 1;
  SEXP states1 = Rf_allocMatrix(INTSXP, keep ? nRec : 0, n1 * slots1);
  SET_VECTOR_ELT(out, 10, states1);
  SEXP states2 = Rf_allocMatrix(INTSXP, keep ? nRec : 0, n2 * slots2);
  SET_VECTOR_ELT(out, 11, states2);

  RunOutcome outcome;
  {  // the run's objects end here, before any R error or interrupt is raised
    CallControl control(h, first, every, full, kept, REAL(paths),
                        keep ? INTEGER(states1) : nullptr, keep ? INTEGER(states2) : nullptr,
                        nRec);
    // Gibbs draws from its chain's counter-based generator, red from R's.
    orvanel::UniformStream uniforms(true);
    const bool draws = count > 0 && (n1 > 0 || n2 > 0) && h.chain != nullptr;
    if (h.gibbs != nullptr) orvanel::setGibbsPathThin(*h.gibbs, every);
    if (h.sets != nullptr) orvanel::setSetPathThin(*h.sets, every);
    if (draws) uniforms.open();
    outcome = runIterations(h, count, uniforms, full, control);
    if (draws) uniforms.close();
  }
  UNPROTECT(1);
  if (outcome == RunOutcome::interrupted) Rf_onintr();
  if (outcome == RunOutcome::outOfMemory) Rf_error("not enough memory for the tallies");
  return out;
}

// The tallies so far as 1-based (child, parent, count) triplets per layer,
// and the current state of both layers (NA for no parent). A gibbs chain
// (`averaged` TRUE) also gives its averaged conditionals' sums, unless
// sumsLimit (NULL: none) is below their count of entries: tens of millions
// on large layers, which a caller that would not keep them need not copy.
SEXP OrvanelChainTallies(SEXP handle, SEXP sumsLimit) {
  ChainHandle &h = handleOf(handle);
  const double limit = sumsLimit == R_NilValue
                           ? R_PosInf
                           : orvanel::rapi::wholeNumber(sumsLimit, "sums_limit", 0, 0x1p53);
  bool outOfMemory = false;
  bool withSums = h.sums != nullptr;
  try {
    flushHandle(h);
    // The pairs held bound the entries from above: the exact count, a pass
    // over every slot, only where the bound passes the limit.
    const auto pairs = [&] {
      return static_cast<double>(h.sums->changeCount(1) + h.sums->changeCount(2));
    };
    if (withSums && pairs() > limit) {
      double entries = 0.0;
      for (int layer = 1; layer <= 2; ++layer)
        entries += sumsEntries(*h.sums, layer, h.sets != nullptr, h.settings.threads);
      withSums = entries <= limit;
    }
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  if (outOfMemory) Rf_error("not enough memory for the tallies");
  static const char *const names[] = {"tally1", "tally2", "state1", "state2", "iteration",
                                      "sums1", "sums2", "averaged"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 8));
  SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(h.sums != nullptr));
  for (int layer = 1; layer <= 2; ++layer) {
    SEXP triplets = tallyTriplets(h.tallies, layer);
    if (triplets == R_NilValue) Rf_error("not enough memory for the tallies");
    SET_VECTOR_ELT(out, layer - 1, triplets);
  }
  SET_VECTOR_ELT(out, 2, layerParents(h, 1));
  SET_VECTOR_ELT(out, 3, layerParents(h, 2));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(iterationOf(h))));
  if (withSums) {
    for (int layer = 1; layer <= 2; ++layer) {
      SEXP sums = sumsList(*h.sums, layer, stateOf(h, layer).n, h.sets != nullptr,
                           h.settings.threads);
      if (sums == R_NilValue) Rf_error("not enough memory for the tallies");
      SET_VECTOR_ELT(out, 4 + layer, sums);
    }
  }
  UNPROTECT(1);
  return out;
}

// A gibbs chain's averaged conditionals from the sums of chain_tallies
// (sums1, sums2: of that chain, or of one with its tables; both NULL: the
// chain's own sums as they stand): each layer's
// edge probabilities of at least 1e-6 as 1-based (child, parent, x)
// triplets, by child and then parent. One pass over each table, on the
// chain's threads.
SEXP OrvanelChainEdgeMass(SEXP handle, SEXP sums1, SEXP sums2) {
  ChainHandle &h = gibbsHandleOf(handle, "has averaged conditionals");
  const int n[] = {stateOf(h, 1).n, stateOf(h, 2).n};
  // Loading a copy of the chain's own sums would rebuild every hashed pair
  // (tens of millions on large layers).
  const bool own = sums1 == R_NilValue && sums2 == R_NilValue;
  CheckedSums checked[2] = {};
  if (!own) {
    checked[0] = checkSums(sums1, "sums1", n[0]);
    checked[1] = checkSums(sums2, "sums2", n[1]);
  }
  SEXP keeper = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(keeper, releaseOwned<MassWork>, TRUE);
  MassWork *work = nullptr;
  bool outOfMemory = false;
  try {
    if (own && h.sets != nullptr) orvanel::settleSetSums(*h.sets);
    work = own ? new MassWork() : new MassWork(n[0], n[1]);
    R_SetExternalPtrAddr(keeper, work);
    const orvanel::ConditionalSums &sums = own ? *h.sums : *work->sums;
    for (int l = 0; l < 2; ++l) {
      if (!own) loadSums(*work->sums, l + 1, checked[l]);
      if (h.sets != nullptr)
        orvanel::setEdgeMass(*h.sets, sums, l + 1, h.settings.threads, &work->mass[l]);
      else
        orvanel::averagedEdgeMass(orvanel::gibbsConditionals(*h.gibbs, l + 1), sums, l + 1,
                                  h.settings.threads, &work->mass[l]);
    }
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  if (outOfMemory) Rf_error("not enough memory for the edge probabilities");
  static const char *const names[] = {"mass1", "mass2"};
  SEXP out = PROTECT(orvanel::rapi::namedList(names, 2));
  for (int l = 0; l < 2; ++l) SET_VECTOR_ELT(out, l, massTriplets(work->mass[l]));
  UNPROTECT(2);
  return out;
}

// Frees a chain's native memory now (its sums above all: gigabytes on large
// layers), which R's collector cannot see and would leave until some later
// collection. The handle is then released: using it is an error, releasing
// it again does nothing.
SEXP OrvanelChainRelease(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != handleTag())
    internalError("'handle' must be a sampler handle");
  releaseOwned<ChainHandle>(handle);
  R_SetExternalPtrProtected(handle, R_NilValue);
  return R_NilValue;
}

// Gives a gibbs chain the sums it continues from (as chain_tallies returned
// them at the end of the run it continues), so that its sums end as those of
// one long run would. Both NULL: the chain keeps no sums from now on (chains
// that only trace their path counts).
SEXP OrvanelChainSetSums(SEXP handle, SEXP sums1, SEXP sums2) {
  if (sums1 == R_NilValue && sums2 == R_NilValue) {
    ChainHandle &h = handleOf(handle);
    if (h.gibbs != nullptr) orvanel::setGibbsSums(*h.gibbs, nullptr);
    if (h.sets != nullptr) orvanel::setSetSums(*h.sets, nullptr);
    h.sums.reset();
    return R_NilValue;
  }
  ChainHandle &h = gibbsHandleOf(handle, "takes averaged conditionals");
  const CheckedSums checked[] = {checkSums(sums1, "sums1", stateOf(h, 1).n),
                                 checkSums(sums2, "sums2", stateOf(h, 2).n)};
  bool outOfMemory = false;
  try {
    for (int l = 0; l < 2; ++l) loadSums(*h.sums, l + 1, checked[l]);
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  if (outOfMemory) Rf_error("not enough memory for the averaged conditionals");
  return R_NilValue;
}

// Both layers' gibbs conditionals for chains on these tables (layer
// arguments as for chain_new), prepared on `threads` threads; a handle for
// chain_new's `prepared`, at any coupling, which keeps the tables alive.
SEXP OrvanelGibbsPrepare(SEXP noParent1, SEXP parent1, SEXP forbidden1, SEXP noParent2,
                         SEXP parent2, SEXP forbidden2, SEXP threads) {
  const int nThreads = static_cast<int>(orvanel::rapi::wholeNumber(threads, "threads", 1, 1024));
  LayerArgs a[2];
  SEXP noParent[] = {noParent1, noParent2}, parent[] = {parent1, parent2};
  SEXP forbidden[] = {forbidden1, forbidden2};
  for (int l = 0; l < 2; ++l) {
    char npArg[24], psArg[24], fbArg[24];
    std::snprintf(npArg, sizeof npArg, "no_parent%d", l + 1);
    std::snprintf(psArg, sizeof psArg, "parent%d", l + 1);
    std::snprintf(fbArg, sizeof fbArg, "forbidden%d", l + 1);
    a[l].noParent = orvanel::rapi::doubles(noParent[l], npArg, -1);
    if (XLENGTH(noParent[l]) > INT_MAX - 1) internalError("'%s' has too many nodes", npArg);
    a[l].n = static_cast<int>(XLENGTH(noParent[l]));
    a[l].parent = optionalTable(parent[l], psArg, a[l].n);
    a[l].forbidden = checkForbidden(forbidden[l], fbArg, a[l].n, &a[l].preferred);
  }
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(keep, 0, noParent1);
  SET_VECTOR_ELT(keep, 1, parent1);
  SET_VECTOR_ELT(keep, 2, noParent2);
  SET_VECTOR_ELT(keep, 3, parent2);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, preparedTag(), keep));
  R_RegisterCFinalizerEx(handle, releaseOwned<PreparedHandle>, TRUE);
  orvanel::BadScore bad{-1, -1, 0.0};
  int badLayer = 0;
  bool outOfMemory = false;
  PreparedHandle *p = nullptr;
  try {
    p = new PreparedHandle();
    const orvanel::Allocator memory = p->arena.allocator();
    for (int l = 0; l < 2 && badLayer == 0; ++l) {
      orvanel::LayerInput in;
      in.n = a[l].n;
      in.noParent = a[l].noParent;
      in.parent = a[l].parent;
      in.forbidden = packForbidden(a[l].forbidden, a[l].n, memory);
      in.preferred = packPreferred(a[l].preferred, a[l].n, memory);
      p->layer[l] = orvanel::newParentConditionals(in, 0.0, nThreads,
                                                   orvanel::defaultTuning(in.n), memory, &bad);
      if (bad.child >= 0) badLayer = l + 1;
      p->noParent[l] = a[l].noParent;
      p->n[l] = a[l].n;
      p->parent[l] = a[l].parent;
      p->forbidden[l] = a[l].forbidden.count;
      p->preferred[l] = a[l].preferred.count;
    }
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  if (outOfMemory || badLayer != 0) {
    delete p;
    p = nullptr;
  }
  if (badLayer != 0)
    internalError("'parent%d'[%d, %d] is %g, neither finite nor Inf", badLayer, bad.child + 1,
                  bad.parent + 1, bad.value);
  if (outOfMemory) Rf_error("not enough memory to prepare the gibbs conditionals");
  R_SetExternalPtrAddr(handle, p);
  UNPROTECT(2);
  return handle;
}

// Gives a gibbs chain the key of its draws: four whole numbers in
// [0, 2^32), drawn from the chain's R stream when it starts and kept in the
// result, so that a continued run draws as one long run would.
SEXP OrvanelChainSetKey(SEXP handle, SEXP key) {
  ChainHandle &h = handleOf(handle);
  if (h.gibbs == nullptr && h.sets == nullptr)
    internalError("only a chain of method \"gibbs\" takes a key");
  const double *k = orvanel::rapi::doubles(key, "key", 4);
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    if (!(k[i] >= 0.0 && k[i] < 4294967296.0 && k[i] == std::floor(k[i])))
      internalError("'key'[%d] is %g: a key holds whole numbers in [0, 2^32)", i + 1, k[i]);
    words[i] = static_cast<std::uint32_t>(k[i]);
  }
  if (h.sets != nullptr)
    orvanel::setSetKey(*h.sets, words);
  else
    orvanel::setGibbsKey(*h.gibbs, words);
  return R_NilValue;
}

SEXP OrvanelThreadShortfall() {
  const orvanel::ThreadShortfall s = orvanel::takeThreadShortfall();
  if (s.started >= s.asked) return R_NilValue;
  SEXP out = Rf_allocVector(INTSXP, 2);
  INTEGER(out)[0] = s.asked;
  INTEGER(out)[1] = s.started;
  return out;
}

}  // extern "C"
