#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Each seed is spelled in the input format of fuzz_support.h, field by field in
the order the target reads them. The seeds named after a fault are the inputs
that once showed it; they stay in the corpus so that every run of the fuzz
targets replays them first.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.out = bytearray()

    def take(self, value, lo, hi):
        assert lo <= value <= hi, (value, lo, hi)
        if hi <= lo:
            return self
        span = hi - lo + 1
        n = 1 if span <= 256 else 2 if span <= 65536 else 4
        self.out += (value - lo).to_bytes(n, "little")
        return self

    def count(self, value):
        assert 1 <= value <= 65536
        if value <= 4:
            self.out.append(value - 1)
        else:
            self.out.append(0xF0)
            self.out += (value - 1).to_bytes(2, "little")
        return self

    def small(self, value):
        """A whole number -8..8 through real() or smallReal()."""
        assert -8 <= value <= 8 and value == int(value)
        self.out.append(int(value) + 8)
        return self

    def special(self, name):
        self.out.append({"nan": 240, "inf": 241, "-inf": 242}[name])
        return self

    def raw(self, data):
        self.out += data
        return self


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(bytes(data.out))


# ---- proposals ----

def network(n_nodes, n_partners, node, links, parents, back, seed=1, source=(), tally=None):
    """links[n] and back[p]: lists of (id, run length); parents[q]: ids."""
    i = Input()
    i.take(n_nodes, 1, 8).take(n_partners, 1, 6).take(node, 0, n_nodes - 1)
    for row in links:
        i.take(len(row), 0, 5)
        for pid, rep in row:
            i.take(pid, 1, n_partners).count(rep)
    for ps in parents:
        i.take(len(ps), 0, min(3, n_partners))
        for p in ps:
            i.take(p, 1, n_partners)
    for row in back:
        i.take(len(row), 0, 5)
        for tid, rep in row:
            i.take(tid, 1, n_nodes).count(rep)
    i.take(seed, 0, 65535)
    i.take(len(source), 0, 3)
    for tid, freq in source:
        i.take(tid, 1, 20).count(freq)
    n, states = tally if tally else (0, [])
    i.take(n, 0, 6)
    for flag, parent, lst, counts in states:
        i.take(flag, 0, 2).take(parent, 1, n).take(len(lst), 0, 3)
        for e in lst:
            i.take(e, 1, n)
        for c in counts:
            i.take(c, 0, 3)
    return i


# A node linked 1000 times to a partner whose parent lists own node 1 2200
# times: multiplicity weight 1000^2 * 2200 = 2.2e9 overflowed an int and
# GrpPtnclPdrsIdsALEAwLinks returned {0, 0, 0, 1}.
write("proposals", "fault-alea-wlinks-weight-2.2e9",
      network(1, 1, 0, [[(1, 1000)]], [[1]], [[(1, 2200)]]))
# 46341^2 walks to one id: the int path count of GrpPtnclPdrsIdsALEAw and the
# int total of its weighted draw overflowed.
write("proposals", "fault-alea-w-46341-squared-walks",
      network(2, 1, 0, [[(1, 46341)], []], [[1]], [[(1, 46341), (2, 3)]]))
# 2^32 walks to id 1 wrapped an int count to 0 (the id dropped out of the
# candidates of ALEA and GenPtnclPdrsIds); the most-frequent proposals listed
# one int per walk, a 16 GB request that failed and left zeros.
write("proposals", "fault-two-to-the-32-walks",
      network(2, 1, 0, [[(1, 65536)], []], [[1]], [[(1, 65536), (2, 1)]], seed=7))
# Path counts past INT_MAX next to small ones: the extended triple saturates.
write("proposals", "fault-most-frequent-saturated-counts",
      network(3, 2, 0, [[(1, 65536), (2, 1)], [], []], [[1], [2]],
              [[(1, 65536), (3, 32768), (2, 32768)], [(2, 1)]], seed=3))
write("proposals", "shared-parent-example",
      network(2, 4, 0, [[(1, 1), (2, 1)], []], [[3], [3, 4], [], []],
              [[], [], [(1, 1)], [(1, 1), (2, 1)]], seed=11,
              source=[(4, 6), (7, 1), (2, 1)],
              tally=(3, [(1, 2, [1, 2], [0, 1, 0]), (2, 1, [], [3, 0, 0]),
                         (0, 3, [3, 3, 1], [0, 0, 2])])))
write("proposals", "interleaved-repeats",
      network(4, 3, 1, [[(2, 2)], [(1, 3), (2, 1), (1, 2), (3, 4)], [], [(3, 1)]],
              [[2, 3], [1], [1, 2, 3]],
              [[(1, 2), (4, 1), (1, 1)], [(2, 4), (2, 1), (3, 2)], [(4, 300), (1, 1)]],
              seed=5, source=[(5, 1), (9, 2)]))

# ---- sampling ----

def sampling(seed, pool, draw, weights, scans, fractional=False):
    i = Input().take(seed, 0, 65535).take(1 if fractional else 0, 0, 1)
    i.take(pool, 0, 40).take(draw, 0, pool)
    for w in weights:
        if fractional:
            i.small(w)
        else:
            i.take(w, 0, 6)
    i.take(len(scans), 0, 12)
    for v, keep in scans:
        if isinstance(v, str):
            i.special(v)
        else:
            i.small(v)
        i.take(1 if keep else 0, 0, 1)
    for k in range(len(scans)):
        i.take([0, -3, 3, 1, -1, 2, 0, -2][k % 8], -3, 3)
    return i


write("sampling", "permutation", sampling(1, 5, 5, [1, 1, 1, 1, 1], [(2, True), ("nan", True), (1, True)]))
# Weights that run out before the draws do: the later draws are on (0, 0).
write("sampling", "weights-run-out", sampling(522, 5, 4, [4, 0, 0, 0, 0], [(-8, False), (-7, False)]))
write("sampling", "zero-and-five", sampling(9, 3, 1, [0, 5, 0], [(5, True), (7, True), (7, True)]))
write("sampling", "halves", sampling(3, 4, 3, [1, 2, 3, 4], [("inf", True), ("-inf", True)], fractional=True))

# ---- scores ----

def scores(rows, n_obs, par_obs, resp_obs, par_ids, resp_row, cand, bic=None):
    n_vars, n_cols = len(rows), len(rows[0])
    i = Input().take(n_vars, 1, 5).take(n_cols, 1, 10)
    for r in rows:
        for v in r:
            if isinstance(v, str):
                i.special(v)
            else:
                i.small(v)
    i.take(n_obs, 1, n_cols)
    for a, b in zip(par_obs, resp_obs):
        i.take(a, 1, n_cols).take(b, 1, n_cols)
    i.take(len(par_ids), 0, 4)
    for p in par_ids:
        i.take(p, 1, n_vars)
    i.take(resp_row, 0, n_vars - 1)
    for c in cand:
        i.take(c, 1, n_vars)
    n_row, n_node, lag, values = bic if bic else (2, 1, 0, [0, 0])
    i.take(n_row, 2, 10).take(n_node, 1, 5).take(lag, 0, 1).take(0, 0, 1)
    for v in values:
        i.small(v)
    return i


four = [[1, 2, 3, 4, 5, 6], [2, 1, 4, 3, 6, 5], [1, 0, 0, 1, 1, 0], [3, 2, 6, 5, 8, 7]]
obs = [1, 2, 3, 4, 5, 6]
write("scores", "all-subsets", scores(four, 6, obs, obs, [1, 2], 3, [1, 2, 3],
                                      bic=(6, 3, 1, [1, 2, 3, 4, 5, 6, 2, 1, 4, 3, 6, 5, 1, 0, 0, 1, 1, 0])))
# A NaN in candidate c2 spoils only the models that read it.
nan_c2 = [r[:] for r in four]
nan_c2[2][4] = "nan"
write("scores", "nan-in-one-candidate", scores(nan_c2, 6, obs, obs, [3], 3, [1, 2, 3]))
write("scores", "shifted-pairing", scores([[1, 2, 3, 4], [1, 3, 2, 5]], 3, [1, 2, 3], [2, 3, 4], [1], 1, [1, 1, 2],
                                          bic=(5, 2, 0, [1, 2, 3, 4, 5, 5, 3, 4, 1, 2])))
write("scores", "constant-column", scores([[1, 1, 1], [1, 2, 3]], 3, [1, 2, 3], [1, 2, 3], [1], 1, [1, 2, 1],
                                          bic=(4, 2, 0, [2, 2, 2, 2, 1, 2, 3, 5])))

# ---- matrix ----

def matrix(n, n_row, n_col, values, cols):
    i = Input().take(n, 1, 6).take(n_row, 0, 5).take(n_col, 0, 5).take(0, 0, 1)
    for v in values:
        i.small(v)
    if n_col > 0:
        i.take(len(cols), 0, 6)
        for c in cols:
            i.take(c, 0, n_col - 1)
    return i


write("matrix", "three-by-three",
      matrix(3, 2, 3, [4, 2, -1, 2, 5, 3, -1, 3, 6,  2, 1, 1, 4, -6, 0, -2, 7, 2,  0, 6, 3,
                       1, 2, 3, 4, 5, 6,  5, 7, 0, 2, 8, 1], [2, 0, 2]))
write("matrix", "singular", matrix(2, 1, 2, [1, 2, 2, 4,  1, 2, 2, 4,  1, 1,  1, 2,  3, 4], [1]))
write("matrix", "empty-rows", matrix(1, 0, 3, [7, 0, 2], []))

# ---- red ----

def red(mode, n1, n2, links1, links2, parents1, parents2, scores2, scores1, n_obs, n_iter, burn_in,
        seed, extra=()):
    """links: (spare rows, cols, rows of ids); scores: list of small ints or 'inf'/'nan'
    for the no-parent scores then the parent table, column-major."""
    i = Input().take(mode, 0, 9).take(n1, 0, 5).take(n2, 0, 5)
    for (spare, cols, rows), n_other in ((links1, n2), (links2, n1)):
        i.take(spare, 0, 2).take(cols - 1, 0, 4)
        for r in rows:
            if n_other > 0:
                i.take(len(r), 0, cols - 1)
            for x in r:
                i.take(x, 1, n_other)
    for p, n in [(x, n1) for x in parents1] + [(x, n2) for x in parents2]:
        i.take(p, 1, n)
    for s in scores2 + scores1:
        if s == "inf":
            i.take(0, 0, 9)
        elif s == "nan":
            i.take(1, 0, 9)
        else:
            i.take(2, 0, 9).small(s)
    i.take(n_obs, 1, 50).take(n_iter, -1, 40).take(burn_in, -2, 42).take(seed, 0, 65535)
    for value, lo, hi in extra:
        i.take(value, lo, hi)
    return i


both = (1, 3, [[1, 2], [2, 1]])
sc = [4, 4, "inf", 3, 2, "inf"]
write("red", "two-by-two", red(0, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 25, 5, 1))
write("red", "no-iteration", red(1, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 0, 0, 2))
write("red", "empty-layer-2", red(2, 3, 0, (0, 1, [[], [], []]), (1, 2, []), [2, 3, 1], [],
                                  [], [1, 2, 3, "inf", 1, 2, 0, "inf", 3, 2, 1, "inf"], 5, 12, -2, 3))
write("red", "nan-scores", red(3, 2, 2, both, both, [1, 1], [2, 2], [4, "nan", "inf", 3, "nan", "inf"],
                               [4, 4, 1, 3, 2, 1], 7, 30, 29, 4))
# nIter passed as a double was once read as the bits of a double (0
# iterations): now R refuses it (argument 21).
write("red", "fault-niter-as-double", red(7, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 25, 5, 1,
                                          extra=[(20, 0, 31)]))
# An integer score table (argument 32) gave NaN traces; now refused.
write("red", "fault-integer-scores", red(7, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 25, 5, 1,
                                         extra=[(31, 0, 31)]))
# A too-short tally (parentFreq1, argument 24) was written past its end; the
# bounds check reports it.
write("red", "fault-short-tally", red(8, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 25, 5, 1,
                                      extra=[(1, 0, 5), (3, 1, 4)]))
write("red", "short-trace", red(8, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 25, 5, 1,
                                extra=[(5, 0, 5), (4, 1, 4)]))
write("red", "bad-parent", red(9, 2, 2, both, both, [2, 1], [2, 1], sc, sc, 10, 5, 0, 1,
                               extra=[(0, 0, 4), (1, 0, 1)]))

# .Call entries: every argument from the pool of valid objects (pool indices
# per entry), and the faults found on hostile arguments.
ENTRIES = ["score_tables", "response_spread", "scan_scores", "table_fingerprint", "chain_new",
           "random_start", "chain_run", "chain_tallies", "rank_unvisited", "count_above"]


def calls(entry, args):
    i = Input().take(ENTRIES.index(entry), 0, 9)
    for a in args:
        if isinstance(a, int):
            i.take(1, 0, 1).take(a, 0, 11)
        else:  # (kind, length, element indices)
            kind, n, elems = a
            i.take(0, 0, 1).take(kind, 0, 9).take(n, 0, 6)
            for e in elems:
                i.take(e, 0, 9)
    return i


write("calls", "chain-run", calls("chain_run", [5, 8, 8]))
write("calls", "chain-tallies", calls("chain_tallies", [5, 7]))
write("calls", "scores", calls("score_tables", [9, 8, (7, 4, [3, 3, 3, 3]), 8]))
write("calls", "chain-new", calls("chain_new", [0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 7, 7, 7, 6, 7, 8]))
# skip_p pointing past skip_i was read before it was checked.
write("calls", "fault-skip-past-end", calls("rank_unvisited",
                                            [0, 1, (3, 5, [0, 9, 9, 9, 9]), 10, 8]))
# A one-node layer's random start read parent[-1].
write("calls", "fault-one-node-start", calls("random_start",
                                             [(1, 1, [0]), (4, 1, [1, 6]), 2, (8, 1, [0, 1])]))
