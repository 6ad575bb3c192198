// The gibbs sampler's draw of one node: the walks that reach its parents
// weighed against its base distribution, and the exact draw from the full
// conditional (list, tier and rejection among the rest, each with its exact
// fallback). Templates on the walks and on the uniforms, internal to the
// sampler.
#ifndef ORVANEL_GIBBS_DRAW_H
#define ORVANEL_GIBBS_DRAW_H

#include "gibbs_conditionals.h"

namespace orvanel {

// The walks of a node, weighed for its draw. The m-th walk (counted from 0,
// in a fixed order) that ends at parent k adds
// b_k * exp(coupling * m) * (exp(coupling) - 1), so that the walks ending at
// k add b_k * (exp(coupling * paths) - 1) in all: what k weighs in the
// conditional beyond its base weight b_k. For a listed parent b_k is known;
// for an unlisted one the node's bound stands for it (an envelope) until its
// table entry is read. Walks are kept when few (kKeptWalks); more are walked
// again, in the same order, for each pass (the partner layer does not change
// during a sweep).

// One walk's share: the parent it ends at (0-based), its position in the
// node's list (0 unlisted, -1 forbidden) and its mass.
struct WalkMass {
  int parent;
  int position;
  int earlier;   // walks to the same parent before this one
  double mass;
  double score;  // of an unlisted parent, once read
};

struct Reach {
  WalkMass *walk;   // the walks with their masses, when at most kKeptWalks
  int kept;         // walks kept with their masses; -1 when there were more
  int *ends;        // every walk's parent, in walk order (kKeptWalks slots)
  int *keptAt;      // the places in ends of the kept walks, ascending (as many)
  int plain;        // plain walks, drawn after the kept ones: each of mass plainMass
  double plainMass;
  double scale;     // masses are in units of exp(scale)
  double baseMass;  // the base's mass in those units
  double reached;   // the walks' masses, summed in walk order
  double listed;    // the part of it on listed parents
  bool exact;       // unlisted masses from the table, not envelopes
  Index steps;      // walk steps taken to weigh them
};

namespace gibbs_internal {

// ---- one draw ----

template <typename Uniforms>
void prefetchProposal(const ParentConditionals &c, Uniforms &uniforms, int j, int ahead) {
  double u;
  if (uniforms.peek(ahead, &u)) prefetchScore(c, j, otherNodeIndex((c.n - 1.0) * u, j, c.n));
}

// A parent of the rest by an exact scan of the row.
template <typename Uniforms>
ParentDraw scanRest(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &t = c.tier[j];
  constexpr int kScanAhead = 16;
  double sum = 0.0;
  int lastInRest = -1;
  for (int k = 0; k < c.n; ++k) {
    if (k + kScanAhead < c.n) prefetchScore(c, j, k + kScanAhead);
    if (k != j) {
      const double s = scoreOf(c, j, k);
      if (inRest(t, s, k)) {
        sum += weightOf(b, s);
        lastInRest = k;
      }
    }
    c.scanCum[k] = sum;
  }
  *work += c.n;
  const double u = uniforms.uniform(0.0, sum);
  int k = static_cast<int>(std::upper_bound(c.scanCum, c.scanCum + c.n, u) - c.scanCum);
  if (k >= c.n) k = lastInRest;  // rounding at the top of the range
  if (k < 0) return {0, c.noParent[j]};  // no weight in the rest after all: cannot happen
  return {k + 1, scoreOf(c, j, k)};
}

// A parent of the rest: uniform proposals among the other nodes, each
// accepted with probability weight / restBound, so that an accepted one is
// drawn in proportion to its weight; after maxTrials misses, exactly by a
// scan. Every proposal takes two uniforms, so that the entries of those ahead
// are known.
template <typename Uniforms>
ParentDraw drawRest(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &tier = c.tier[j];
  const int trials = b.maxTrials;
  const int ahead = b.lookAhead;
  for (int t = 0; t < std::min(trials, ahead); ++t) prefetchProposal(c, uniforms, j, 2 * t);
  for (int t = 0; t < trials; ++t) {
    if (t + ahead < trials) prefetchProposal(c, uniforms, j, 2 * ahead);
    const int k = otherNodeIndex(uniforms.uniform(0.0, c.n - 1.0), j, c.n);
    const double v = uniforms.uniform(0.0, tier.restBound);
    const double s = scoreOf(c, j, k);
    *work += kScatteredWork;
    if (inRest(tier, s, k) && v < weightOf(b, s)) return {k + 1, s};
  }
  return scanRest(c, j, uniforms, work);
}

// The tier's entry that a uniform on (0, count) stands for.
inline int tierEntry(double w, int count) { return std::min(static_cast<int>(w), count - 1); }

template <typename Uniforms>
void prefetchTierProposal(const ParentConditionals &c, const int *ids, int count,
                          Uniforms &uniforms, int j, int ahead) {
  double u;
  if (uniforms.peek(ahead, &u)) prefetchScore(c, j, ids[tierEntry(count * u, count)]);
}

// A parent of the tier: uniform proposals among its parents, each accepted
// with probability weight / bound (the tier's head weighs the bound); after
// maxTrials misses, exactly by a scan of the tier.
template <typename Uniforms>
ParentDraw drawTier(const ParentConditionals &c, int j, Uniforms &uniforms, Index *work) {
  const NodeBase &b = c.node[j];
  const NodeTier &tier = c.tier[j];
  const int *ids = c.tierId + c.tierAt[j];
  const int count = tier.count;
  const int trials = tier.maxTrials;
  const int ahead = tier.lookAhead;
  for (int t = 0; t < std::min(trials, ahead); ++t)
    prefetchTierProposal(c, ids, count, uniforms, j, 2 * t);
  for (int t = 0; t < trials; ++t) {
    if (t + ahead < trials) prefetchTierProposal(c, ids, count, uniforms, j, 2 * ahead);
    const int k = ids[tierEntry(uniforms.uniform(0.0, count), count)];
    const double v = uniforms.uniform(0.0, b.bound);
    const double s = scoreOf(c, j, k);
    *work += kScatteredWork;
    if (v < weightOf(b, s)) return {k + 1, s};
  }
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    sum += weightOf(b, scoreOf(c, j, ids[i]));
    c.scanCum[i] = sum;
  }
  *work += count * kScatteredWork;
  const double u = uniforms.uniform(0.0, sum);
  const int i = tierEntry(std::upper_bound(c.scanCum, c.scanCum + count, u) - c.scanCum, count);
  return {ids[i] + 1, scoreOf(c, j, ids[i])};
}

template <typename Uniforms>
ParentDraw drawFromBase(const ParentConditionals &c, int j, Uniforms &uniforms,
                        Index *work) {
  const NodeBase &b = c.node[j];
  const double u = uniforms.uniform(0.0, b.total);
  if (u >= b.listMass) {
    const NodeTier &tier = c.tier[j];
    if (u < b.listMass + tier.mass) return drawTier(c, j, uniforms, work);
    if (b.maxTrials >= 0) return drawRest(c, j, uniforms, work);
  }
  const Index at = c.listAt[j];
  const double *cum = c.listCum + at;
  int i = static_cast<int>(std::upper_bound(cum, cum + b.listed + 1, u) - cum);
  if (i > b.listed) i = b.listed;  // rounding at the top of the range
  return {c.listId[at + i] + 1, c.listScore[at + i]};
}

// ---- the reached parents ----

// k's position in node j's list (0 when unlisted): a search with no branch
// on the data.
inline int searchList(const ParentConditionals &c, const NodeBase &b, int j, int k) {
  if (b.listed == 0) return 0;
  const int *ids = c.listId + c.listAt[j];
  const int *first = ids + 1;
  int count = b.listed;
  while (count > 1) {
    const int half = count / 2;
    first = first[half] <= k ? first + half : first;
    count -= half;
  }
  return *first == k ? static_cast<int>(first - ids) : 0;
}

// A parent's list position (0 when unlisted) made -1 when it is forbidden.
inline int unlessForbidden(const ParentConditionals &c, int j, int k, int position) {
  return position == 0 && c.forbidden.offset != nullptr && c.forbidden.forbids(j, k) ? -1
                                                                                    : position;
}

// k's position in node j's list: 0 when unlisted, -1 when forbidden.
inline int positionOf(const ParentConditionals &c, const NodeBase &b, int j, int k) {
  return unlessForbidden(c, j, k, searchList(c, b, j, k));
}

// A parent's weight in the base from its position in the list (the bound
// for an unlisted one, nothing for a forbidden one).
inline double weightAt(const double *cum, const NodeBase &b, int position) {
  return position > 0 ? cum[position] - cum[position - 1] : position == 0 ? b.bound : 0.0;
}

// The list of node j opened for look-ups of parents by id through the
// layer's marks, for nodes of many walks, where marking the list costs little
// beside them; opened without look-ups it sets no marks and searches.
class OpenList {
 public:
  OpenList(const ParentConditionals &c, int j, bool lookUps = true)
      : c_(c), j_(j), b_(c.node[j]), ids_(c.listId + c.listAt[j]),
        cum_(c.listCum + c.listAt[j]), marked_(lookUps) {
    if (marked_)
      for (int p = 1; p <= b_.listed; ++p) c_.listMark[ids_[p]] = static_cast<std::uint16_t>(p);
  }

  // Marks are cleared by hand, not by a destructor: the list is opened in
  // frames that must own nothing with one.
  void close() const {
    if (marked_)
      for (int p = 1; p <= b_.listed; ++p) c_.listMark[ids_[p]] = 0;
  }

  // k's position in the list; 0 when unlisted, -1 when forbidden.
  int position(int k) const {
    if (!marked_) return positionOf(c_, b_, j_, k);
    return unlessForbidden(c_, j_, k, c_.listMark[k]);
  }

  double weight(int position) const { return cum_[position] - cum_[position - 1]; }

 private:
  const ParentConditionals &c_;
  int j_;
  const NodeBase &b_;
  const int *ids_;
  const double *cum_;
  bool marked_;
};

// Starts a pass over a node's walks: per parent, the walks ending there so far.
inline std::uint32_t newPass(ParentConditionals &c) { return nextGeneration(c.pass, c.seen, c.n); }

// The walks ending at k before this one in the current pass, counted per
// parent of the layer.
inline int nextWalkTo(ParentConditionals &c, std::uint32_t pass, int k) {
  const std::uint64_t v = c.seen[k];
  const int m = (v >> 32) == pass ? static_cast<int>(v & 0xffffffffu) : 0;
  c.seen[k] = (static_cast<std::uint64_t>(pass) << 32) | static_cast<std::uint32_t>(m + 1);
  return m;
}

// Calls visit(WalkMass) for every walk of node j in walk order, until visit
// returns true. Unlisted parents weigh the bound, or with `exact` their
// weight from the table.
template <typename Ends, typename Visit>
void forEachWalkMass(ParentConditionals &c, int j, const Ends &ends, const OpenList &list,
                     double scale, bool exact, Visit visit) {
  const NodeBase &b = c.node[j];
  const std::uint32_t pass = newPass(c);
  bool done = false;
  ends([&](int k) {
    if (done) return;
    const int m = nextWalkTo(c, pass, k);
    const int position = list.position(k);
    WalkMass w{k, position, m, 0.0, kInfinity};
    if (position > 0) {
      w.mass = list.weight(position) * growthOf(c, m, scale);
    } else if (position == 0) {
      double weight = b.bound;
      if (exact) {
        w.score = scoreOf(c, j, k);
        weight = allowed(w.score) ? weightOf(b, w.score) : 0.0;
      }
      w.mass = weight * growthOf(c, m, scale);
    }
    done = visit(w);
  });
}


// The i-th plain walk's parent: the plain walks are the node's walks in walk
// order with the kept ones (at ascending places keptAt) left out.
inline int plainEnd(const Reach &r, int i) {
  int at = i;
  for (int e = 0; e < r.kept && r.keptAt[e] <= at; ++e) ++at;
  return r.ends[at];
}

// The plain walks kept with their masses too, after the others: the order
// they are drawn in stays the same.
inline void keepEveryWalk(Reach &r) {
  const int walks = r.kept + r.plain;
  int next = 0;  // the next kept walk's place among keptAt
  int appended = r.kept;
  for (int i = 0; i < walks; ++i) {
    if (next < r.kept && r.keptAt[next] == i) {
      ++next;
      continue;
    }
    r.walk[appended++] = WalkMass{r.ends[i], 0, 0, r.plainMass, kInfinity};
  }
  r.kept = walks;
  r.plain = 0;
}

// The masses of the kept walks, from their parents' positions and counts.
inline void weighKept(const ParentConditionals &c, int j, Reach &r) {
  const NodeBase &b = c.node[j];
  const double *cum = c.listCum + c.listAt[j];
  double reached = 0.0;
  double listed = 0.0;
  for (int i = 0; i < r.kept; ++i) {
    WalkMass &w = r.walk[i];
    w.mass = weightAt(cum, b, w.position) * growthOf(c, w.earlier, r.scale);
    reached += w.mass;
    listed += w.position > 0 ? w.mass : 0.0;
  }
  r.reached = reached;
  r.listed = listed;
}

// The walks before walk i that end at its parent k.
inline int earlierWalksTo(const int *ends, int i, int k) {
  int earlier = 0;
  for (int e = 0; e < i; ++e) earlier += ends[e] == k;
  return earlier;
}

// A node's walk end points in walk order into r.ends, while there are at most
// kKeptWalks of them, and the places of the walks to a parent already marked
// in this weighing into r.keptAt; every parent reached is marked. The number
// of walks (beyond kKeptWalks only counted) and, in *flagged, of marked walks.
template <typename Ends>
int collectFewEnds(const Ends &ends, std::uint32_t *last, std::uint32_t weighing, Reach &r,
                   int *flagged) {
  const int self = ends.self();
  int *walkEnds = r.ends;
  int *keptAt = r.keptAt;
  int count = 0;
  int marked = 0;
  const auto collect = [&](int k) {
    walkEnds[count] = k;
    keptAt[marked] = count;
    marked += last[k] == weighing ? 1 : 0;
    last[k] = weighing;
    ++count;
  };
  ends.rows([&](const int *ids, Index length) {
    if (count + length <= kKeptWalks) {
      for (Index f = 0; f < length; ++f)
        if (ids[f] != self) collect(ids[f]);
      return;
    }
    for (Index f = 0; f < length; ++f) {
      if (ids[f] == self) continue;
      if (count < kKeptWalks) collect(ids[f]); else ++count;
    }
  });
  *flagged = marked;
  return count;
}

inline int forbiddenCount(const ParentConditionals &c, int j) {
  const ForbiddenParents &f = c.forbidden;
  return f.offset == nullptr ? 0 : static_cast<int>(f.offset[j + 1] - f.offset[j]);
}

// Marks node j's listed and forbidden parents as reached in this weighing.
inline void markListedAndForbidden(const ParentConditionals &c, const NodeBase &b, int j,
                            std::uint32_t *last, std::uint32_t weighing) {
  const int *listed = c.listId + c.listAt[j] + 1;
  for (int i = 0; i < b.listed; ++i) last[listed[i]] = weighing;
  const ForbiddenParents &f = c.forbidden;
  if (f.offset == nullptr) return;
  for (Index e = f.offset[j]; e < f.offset[j + 1]; ++e) last[f.ids[e]] = weighing;
}

// With the listed and forbidden parents left unmarked: the places of the
// walks to keep, the `repeats` marked ones (r.keptAt) and those whose parent
// is listed or forbidden, in walk order into r.keptAt; how many.
inline int keepLookedUp(const ParentConditionals &c, const NodeBase &b, int j, int count,
                        int repeats, Reach &r) {
  int repeat[kKeptWalks];
  std::copy(r.keptAt, r.keptAt + repeats, repeat);
  int next = 0;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const bool again = next < repeats && repeat[next] == i;
    next += again ? 1 : 0;
    if (again || positionOf(c, b, j, r.ends[i]) != 0) r.keptAt[kept++] = i;
  }
  return kept;
}

// A node of few walks. Most walks end at an unlisted parent no earlier walk
// reached: such a plain walk weighs the bound, as every other plain walk, so
// plain walks need no more than their parent, kept in r.ends, and are found
// by arithmetic. The others, walks to listed or forbidden parents and walks
// after the first to a parent, are kept with their masses in r.walk, before
// the plain walks in the order they are drawn in.
//
// The walks are told apart while they are collected, through the thread's
// marks: the node's listed and forbidden parents are marked first, so that a
// walk is kept exactly when its parent was marked before it, and only the
// kept walks are looked at again. Where the marks would outnumber the walks
// by far, every walk's parent is looked up instead.
template <typename Ends>
bool keepFewWalks(const ParentConditionals &c, WalkMarks &marks, int j, const Ends &ends,
                  Reach &r) {
  static_assert(kKeptWalks <= kGrowthTable, "kept walks find their growth in the table");
  const NodeBase &b = c.node[j];
  const bool marksTell = b.listed + forbiddenCount(c, j) <= kMarkedParents;
  const std::uint32_t weighing = newWeighing(marks);
  std::uint32_t *last = marks.last;
  if (marksTell) markListedAndForbidden(c, b, j, last, weighing);
  int flagged = 0;
  const int count = collectFewEnds(ends, last, weighing, r, &flagged);
  if (count > kKeptWalks) return false;
  if (!marksTell) flagged = keepLookedUp(c, b, j, count, flagged, r);
  const double *cum = c.listCum + c.listAt[j];
  int most = count > 0 ? 1 : 0;
  double keptMass = 0.0;
  double listed = 0.0;
  for (int e = 0; e < flagged; ++e) {
    const int i = r.keptAt[e];
    const int k = r.ends[i];
    const int position = positionOf(c, b, j, k);
    const int earlier = earlierWalksTo(r.ends, i, k);
    most = std::max(most, earlier + 1);
    const double mass = weightAt(cum, b, position) * c.growth[earlier];
    r.walk[e] = WalkMass{k, position, earlier, mass, kInfinity};
    keptMass += mass;
    listed += position > 0 ? mass : 0.0;
  }
  r.kept = flagged;
  r.plain = count - flagged;
  r.plainMass = b.bound * c.growth[0];
  r.reached = keptMass + r.plain * r.plainMass;
  r.listed = listed;
  r.scale = 0.0;
  if (c.coupling * most > kUnscaledGrowth) {
    keepEveryWalk(r);
    r.scale = c.coupling * most;
    weighKept(c, j, r);
  }
  return true;
}

// The base's mass in the walks' units, and whether the draw is exact from the
// start: when the unlisted parents' envelopes would make a round read the
// table too often.
inline void settleReach(const ParentConditionals &c, int j, Reach &r) {
  const NodeBase &b = c.node[j];
  r.baseMass = r.scale == 0.0 ? b.total : b.total * std::exp(-r.scale);
  r.exact = r.reached - r.listed > c.envelopeShare * (r.baseMass + r.listed);
}

// Weighs node j's walks when they are few, with `marks` (those of the
// drawing thread's conditionals). False, with nothing weighed, when the node
// has more walks.
template <typename Ends>
bool weighFewReached(const ParentConditionals &c, WalkMarks &marks, int j, const Ends &ends,
                     Reach &r) {
  if (!keepFewWalks(c, marks, j, ends, r)) return false;
  settleReach(c, j, r);
  if (r.exact) keepEveryWalk(r);  // their masses then come from the table
  return true;
}

// Weighs node j's many walks: walked in order, counted per parent; with many
// walks to one parent, walked again on a scale.
template <typename Ends>
void weighManyReached(ParentConditionals &c, int j, const Ends &ends, Reach &r) {
  int most = 0;  // walks to one parent
  const OpenList list(c, j);
  r.scale = 0.0;
  for (;;) {
    double reached = 0.0;
    double listed = 0.0;
    forEachWalkMass(c, j, ends, list, r.scale, false, [&](const WalkMass &w) {
      reached += w.mass;
      listed += w.position > 0 ? w.mass : 0.0;
      most = std::max(most, w.earlier + 1);
      return false;
    });
    r.reached = reached;
    r.listed = listed;
    if (r.scale > 0.0 || !(c.coupling * most > kUnscaledGrowth)) break;
    r.scale = c.coupling * most;
  }
  r.kept = -1;
  r.plain = 0;
  list.close();
  settleReach(c, j, r);
}

// An exact draw reads the table entry of every unlisted parent reached: ask
// for them while the nodes before are drawn.
template <typename Ends>
void prefetchExactEntries(ParentConditionals &c, int j, const Ends &ends, const Reach &r) {
  if (!r.exact) return;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i)
      if (r.walk[i].position == 0) prefetchScore(c, j, r.walk[i].parent);
  } else {
    const OpenList list(c, j);
    ends([&](int k) {
      if (list.position(k) == 0) prefetchScore(c, j, k);
    });
    list.close();
  }
}

// Weighs node j's walks (see Reach) on the sweep's thread.
template <typename Ends>
void weighReached(ParentConditionals &c, int j, const Ends &ends, Reach &r) {
  if (!weighFewReached(c, c.marks, j, ends, r)) weighManyReached(c, j, ends, r);
  prefetchExactEntries(c, j, ends, r);
}

// The walk whose mass holds u, in walk order.
template <typename Ends>
bool walkAt(ParentConditionals &c, int j, const Ends &ends, const OpenList &list,
            const Reach &r, double u, WalkMass *found) {
  double cumulative = 0.0;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i) {
      cumulative += r.walk[i].mass;
      if (u < cumulative) {
        *found = r.walk[i];
        return true;
      }
    }
    if (r.plain == 0 || !(u >= cumulative)) return false;
    const double at = (u - cumulative) / r.plainMass;
    if (!(at < r.plain)) return false;  // rounding at the top of the range
    *found = WalkMass{plainEnd(r, static_cast<int>(at)), 0, 0, r.plainMass, kInfinity};
    return true;
  }
  bool hit = false;
  forEachWalkMass(c, j, ends, list, r.scale, r.exact, [&](const WalkMass &w) {
    cumulative += w.mass;
    if (u < cumulative) {
      *found = w;
      hit = true;
    }
    return hit;
  });
  return hit;
}

inline ParentDraw listedDraw(const ParentConditionals &c, int j, int position) {
  const Index at = c.listAt[j] + position;
  return {c.listId[at] + 1, c.listScore[at]};
}

// Node j's parent from its full conditional. Envelope rounds: the base and
// the walks' masses are drawn from together; a walk to an unlisted parent k
// is accepted with probability b_k / bound once its entry is read, else the
// round starts again. An accepted round is a draw from the conditional; after
// kEnvelopeRounds refused ones, or from the start when the envelopes weigh
// too much, the exact draw reads every unlisted parent's entry.
template <typename Ends, typename Uniforms>
ParentDraw drawReached(ParentConditionals &c, int j, const Ends &ends, Reach &r,
                       Uniforms &uniforms, Index *work) {
  if (!(r.reached > 0.0)) return drawFromBase(c, j, uniforms, work);
  const NodeBase &b = c.node[j];
  const OpenList list(c, j, r.kept < 0);  // kept walks carry their positions
  WalkMass w{};
  if (!r.exact) {
    for (int round = 0; round < kEnvelopeRounds; ++round) {
      const double u = uniforms.uniform(0.0, r.baseMass + r.reached);
      if (!(u < r.reached) || !walkAt(c, j, ends, list, r, u, &w)) {
        list.close();
        return drawFromBase(c, j, uniforms, work);
      }
      if (w.position > 0) {
        list.close();
        return listedDraw(c, j, w.position);
      }
      const double s = scoreOf(c, j, w.parent);
      const double v = uniforms.uniform(0.0, b.bound);
      *work += kScatteredWork;
      if (allowed(s) && v < weightOf(b, s)) {
        list.close();
        return {w.parent + 1, s};
      }
    }
    r.exact = true;
    keepEveryWalk(r);
  }
  double reached = 0.0;
  if (r.kept >= 0) {
    for (int i = 0; i < r.kept; ++i) {
      WalkMass &m = r.walk[i];
      if (m.position == 0) {
        m.score = scoreOf(c, j, m.parent);
        const double weight = allowed(m.score) ? weightOf(b, m.score) : 0.0;
        m.mass = weight * growthOf(c, m.earlier, r.scale);
        *work += kScatteredWork;
      }
      reached += m.mass;
    }
  } else {
    forEachWalkMass(c, j, ends, list, r.scale, true, [&](const WalkMass &m) {
      reached += m.mass;
      *work += kScatteredWork;
      return false;
    });
  }
  r.reached = reached;
  if (reached > 0.0) {
    const double u = uniforms.uniform(0.0, r.baseMass + reached);
    if (u < reached && walkAt(c, j, ends, list, r, u, &w)) {
      list.close();
      return w.position > 0 ? listedDraw(c, j, w.position) : ParentDraw{w.parent + 1, w.score};
    }
  }
  list.close();
  return drawFromBase(c, j, uniforms, work);
}

// Calls visit(k) for every walk of `ends`, in walk order, from its rows.
template <typename Ends, typename Visit>
void visitWalks(const Ends &ends, Visit visit) {
  const int self = ends.self();
  ends.rows([&](const int *ids, Index length) {
    for (Index f = 0; f < length; ++f)
      if (ids[f] != self) visit(ids[f]);
  });
}

// The walks of a node given as distinct parents and their path counts.
struct CountedEnds {
  const int *node;
  const int *paths;
  int count;

  template <typename Visit>
  void operator()(Visit visit) const {
    visitWalks(*this, visit);
  }

  // The walks as rows of ids (here of one id each); none ends at self().
  template <typename VisitRow>
  void rows(VisitRow visit) const {
    for (int i = 0; i < count; ++i)
      for (int m = 0; m < paths[i]; ++m) visit(node + i, Index(1));
  }
  int self() const { return -1; }
};

template <typename Uniforms>
ParentDraw drawParentWith(ParentConditionals &c, int j, const int *reached, const int *paths,
                          int count, Uniforms &uniforms, Index *work) {
  if (!(c.coupling > 0.0) || count == 0) return drawFromBase(c, j, uniforms, work);
  const CountedEnds ends{reached, paths, count};
  Reach r{};
  r.walk = c.walks;
  r.ends = c.walkEnds;
  r.keptAt = c.keptAt;
  weighReached(c, j, ends, r);
  return drawReached(c, j, ends, r, uniforms, work);
}

}  // namespace gibbs_internal
}  // namespace orvanel

#endif  // ORVANEL_GIBBS_DRAW_H
