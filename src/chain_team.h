// What the gibbs chains (gibbs.h, gibbs_sets.h) share about their threads
// and draws: each keeps one team for all its runs, parked in between, and
// one counter-based stream per worker under the chain's key. A chain type
// has workerCount, workers[w].uniforms, threads and team.
#ifndef ORVANEL_CHAIN_TEAM_H
#define ORVANEL_CHAIN_TEAM_H

#include <algorithm>
#include <cstdint>
#include <new>

#include "threads.h"

namespace orvanel {

template <typename Chain>
void setChainKey(Chain &chain, const std::uint32_t *words) {
  for (int w = 0; w < chain.workerCount; ++w) chain.workers[w].uniforms.setKey(words);
}

template <typename Chain>
void setChainThreads(Chain &chain, int threads) {
  chain.threads = std::max(1, std::min(threads, chain.workerCount));
}

// The threads a run of `count` iterations sweeps on, its team started by
// the first run that can use more than one (at most `parts` threads: a
// sweep's parts). Asked again at every run: a chain made before a fork runs
// on one thread in the child.
template <typename Chain>
int chainRunThreads(Chain &chain, int count, int parts) {
  const int threads = std::min(chain.workerCount, usableThreads(chain.threads));
  const int most = std::min(chain.workerCount, parts);
  if (threads > 1 && most > 1 && count > 0 && chain.team == nullptr)
    chain.team = new (std::nothrow) ThreadTeam(most);
  return chain.team != nullptr ? std::min(threads, chain.team->size()) : 1;
}

template <typename Chain>
void endChainTeam(Chain &chain) {
  delete chain.team;
  chain.team = nullptr;
}

}  // namespace orvanel

#endif  // ORVANEL_CHAIN_TEAM_H
