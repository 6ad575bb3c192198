// The score-table engine: centring and scaling of a layer's data, the blocked
// cross-product kernel that turns them into single-parent scores, the table
// fingerprint and the one-pass table scan. No R API here; work runs on a
// team of the package's threads and stops between chunks when the caller's
// callback asks.
//
// With an intercept and one regressor, RSS = Syy - Sxy^2 / Sxx over centred
// columns, so a whole table is one product of the centred responses with the
// centred parents: nNode x nNode x nObs multiply-adds, the same arithmetic as
// a matrix product. The kernel computes a 4 x 6 tile of Sxy (4 responses, 6
// parents) in twelve two-lane registers, so each response row loaded serves
// six parents; parents come in blocks of up to 192 and responses in tiles of
// up to 256 (tile in L2, parent panel in L1), so the responses stream from
// memory once per block instead of once per parent. Every Sxy is one accumulator summed
// in ascending observation order, and ragged edges are padded with zeros so
// that every entry goes through the same kernel: entries do not depend on the
// blocking or on which thread computes them.
#include "score_tables.h"
#include "core_types.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define ORVANEL_HAVE_POSIX 1
#endif

namespace orvanel {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kLn2 = 0.693147180559945309417232121458176568;

// A fit with RSS at most this share of Syy is exact up to rounding: the
// rounding of the centred data alone leaves residuals of that size.
constexpr double kExactFitShare = 16 * kEpsilon;

// A column whose centred sum of squares is at most this share of its raw sum
// of squares varies by a few units in the last place only.
constexpr double kRoundingSpreadShare = (16 * kEpsilon) * (16 * kEpsilon);

// When RSS from Syy - Sxy^2 / Sxx falls below this share of Syy, the
// subtraction has cancelled about four digits; the residuals are then summed
// directly, which is exact to rounding.
constexpr double kCancellationShare = 1e-4;

// Work per thread between two looks at the stop callback, some tens of
// milliseconds: multiply-adds of the kernel, entries read by the passes over
// a finished table.
constexpr double kWorkPerPoll = 3e8;
constexpr double kEntriesPerPoll = 3e7;

// Kernel geometry: responses per panel (two lanes of two), parents per panel,
// and the most parents per block and response panels per tile. Smaller
// blocks keep a block within kBlockWork multiply-adds (a tenth of a second
// or so, the longest wait for a stop) and smaller tiles keep a tile of
// responses within kTileBytes (in L2) when there are many observations.
constexpr int kPanelResponses = 4;
constexpr int kPanelParents = 6;
constexpr int kMaxBlockParents = 32 * kPanelParents;
constexpr int kMaxTilePanels = 64;
constexpr double kBlockWork = 6e8;
constexpr double kTileBytes = 320 * 1024;

struct Geometry {
  int blockParents;
  int tilePanels;
};

Geometry geometryFor(int nNode, int nObs) {
  const double panelWork = static_cast<double>(kPanelParents) * nNode * nObs;
  const int blockPanels =
      static_cast<int>(std::clamp(kBlockWork / panelWork, 1.0, double(kMaxBlockParents / kPanelParents)));
  const double tileBytes = static_cast<double>(nObs) * kPanelResponses * sizeof(double);
  const int tilePanels = static_cast<int>(std::clamp(kTileBytes / tileBytes, 1.0, double(kMaxTilePanels)));
  return Geometry{blockPanels * kPanelParents, tilePanels};
}

#if defined(__GNUC__) || defined(__clang__)
using Pair = double __attribute__((vector_size(16)));
inline Pair splat(double v) { return Pair{v, v}; }
inline double lane(const Pair &p, int h) { return p[h]; }
inline void setLane(Pair &p, int h, double v) { p[h] = v; }
#else
struct Pair {
  double lane[2];
};
inline Pair operator*(Pair a, Pair b) { return Pair{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}}; }
inline Pair &operator+=(Pair &a, Pair b) {
  a.lane[0] += b.lane[0];
  a.lane[1] += b.lane[1];
  return a;
}
inline Pair splat(double v) { return Pair{{v, v}}; }
inline double lane(const Pair &p, int h) { return p.lane[h]; }
inline void setLane(Pair &p, int h, double v) { p.lane[h] = v; }
#endif

// ---- threads ----

// Runs body(begin, end) over [0, nItems) in chunks of itemsPerChunk, asking
// `stop` between chunks; body holds the parallel region, so every worker has
// finished its share when `stop` is asked.
template <typename Body>
TableStatus inChunks(std::size_t nItems, std::size_t itemsPerChunk, StopRequested stop, Body &&body) {
  itemsPerChunk = std::max<std::size_t>(1, itemsPerChunk);
  for (std::size_t begin = 0; begin < nItems; begin += itemsPerChunk) {
    const std::size_t end = std::min(nItems, begin + itemsPerChunk);
    body(begin, end);
    if (end < nItems && stop != nullptr && stop()) return TableStatus::interrupted;
  }
  return TableStatus::ok;
}

// ---- hashing ----

constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kMul2 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kMul3 = 0x94D049BB133111EBULL;

inline std::uint64_t rotateLeft(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t avalanche(std::uint64_t x) {
  x ^= x >> 30;
  x *= kMul2;
  x ^= x >> 27;
  x *= kMul3;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t bitsOf(double v) {
  std::uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

// Hash of one column, fed its entries in ascending row order. Four lanes
// (row mod 4) keep the multiply chains independent.
class ColumnHash {
 public:
  void feed(std::size_t row, double v) {
    std::uint64_t &l = lane_[row & 3];
    l = rotateLeft(l + bitsOf(v) * kMul2, 31) * kMul1;
  }
  std::uint64_t value(std::size_t nRows) const {
    std::uint64_t h = avalanche(nRows + kMul3);
    for (std::uint64_t l : lane_) h = avalanche(h ^ l) * kMul1;
    return h;
  }

 private:
  std::uint64_t lane_[4] = {kMul1, kMul2, kMul3, kMul1 ^ kMul2};
};

std::uint64_t hashColumn(const double *column, std::size_t nRows) {
  ColumnHash h;
  for (std::size_t j = 0; j < nRows; ++j) h.feed(j, column[j]);
  return h.value(nRows);
}

std::uint64_t combineColumnHashes(const std::vector<std::uint64_t> &columns) {
  std::uint64_t h = avalanche(columns.size() ^ kMul2);
  for (std::uint64_t c : columns) h = avalanche(h ^ c) + kMul1;
  return h;
}

// ---- column preparation ----

// Mean by two passes (the second corrects the rounding of the first).
double accurateMean(const double *x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / n;
  double correction = 0.0;
  for (int i = 0; i < n; ++i) correction += x[i] - mean;
  return mean + correction / n;
}

bool allEqual(const double *x, int n) {
  for (int i = 1; i < n; ++i)
    if (x[i] != x[0]) return false;
  return true;
}

// The power of two that brings the column's largest magnitude into [1, 2):
// scaling by it is exact, and afterwards no square or cross product of
// centred values can overflow or underflow to zero.
int scaleExponent(const double *x, int n) {
  double largest = 0.0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
  if (largest == 0.0) return 0;
  int exponent;
  std::frexp(largest, &exponent);
  return 1 - exponent;
}

// Scaled, centred copy of x into out; returns the centred sum of squares and
// sets *rawSquares to the scaled values' sum of squares.
double centreScaled(const double *x, int n, int exponent, double *out, double *rawSquares) {
  double raw = 0.0;
  for (int i = 0; i < n; ++i) {
    out[i] = std::ldexp(x[i], exponent);
    raw += out[i] * out[i];
  }
  const double mean = accurateMean(out, n);
  double centred = 0.0;
  for (int i = 0; i < n; ++i) {
    out[i] -= mean;
    centred += out[i] * out[i];
  }
  *rawSquares = raw;
  return centred;
}

ColumnSpread spreadOf(const double *x, int n, double *scratch) {
  if (allEqual(x, n)) return ColumnSpread::constant;
  double raw;
  const double centred = centreScaled(x, n, scaleExponent(x, n), scratch, &raw);
  return centred <= kRoundingSpreadShare * raw ? ColumnSpread::constantUpToRounding
                                               : ColumnSpread::varies;
}

// ---- fixed columns ----

inline double sumOfSquares(const double *x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * x[i];
  return s;
}

inline double crossProduct(const double *x, const double *y, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

// An orthonormal basis of the centred covariates, so that regressing a
// centred column on intercept and covariates is subtracting its projection.
// Gram-Schmidt twice over keeps the basis orthogonal to rounding even when
// covariates are strongly correlated (the caller refuses collinear ones).
struct CovariateBasis {
  int nObs = 0;
  int nColumns = 0;
  std::vector<double> u;  // column c at u[c * nObs]

  CovariateBasis(const FixedColumns &fixed, int nObservations) : nObs(nObservations) {
    std::vector<double> column(nObs);
    for (int c = 0; c < fixed.nCovariates; ++c) {
      const double *x = fixed.covariates + static_cast<std::size_t>(c) * nObs;
      double raw;
      centreScaled(x, nObs, scaleExponent(x, nObs), column.data(), &raw);
      for (int pass = 0; pass < 2; ++pass) project(column.data());
      const double norm = std::sqrt(sumOfSquares(column.data(), nObs));
      if (!(norm > 0.0)) continue;
      for (double &v : column) v /= norm;
      u.insert(u.end(), column.begin(), column.end());
      ++nColumns;
    }
  }

  // x minus its projection on the basis.
  void project(double *x) const {
    for (int c = 0; c < nColumns; ++c) {
      const double *b = &u[static_cast<std::size_t>(c) * nObs];
      const double coefficient = crossProduct(b, x, nObs);
      for (int i = 0; i < nObs; ++i) x[i] -= coefficient * b[i];
    }
  }
};

// The layer's data as the kernel reads them. Responses and parents are
// centred and, with covariates, residualised on them; with the own lag the
// parents are also kept in the responses' panel layout for their Gram matrix.
struct CentredLayer {
  int nObs;
  int nNode;
  int nPanels;                  // response panels, ceil(nNode / 4)
  bool ownLag;
  std::vector<Pair> responses;  // panel p, row i: Pairs [(p * nObs + i) * 2 + h]
  std::vector<double> parents;  // node-major, element k * nObs + i
  std::vector<Pair> parentPanels;  // with ownLag: the parents laid out as `responses`
  // Residual sum of squares of the response on the fixed columns, and the
  // least RSS that is not an exact fit (a share of its centred sum).
  std::vector<double> syy;
  std::vector<double> exactFitFloor;
  std::vector<double> sxx;
  std::vector<double> invSxx;
  std::vector<char> constantParent;
  // With ownLag: the response's cross product with its own parent rows.
  std::vector<double> syl;
  std::vector<char> collinearOwnLag;
  // n log(RSS / n) + c log n - n log(s^2) = n log(RSS') + offset, where RSS'
  // is the RSS of the response scaled by s.
  std::vector<double> offsetNoParent;
  std::vector<double> offsetParent;

  CentredLayer(int nObservations, int nNodes, bool withOwnLag)
      : nObs(nObservations),
        nNode(nNodes),
        nPanels((nNodes + kPanelResponses - 1) / kPanelResponses),
        ownLag(withOwnLag),
        responses(static_cast<std::size_t>(nPanels) * nObs * 2),
        parents(static_cast<std::size_t>(nObs) * nNodes),
        parentPanels(withOwnLag ? static_cast<std::size_t>(nPanels) * nObs * 2 : 0),
        syy(nNodes),
        exactFitFloor(nNodes),
        sxx(nNodes),
        invSxx(nNodes),
        constantParent(nNodes),
        syl(withOwnLag ? nNodes : 0),
        collinearOwnLag(withOwnLag ? nNodes : 0),
        offsetNoParent(nNodes),
        offsetParent(nNodes) {}

  double response(int j, int i) const {
    const std::size_t at = (static_cast<std::size_t>(j / kPanelResponses) * nObs + i) * 2 +
                           (j % kPanelResponses) / 2;
    return lane(responses[at], j % 2);
  }
  const double *parent(int k) const { return &parents[static_cast<std::size_t>(k) * nObs]; }
};

void setPanelLane(std::vector<Pair> &panels, int nObs, int v, const double *x) {
  const int panel = v / kPanelResponses;
  const int slot = v % kPanelResponses;
  for (int i = 0; i < nObs; ++i)
    setLane(panels[(static_cast<std::size_t>(panel) * nObs + i) * 2 + slot / 2], slot % 2, x[i]);
}

// The residual sum of squares of y on x by summing the residuals, for when
// syy - sxy^2 / sxx has cancelled.
double residualsOnOne(const double *y, const double *x, int n, double slope) {
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    const double e = y[i] - slope * x[i];
    rss += e * e;
  }
  return rss;
}

// Node v's own parent rows join its fixed columns: the response's residual
// sum of squares on them, and whether they are usable at all.
void addOwnLag(int v, const double *response, CentredLayer &layer) {
  const double *own = layer.parent(v);
  layer.collinearOwnLag[v] = layer.constantParent[v];
  if (layer.constantParent[v]) return;
  const double syl = crossProduct(response, own, layer.nObs);
  const double slope = syl / layer.sxx[v];
  double rss = layer.syy[v] - slope * syl;
  if (!(rss >= kCancellationShare * layer.syy[v])) rss = residualsOnOne(response, own, layer.nObs, slope);
  layer.syl[v] = syl;
  layer.syy[v] = rss;
}

// Fills node v's entries of `layer`; `scratch` holds nObs doubles.
void centreNodeRows(const PairedRows &rows, const FixedColumns &fixed, const CovariateBasis &basis, int v,
                    CentredLayer &layer, double *scratch) {
  const int nObs = layer.nObs;
  const double *response = rows.responses + static_cast<std::size_t>(v) * rows.stride;
  const double *parentRows = rows.parents + static_cast<std::size_t>(v) * rows.stride;
  // Response and parent rows are scaled each by their own largest value: a
  // huge value in a row that only one of them reads must not push the
  // other's values down to where their squares vanish.
  const int exponent = scaleExponent(response, nObs);
  double raw;

  layer.syy[v] = centreScaled(response, nObs, exponent, scratch, &raw);
  layer.exactFitFloor[v] = kExactFitShare * layer.syy[v];
  if (basis.nColumns > 0) {
    basis.project(scratch);
    layer.syy[v] = sumOfSquares(scratch, nObs);
  }
  setPanelLane(layer.responses, nObs, v, scratch);

  double *centred = &layer.parents[static_cast<std::size_t>(v) * nObs];
  double sxx = centreScaled(parentRows, nObs, scaleExponent(parentRows, nObs), centred, &raw);
  layer.constantParent[v] = allEqual(parentRows, nObs) || sxx <= kRoundingSpreadShare * raw;
  if (basis.nColumns > 0) {
    basis.project(centred);
    const double residual = sumOfSquares(centred, nObs);
    // Fitted by the covariates up to rounding: as good as constant.
    if (residual <= kExactFitShare * sxx) layer.constantParent[v] = 1;
    sxx = residual;
  }
  layer.sxx[v] = sxx;
  layer.invSxx[v] = 1.0 / sxx;
  if (layer.ownLag) {
    setPanelLane(layer.parentPanels, nObs, v, centred);
    addOwnLag(v, scratch, layer);
  }

  const double n = nObs;
  const double logN = std::log(n);
  const double scaleTerm = n * (2.0 * exponent * kLn2);
  const double fixedCount = fixed.count();
  layer.offsetNoParent[v] = (fixedCount * logN - n * logN) - scaleTerm;
  layer.offsetParent[v] = ((fixedCount + 1.0) * logN - n * logN) - scaleTerm;
}

// ---- scores from the cross products ----

inline double residualsSumOfSquares(const CentredLayer &layer, int j, int k, double slope) {
  const double *x = layer.parent(k);
  double rss = 0.0;
  for (int i = 0; i < layer.nObs; ++i) {
    const double e = layer.response(j, i) - slope * x[i];
    rss += e * e;
  }
  return rss;
}

inline double parentScore(const CentredLayer &layer, int j, int k, double sxy) {
  if (j == k || layer.constantParent[k]) return kInfinity;
  const double syy = layer.syy[j];
  const double slope = sxy * layer.invSxx[k];
  double rss = syy - slope * sxy;
  if (!(rss >= kCancellationShare * syy)) rss = residualsSumOfSquares(layer, j, k, slope);
  if (rss <= layer.exactFitFloor[j]) return -kInfinity;
  return layer.nObs * std::log(rss) + layer.offsetParent[j];
}

// Residuals of response j on its own parent rows and parent k's, by summing
// them, with the two slopes from the 2 x 2 normal equations.
double residualsOnOwnLag(const CentredLayer &layer, int j, int k, double gram, double sxy) {
  const double *own = layer.parent(j);
  const double *x = layer.parent(k);
  const double sll = layer.sxx[j];
  const double slope = (sxy - gram * layer.syl[j] / sll) / (layer.sxx[k] - gram * gram / sll);
  const double ownSlope = (layer.syl[j] - gram * slope) / sll;
  double rss = 0.0;
  for (int i = 0; i < layer.nObs; ++i) {
    const double e = layer.response(j, i) - ownSlope * own[i] - slope * x[i];
    rss += e * e;
  }
  return rss;
}

// The score of node j with parent k beside its own parent rows: the cross
// products of parent k are those of its residuals on node j's own parent
// rows, from `gram`, the product of the two parents' centred rows.
inline double parentScoreWithOwnLag(const CentredLayer &layer, int j, int k, double sxy, double gram) {
  if (j == k || layer.constantParent[k]) return kInfinity;
  const double sll = layer.sxx[j];
  const double sxxResidual = layer.sxx[k] - gram * (gram / sll);
  // Parent k is fitted by node j's fixed columns up to rounding.
  if (!(sxxResidual > kExactFitShare * layer.sxx[k])) return kInfinity;
  const double sxyResidual = sxy - layer.syl[j] * (gram / sll);
  const double syy = layer.syy[j];
  double rss = syy - sxyResidual * (sxyResidual / sxxResidual);
  if (!(rss >= kCancellationShare * syy)) rss = residualsOnOwnLag(layer, j, k, gram, sxy);
  if (rss <= layer.exactFitFloor[j]) return -kInfinity;
  return layer.nObs * std::log(rss) + layer.offsetParent[j];
}

// Sxy of the 4 responses of one panel with the 6 parents of one panel:
// sxy[kk * 4 + jj]. The parents arrive as Pairs holding one value twice.
inline void crossProductTile(const Pair *resp, const Pair *par, int nObs, double *sxy) {
  const Pair zero = splat(0.0);
  Pair a00 = zero, a01 = zero, a10 = zero, a11 = zero, a20 = zero, a21 = zero;
  Pair a30 = zero, a31 = zero, a40 = zero, a41 = zero, a50 = zero, a51 = zero;
  for (int i = 0; i < nObs; ++i) {
    const Pair r0 = resp[2 * i];
    const Pair r1 = resp[2 * i + 1];
    const Pair *p = par + kPanelParents * i;
    a00 += r0 * p[0];
    a01 += r1 * p[0];
    a10 += r0 * p[1];
    a11 += r1 * p[1];
    a20 += r0 * p[2];
    a21 += r1 * p[2];
    a30 += r0 * p[3];
    a31 += r1 * p[3];
    a40 += r0 * p[4];
    a41 += r1 * p[4];
    a50 += r0 * p[5];
    a51 += r1 * p[5];
  }
  const Pair acc[kPanelParents][2] = {{a00, a01}, {a10, a11}, {a20, a21},
                                      {a30, a31}, {a40, a41}, {a50, a51}};
  for (int kk = 0; kk < kPanelParents; ++kk)
    for (int jj = 0; jj < kPanelResponses; ++jj) sxy[kk * kPanelResponses + jj] = lane(acc[kk][jj / 2], jj % 2);
}

// Per-thread working storage of one parent block.
struct ParentBlockPanels {
  std::vector<Pair> panels;  // panel q, row i, parent kk: [(q * nObs + i) * 6 + kk]
  std::vector<ColumnHash> hashes;
  explicit ParentBlockPanels(int nObs)
      : panels(static_cast<std::size_t>(kMaxBlockParents) * nObs), hashes(kMaxBlockParents) {}
};

void packParentBlock(const CentredLayer &layer, int k0, int kEnd, ParentBlockPanels &s) {
  const int nObs = layer.nObs;
  for (int q = 0; q < (kEnd - k0 + kPanelParents - 1) / kPanelParents; ++q)
    for (int kk = 0; kk < kPanelParents; ++kk) {
      const int k = k0 + q * kPanelParents + kk;
      const double *x = k < kEnd ? layer.parent(k) : nullptr;
      for (int i = 0; i < nObs; ++i)
        s.panels[(static_cast<std::size_t>(q) * nObs + i) * kPanelParents + kk] = splat(x ? x[i] : 0.0);
    }
}

// Scores of every response with the parents of block `block`, into their
// columns of `table`, and the hashes of those columns.
void scoreParentBlock(const CentredLayer &layer, const Geometry &geometry, int block, ParentBlockPanels &s,
                      double *table, std::uint64_t *columnHash) {
  const int nNode = layer.nNode;
  const int nObs = layer.nObs;
  const int k0 = block * geometry.blockParents;
  const int kEnd = std::min(nNode, k0 + geometry.blockParents);
  const int nParentPanels = (kEnd - k0 + kPanelParents - 1) / kPanelParents;
  packParentBlock(layer, k0, kEnd, s);
  std::fill(s.hashes.begin(), s.hashes.end(), ColumnHash());

  double sxy[kPanelParents * kPanelResponses];
  for (int t0 = 0; t0 < layer.nPanels; t0 += geometry.tilePanels) {
    const int t1 = std::min(layer.nPanels, t0 + geometry.tilePanels);
    for (int q = 0; q < nParentPanels; ++q) {
      const Pair *par = &s.panels[static_cast<std::size_t>(q) * nObs * kPanelParents];
      const int kFirst = k0 + q * kPanelParents;
      const int kCount = std::min(kPanelParents, kEnd - kFirst);
      for (int p = t0; p < t1; ++p) {
        crossProductTile(&layer.responses[static_cast<std::size_t>(p) * nObs * 2], par, nObs, sxy);
        const int jFirst = p * kPanelResponses;
        const int jCount = std::min(kPanelResponses, nNode - jFirst);
        for (int kk = 0; kk < kCount; ++kk) {
          const int k = kFirst + kk;
          double *column = table + static_cast<std::size_t>(k) * nNode;
          ColumnHash &hash = s.hashes[k - k0];
          for (int jj = 0; jj < jCount; ++jj) {
            const int j = jFirst + jj;
            // With the own lag, column[j] holds the parents' Gram entry until
            // the score replaces it.
            const double score =
                layer.ownLag ? parentScoreWithOwnLag(layer, j, k, sxy[kk * kPanelResponses + jj], column[j])
                             : parentScore(layer, j, k, sxy[kk * kPanelResponses + jj]);
            column[j] = score;
            hash.feed(j, score);
          }
        }
      }
    }
  }
  for (int k = k0; k < kEnd; ++k) columnHash[k] = s.hashes[k - k0].value(nNode);
}

// The parents' Gram entries of block `block` with every parent at or after
// it, written into both (j, k) and (k, j) of `table`: half the products give
// the whole symmetric matrix, each entry written by one thread.
void gramParentBlock(const CentredLayer &layer, const Geometry &geometry, int block, ParentBlockPanels &s,
                     double *table) {
  const int nNode = layer.nNode;
  const int nObs = layer.nObs;
  const int k0 = block * geometry.blockParents;
  const int kEnd = std::min(nNode, k0 + geometry.blockParents);
  const int nParentPanels = (kEnd - k0 + kPanelParents - 1) / kPanelParents;
  packParentBlock(layer, k0, kEnd, s);
  const std::size_t stride = static_cast<std::size_t>(nNode);

  double gram[kPanelParents * kPanelResponses];
  for (int t0 = k0 / kPanelResponses; t0 < layer.nPanels; t0 += geometry.tilePanels) {
    const int t1 = std::min(layer.nPanels, t0 + geometry.tilePanels);
    for (int q = 0; q < nParentPanels; ++q) {
      const Pair *par = &s.panels[static_cast<std::size_t>(q) * nObs * kPanelParents];
      const int kFirst = k0 + q * kPanelParents;
      const int kCount = std::min(kPanelParents, kEnd - kFirst);
      for (int p = t0; p < t1; ++p) {
        const int jFirst = p * kPanelResponses;
        if (jFirst + kPanelResponses <= kFirst) continue;
        crossProductTile(&layer.parentPanels[static_cast<std::size_t>(p) * nObs * 2], par, nObs, gram);
        const int jCount = std::min(kPanelResponses, nNode - jFirst);
        for (int kk = 0; kk < kCount; ++kk)
          for (int jj = 0; jj < jCount; ++jj) {
            const int j = jFirst + jj;
            const int k = kFirst + kk;
            if (j < k) continue;
            const double g = gram[kk * kPanelResponses + jj];
            table[k * stride + j] = g;
            table[j * stride + k] = g;
          }
      }
    }
  }
}

double noParentScore(const CentredLayer &layer, int j) {
  return layer.syy[j] > layer.exactFitFloor[j] ? layer.nObs * std::log(layer.syy[j]) + layer.offsetNoParent[j]
                                               : -kInfinity;
}

TableStatus buildTables(const PairedRows &rows, int nNode, const FixedColumns &fixed, int nThreads,
                        double *noParent, double *table, std::uint64_t *fingerprint, int *collinearNode,
                        StopRequested stop) {
  CentredLayer layer(rows.nObs, nNode, fixed.ownLag);
  const CovariateBasis basis(fixed, rows.nObs);
  const Geometry geometry = geometryFor(nNode, layer.nObs);
  const int nBlocks = (nNode + geometry.blockParents - 1) / geometry.blockParents;
  ThreadTeam team(std::min(nThreads, std::max(layer.nPanels, nBlocks)));
  nThreads = team.size();
  std::vector<std::vector<double>> centring(nThreads, std::vector<double>(layer.nObs));
  std::vector<ParentBlockPanels> scratch(nThreads, ParentBlockPanels(layer.nObs));
  std::vector<std::uint64_t> columnHash(nNode);

  // By panels: the four nodes of a panel share its Pairs, so one thread
  // writes them all.
  auto centrePanel = [&](int p, int worker) {
    for (int v = p * kPanelResponses; v < std::min(nNode, (p + 1) * kPanelResponses); ++v)
      centreNodeRows(rows, fixed, basis, v, layer, centring[worker].data());
  };
  parallelFor(team, layer.nPanels, centrePanel);

  if (collinearNode != nullptr) *collinearNode = -1;
  if (layer.ownLag)
    for (int j = 0; j < nNode; ++j)
      if (layer.collinearOwnLag[j]) {
        if (collinearNode != nullptr) *collinearNode = j;
        return TableStatus::collinearOwnLag;
      }

  // syy > 0 whenever the response varies, so without fixed columns this is
  // the plain no-parent score.
  for (int j = 0; j < nNode; ++j) noParent[j] = noParentScore(layer, j);

  const double blockWork = static_cast<double>(geometry.blockParents) * nNode * layer.nObs;
  const std::size_t blocksPerChunk =
      static_cast<std::size_t>(nThreads) * static_cast<std::size_t>(std::max(1.0, kWorkPerPoll / blockWork));
  if (layer.ownLag) {
    // Half a kernel pass on average: block b meets the parents from b on.
    const TableStatus gramStatus =
        inChunks(nBlocks, 2 * blocksPerChunk, stop, [&](std::size_t b0, std::size_t b1) {
          auto gramBlock = [&](int i, int worker) {
            gramParentBlock(layer, geometry, static_cast<int>(b0) + i, scratch[worker], table);
          };
          parallelFor(team, static_cast<int>(b1 - b0), gramBlock);
        });
    if (gramStatus != TableStatus::ok) return gramStatus;
  }
  const TableStatus status = inChunks(nBlocks, blocksPerChunk, stop, [&](std::size_t b0, std::size_t b1) {
    auto scoreBlock = [&](int i, int worker) {
      scoreParentBlock(layer, geometry, static_cast<int>(b0) + i, scratch[worker], table,
                       columnHash.data());
    };
    parallelFor(team, static_cast<int>(b1 - b0), scoreBlock);
  });
  if (status == TableStatus::ok) *fingerprint = combineColumnHashes(columnHash);
  return status;
}

// ---- the scan ----

// Listed pairs grouped by parent, children ascending within each parent.
struct ListedByParent {
  std::vector<std::size_t> start;  // parent k's children: child[start[k] .. start[k + 1])
  std::vector<int> child;          // 0-based

  ListedByParent(const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed, int nNode)
      : start(static_cast<std::size_t>(nNode) + 1, 0), child(nListed) {
    // Counting sort by child, then a stable one by parent.
    std::vector<std::size_t> byChild(nListed);
    std::vector<std::size_t> count(static_cast<std::size_t>(nNode) + 1, 0);
    for (std::size_t e = 0; e < nListed; ++e) ++count[forbiddenChild[e]];
    for (int c = 1; c <= nNode; ++c) count[c] += count[c - 1];
    for (std::size_t e = nListed; e-- > 0;) byChild[--count[forbiddenChild[e]]] = e;
    for (std::size_t e = 0; e < nListed; ++e) ++start[forbiddenParent[e]];
    for (int k = 1; k <= nNode; ++k) start[k] += start[k - 1];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t e : byChild) child[next[forbiddenParent[e] - 1]++] = forbiddenChild[e] - 1;
  }
};

struct RowBlockTally {
  std::uint64_t nForbidden = 0;
  std::size_t firstInvalid = std::numeric_limits<std::size_t>::max();
};

// Per child j, the largest magnitude of its allowed finite parent scores and
// the first parent that has it (-1 when none): what bounds the summed scores.
struct RowExtremes {
  std::vector<double> largest;
  std::vector<int> largestAt;
  explicit RowExtremes(int nNode) : largest(nNode, 0.0), largestAt(nNode, -1) {}
};

void scanRowBlock(const double *table, int nNode, const ListedByParent &listed, int j0, int j1,
                  int k0, int k1, char *mark, int *best, double *bestScore, RowExtremes &extremes,
                  RowBlockTally &tally) {
  for (int k = k0; k < k1; ++k) {
    const int *first = listed.child.data() + listed.start[k];
    const int *last = listed.child.data() + listed.start[k + 1];
    const int *from = std::lower_bound(first, last, j0);
    const int *to = std::lower_bound(from, last, j1);
    for (const int *c = from; c != to; ++c) mark[*c] = 1;

    const double *column = table + static_cast<std::size_t>(k) * nNode;
    for (int j = j0; j < j1; ++j) {
      if (j == k) continue;
      const double v = column[j];
      if (mark[j] || v == kInfinity) {
        ++tally.nForbidden;
      } else if (std::isnan(v) || v == -kInfinity) {
        tally.firstInvalid = std::min(tally.firstInvalid, static_cast<std::size_t>(k) * nNode + j);
      } else {
        if (v < bestScore[j]) {
          bestScore[j] = v;
          best[j] = k;
        }
        if (std::fabs(v) > extremes.largest[j]) {
          extremes.largest[j] = std::fabs(v);
          extremes.largestAt[j] = k;
        }
      }
    }
    for (const int *c = from; c != to; ++c) mark[*c] = 0;
  }
}

// Any state's summed score, and every partial sum on the way, is at most the
// sum over the nodes of their largest usable magnitude: when that sum is
// finite no trace can overflow. Summed in node order, so the verdict does
// not depend on the thread count.
void flagOverflowingSums(const double *noParent, int nNode, const RowExtremes &extremes,
                         ScanSummary *summary) {
  double bound = 0.0;
  double largest = -1.0;
  for (int j = 0; j < nNode; ++j) {
    const double own = std::fabs(noParent[j]);
    bound += std::max(own, extremes.largest[j]);
    if (own > largest) {
      largest = own;
      summary->invalid = ScanSummary::noParentTooLarge;
      summary->invalidAt = static_cast<std::size_t>(j);
    }
    if (extremes.largest[j] > largest) {
      largest = extremes.largest[j];
      summary->invalid = ScanSummary::parentTooLarge;
      summary->invalidAt = static_cast<std::size_t>(extremes.largestAt[j]) * nNode + j;
    }
  }
  if (std::isfinite(bound)) {
    summary->invalid = ScanSummary::none;
    summary->invalidAt = 0;
  }
}

TableStatus scanTable(const double *noParent, const double *table, int nNode,
                      const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed,
                      int nThreads, int *best, double *bestScore, ScanSummary *summary,
                      StopRequested stop) {
  const ListedByParent listed(forbiddenChild, forbiddenParent, nListed, nNode);
  std::vector<char> mark(nNode, 0);
  const int rowsPerBlock = std::max(1024, (nNode + 4 * nThreads - 1) / (4 * nThreads));
  const int nRowBlocks = (nNode + rowsPerBlock - 1) / rowsPerBlock;
  ThreadTeam team(std::min(nThreads, nRowBlocks));
  nThreads = team.size();
  std::vector<RowBlockTally> tallies(nRowBlocks);
  RowExtremes extremes(nNode);
  std::fill(best, best + nNode, -1);
  std::fill(bestScore, bestScore + nNode, kInfinity);

  const std::size_t columnsPerChunk =
      static_cast<std::size_t>(std::max(1.0, kEntriesPerPoll * nThreads / std::max(1, nNode)));
  const TableStatus status = inChunks(nNode, columnsPerChunk, stop, [&](std::size_t k0, std::size_t k1) {
    auto scanBlock = [&](int b, int) {
      const int j0 = b * rowsPerBlock;
      const int j1 = std::min(nNode, j0 + rowsPerBlock);
      scanRowBlock(table, nNode, listed, j0, j1, static_cast<int>(k0), static_cast<int>(k1),
                   mark.data(), best, bestScore, extremes, tallies[b]);
    };
    parallelFor(team, nRowBlocks, scanBlock);
  });
  if (status != TableStatus::ok) return status;

  *summary = ScanSummary();
  std::size_t firstInvalid = std::numeric_limits<std::size_t>::max();
  for (const RowBlockTally &t : tallies) {
    summary->nForbidden += t.nForbidden;
    firstInvalid = std::min(firstInvalid, t.firstInvalid);
  }
  for (int j = 0; j < nNode; ++j)
    if (!std::isfinite(noParent[j])) {
      summary->invalid = ScanSummary::noParentScore;
      summary->invalidAt = j;
      return status;
    }
  if (firstInvalid != std::numeric_limits<std::size_t>::max()) {
    summary->invalid = ScanSummary::parentScore;
    summary->invalidAt = firstInvalid;
    return status;
  }
  flagOverflowingSums(noParent, nNode, extremes, summary);
  return status;
}

TableStatus fingerprintTable(const double *table, int nNode, int nThreads, std::uint64_t *fingerprint,
                             StopRequested stop) {
  std::vector<std::uint64_t> columnHash(nNode);
  ThreadTeam team(std::min(nThreads, nNode));
  nThreads = team.size();
  const std::size_t columnsPerChunk =
      static_cast<std::size_t>(std::max(1.0, kEntriesPerPoll * nThreads / std::max(1, nNode)));
  const TableStatus status = inChunks(nNode, columnsPerChunk, stop, [&](std::size_t k0, std::size_t k1) {
    auto hashOne = [&](int i, int) {
      const int k = static_cast<int>(k0) + i;
      columnHash[k] = hashColumn(table + static_cast<std::size_t>(k) * nNode, nNode);
    };
    parallelFor(team, static_cast<int>(k1 - k0), hashOne);
  });
  if (status == TableStatus::ok) *fingerprint = combineColumnHashes(columnHash);
  return status;
}

}  // namespace

// The only throwing operations below are the working vectors' allocations,
// all made on the calling thread before any parallel region.

PairedRows PairedRows::lagged(const double *data, int nRow, int lag) {
  return PairedRows{data + lag, data, static_cast<std::size_t>(nRow), nRow - lag};
}

TableStatus responseSpread(const PairedRows &rows, int nNode, int *spread) {
  try {
    std::vector<double> scratch(rows.nObs);
    for (int v = 0; v < nNode; ++v)
      spread[v] = static_cast<int>(
          spreadOf(rows.responses + static_cast<std::size_t>(v) * rows.stride, rows.nObs, scratch.data()));
    return TableStatus::ok;
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

TableStatus singleParentScores(const PairedRows &rows, int nNode, const FixedColumns &fixed, int threads,
                               double *noParent, double *parent, std::uint64_t *fingerprint,
                               int *collinearNode, StopRequested stop) {
  try {
    return buildTables(rows, nNode, fixed, usableThreads(threads), noParent, parent, fingerprint,
                       collinearNode, stop);
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

TableStatus singleParentScores(const PairedRows &rows, int nNode, int threads, double *noParent,
                               double *parent, std::uint64_t *fingerprint, StopRequested stop) {
  return singleParentScores(rows, nNode, FixedColumns(), threads, noParent, parent, fingerprint, nullptr,
                            stop);
}

TableStatus singleParentScores(const double *data, int nRow, int nNode, int lag, int threads,
                               double *noParent, double *parent, std::uint64_t *fingerprint,
                               StopRequested stop) {
  return singleParentScores(PairedRows::lagged(data, nRow, lag), nNode, threads, noParent, parent,
                            fingerprint, stop);
}

TableStatus prepareColumns(const PairedRows &rows, int nNode, const FixedColumns &fixed, PreparedColumns *out) {
  try {
    CentredLayer layer(rows.nObs, nNode, fixed.ownLag);
    const CovariateBasis basis(fixed, rows.nObs);
    std::vector<double> scratch(rows.nObs);
    for (int v = 0; v < nNode; ++v) centreNodeRows(rows, fixed, basis, v, layer, scratch.data());
    out->nObs = rows.nObs;
    out->nNode = nNode;
    out->ownLag = fixed.ownLag;
    out->responses.resize(static_cast<std::size_t>(nNode) * rows.nObs);
    for (int v = 0; v < nNode; ++v)
      for (int i = 0; i < rows.nObs; ++i)
        out->responses[static_cast<std::size_t>(v) * rows.nObs + i] = layer.response(v, i);
    out->parents = std::move(layer.parents);
    out->syy = std::move(layer.syy);
    out->exactFitFloor = std::move(layer.exactFitFloor);
    out->sxx = std::move(layer.sxx);
    out->syl = fixed.ownLag ? std::move(layer.syl) : std::vector<double>(nNode, 0.0);
    out->offsetParent = std::move(layer.offsetParent);
    out->unusableParent = std::move(layer.constantParent);
    return TableStatus::ok;
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

TableStatus tableFingerprint(const double *table, int nNode, int threads, std::uint64_t *fingerprint,
                             StopRequested stop) {
  try {
    return fingerprintTable(table, nNode, usableThreads(threads), fingerprint, stop);
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

TableStatus scanScores(const double *noParent, const double *parent, int nNode,
                       const int *forbiddenChild, const int *forbiddenParent, std::size_t nListed,
                       int threads, int *bestParent, double *bestScore, ScanSummary *summary,
                       StopRequested stop) {
  try {
    return scanTable(noParent, parent, nNode, forbiddenChild, forbiddenParent, nListed,
                     usableThreads(threads), bestParent, bestScore, summary, stop);
  } catch (...) {
    return TableStatus::outOfMemory;
  }
}

void adviseHugePages(void *begin, std::size_t bytes) {
#if defined(ORVANEL_HAVE_POSIX) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kHugePage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace orvanel
