// Sampling helpers on R's generator, arg-min/arg-max scans, and proposals of
// potential parents (parent triples) and of parent sets for a node.
//
// Records. A parent triple is four ints: slots 0..2 hold up to three distinct
// 1-based node ids in the order they were chosen (0 past the count), slot 3
// the count. An extended parent triple is seven ints: a parent triple followed
// by the path counts of its three ids (0 where no id).
//
// Link tables (all row-pointer int matrices, caller-owned, read only):
// `links` row `node` lists partner ids linked to own-layer node `node`, with
// its entry count in 1-based column `linksCountCol`; `partnerParents` row q-1
// is the parent triple of partner q; `backLinks` row p-1 lists own-layer ids
// linked to partner p, count in column `backCountCol`. A walk runs node ->
// linked partner q -> parent p of q -> own-layer id t in backLinks[p-1]; every
// occurrence along the way counts, and the node itself may be reached.
// Path counts and weights are counted in 64 bits, exact up to 2^63 - 1 (and
// held there beyond), so rows that repeat entries thousands of times rank and
// draw exactly; runs of one entry in a row cost one step, not one per repeat.
//
// Generator. A function that draws loads R's generator once before its first
// draw and saves it once after its last; the draws and the stored state equal
// those of a GetRNGstate/PutRNGstate pair around every single Rf_runif call.
// A call that makes no draw does not touch the generator.
//
// Memory. Working storage comes from malloc and is freed before return; all
// of it is taken before the first draw. If an allocation fails the function
// returns its result pointer with the result all zeros (SampleFun and
// SamplePesoFun: dst unchanged) and makes no draw. Nothing returned needs to
// be released. A corrupted .Random.seed makes GetRNGstate raise an R error;
// the few bytes of working storage of that call are then not released.
//
// No function validates its arguments or reports an error; each states what
// its caller guarantees.
#ifndef ORVANEL_PROPOSALS_H
#define ORVANEL_PROPOSALS_H

extern "C" {

// Draws nDraw distinct positions of 0..nPool-1 without replacement, each
// uniform over the positions left (one Rf_runif(0, 1) per draw; the pick is
// pool[floor(remaining * u)], refilled from the end of the pool), and writes
// dst[j] = values[j-th position]. valuesLen is ignored. Returns dst.
// Caller: 0 <= nDraw <= nPool, values has nPool entries, dst has nDraw slots.
// nDraw <= 0 makes no draw and leaves dst as it was.
int *SampleFun(int nDraw, int nPool, int valuesLen, int *values, int *dst);

// As SampleFun, each draw in proportion to the weights of the positions left:
// u = Rf_runif(0, total) and a cumulative scan with strict greater-than (a
// draw on a boundary goes to the later position; weight 0 is never drawn).
// weights is rearranged in step with the pool: a drawn slot receives the last
// live weight. Caller: weights has nPool non-negative entries with a positive
// sum when nDraw >= 1. A draw whose scan picks nothing (only possible with
// all-zero or non-integer weights) leaves its dst slot as it was and still
// counts as a draw. Returns dst.
int *SamplePesoFun(int nDraw, int nPool, int valuesLen, int *values, double *weights, int *dst);

// Position of the first smallest of values[0..n-1]. n <= 0 returns 0 without
// reading values. In minimo_ind a NaN never replaces the current best.
int minimo_ind_int(int n, int *values);
int minimo_ind(int n, double *values);

// Position of the first largest of values[0..n-1] above -320000 (strict
// greater-than from -320000); 0 when n <= 0 or nothing exceeds it. NaNs are
// never chosen.
int maximo_ind(int n, double *values);

// Largest of values[0..n-1], never below -320000 (which it returns for n <= 0
// or when nothing exceeds it). NaNs are skipped.
double maximo(int n, double *values);

// Most-frequent potential parents of `node` (0-based): up to three own-layer
// ids with the highest path counts, falling count, ties by rising id; no
// draw. GrpPtnclPdrsIds and GenPtnclPdrsIdsMAX are one operation and fill a
// parent triple (4 ints); GrpPtnclPdrsIdsMAXRnd and GenPtnclPdrsIdsMAXRnd are
// one operation and fill an extended parent triple (7 ints). A node that
// reaches no own-layer id gets all zeros. Returns result. Caller: nNodes >= 1
// and every id read indexes an existing row, back-link ids in 1..nNodes.
int *GrpPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result);
int *GenPtnclPdrsIdsMAX(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                        int **partnerParents, int **backLinks, int *result);
int *GrpPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result);
int *GenPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result);

// Randomly drawn potential parents: among the m ids reached by a walk (listed
// in rising order), min(3, m) distinct ids in draw order into a parent triple.
// No candidate: all zeros and no draw. Returns result. Caller: as above; for
// ALEAwLinks also every parent id of the linked partners lies in 1..nPartners.
//
// ALEA: uniform by rejection; u = Rf_runif(0, m), a draw of exactly m counts
// as m-1, slot floor(u) taken unless already taken, else drawn again (so the
// number of draws is min(3, m) or more).
int *GrpPtnclPdrsIdsALEA(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                         int **partnerParents, int **backLinks, int *result);
// ALEAw: weighted by path count; per id one u = Rf_runif(0, total) and a
// cumulative scan in rising id order (strict greater-than), the drawn weight
// then removed from the total. The scan takes the first id whose cumulative
// weight exceeds floor(u), in 64-bit sums; a u that rounding carries up to the
// total counts as the last unit below it.
int *GrpPtnclPdrsIdsALEAw(int node, int nNodes, int linksCountCol, int backCountCol,
                          int **links, int **partnerParents, int **backLinks, int *result);
// ALEAwLinks: as ALEAw, every walk weighted by the multiplicity of its parent
// p (how many linked partners, with repeats, hold p), i.e. t weighs
// sum_p multiplicity(p)^2 * occurrences of t in backLinks[p-1].
int *GrpPtnclPdrsIdsALEAwLinks(int node, int nNodes, int nPartners, int linksCountCol,
                               int backCountCol, int **links, int **partnerParents,
                               int **backLinks, int *result);
// GenPtnclPdrsIds: uniform through SampleFun over the candidates' 0-based
// positions (min(3, m) draws of Rf_runif(0, 1)).
int *GenPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result);

// Parent-set size proposals from a source parent triple (read only): a size k
// uniform on 0..3 is always drawn first, then the result (4 ints) is cleared
// and, unless k = 0 or the source counts as empty, filled. Returns result.
// Caller: source slot 3 in 0..3.
//
// GenSrcRedPropFun: k from SampleFun (floor(4u)); empty when slot 0 is 0;
// copies source slots 0..k-1 as they stand and stores count k, never looking
// at the source's count (meant for empty or full sources).
int *GenSrcRedPropFun(int *triple, int *result);
// GenSrcRedPropFunMAX: k from SampleFun; empty when slot 3 is 0; the first
// min(k, count) ids and that count.
int *GenSrcRedPropFunMAX(int *triple, int *result);
// GrpSrcRedPropFun: as GenSrcRedPropFunMAX with k = floor(Rf_runif(0, 4)),
// a draw of exactly 4 giving 3.
int *GrpSrcRedPropFun(int *triple, int *result);
// GrpSrcRedPropFunMAXRnd and GenSrcRedPropFunMAXRnd (one operation): k from
// SampleFun; empty when slot 0 is 0; min(k, count) ids drawn through
// SamplePesoFun in proportion to freqs (3 ints, the path counts of source
// slots 0..2; read only, positive for the counted ids), in draw order.
int *GrpSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result);
int *GenSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result);

}  // extern "C"

#endif  // ORVANEL_PROPOSALS_H
