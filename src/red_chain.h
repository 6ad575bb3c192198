// The red sampler core, shared by the .C entry Red and the R interface's .Call
// entries: one Markov chain over two coupled single-parent networks.
//
// Each iteration sweeps layer 2, then layer 1. In a sweep every node draws a
// candidate parent by path count through the partner layer (a node whose
// walks lead nowhere draws one of the layer's other nodes uniformly), takes
// the better of no parent and the candidate, and may revert by a logistic
// test on the score difference; the layer then takes all proposals or none by
// the same test on its summed scores.
//
// The core owns no memory: every array comes from the caller's allocator (R's
// scratch for Red, a heap arena for the R interface). A run's frames own
// objects with destructors (the gathering ring and its worker thread), so
// nothing in them may raise an R error: draws come from a UniformStream,
// which calls only the generator mid-run, interrupts are looked for through
// RunControl (R_ToplevelExec in the callers), and every failure comes back
// as a status or an exception that the caller turns into an R error once the
// run's objects are gone.
// Random numbers come through a UniformStream; tallies go to a TallySink.
#ifndef ORVANEL_RED_CHAIN_H
#define ORVANEL_RED_CHAIN_H

#include "sampler_contract.h"

namespace orvanel {

struct RedChain;

// Builds a chain at iteration `firstIteration` (0 for a new run; a chain
// continued from an earlier run goes on counting from where that ended) from
// validated inputs: every id in range, every start parent a node of its
// layer, nObs >= 1. Start parents are scored from the tables as they stand (a
// node may start at itself). Iterations from `burnIn` on are tallied.
RedChain *newRedChain(const LayerInput &layer1, const LayerInput &layer2, LinkRows links1,
                     LinkRows links2, double nObs, Index burnIn, Index firstIteration,
                     const Allocator &memory);

// Threads for a run: with two or more, a second thread gathers the walks
// ahead of the sweep. Results do not depend on it. The first such run starts
// the thread, which sleeps between runs until endRedThreads().
void setThreads(RedChain &chain, int threads);

// Joins the chain's gathering thread, if it has one. Call it before the
// chain's memory goes; a later run starts it again.
void endRedThreads(RedChain &chain);

// Runs `count` iterations from the chain's current iteration. Tallies of
// iterations from burn-in on reach `sink` when a node's parent changes and at
// flushTallies. `stoppedAt` receives the iteration in which a stop happened.
RunStatus runRedChain(RedChain &chain, int count, UniformStream &uniforms, TallySink &sink,
                   const IterationRecord &record, RunControl &control, Index *stoppedAt);

// Hands every open run of unchanged parents to the sink, up to the chain's
// current iteration, and starts the runs afresh there.
void flushTallies(RedChain &chain, TallySink &sink);

LayerView layerState(const RedChain &chain, int layer);
Index currentIteration(const RedChain &chain);

}  // namespace orvanel

#endif  // ORVANEL_RED_CHAIN_H
