// A straightforward sampler kept as the reference point of the benchmark: full
// row-pointer copies of the inputs, a dense clear and scan of the path counts
// for every node, and a generator bracket around every single draw. A node
// whose walks lead to no other node draws one of the others uniformly.
#ifndef ORVANEL_BENCH_RED_BASELINE_H
#define ORVANEL_BENCH_RED_BASELINE_H

// C linkage, so that R can also call it through .C by name.
extern "C" void RedBaseline(int *parents1, int *nNodes1, int *parents2, int *nNodes2, int *links1,
                 int *links1Rows, int *links1Cols, int *links2, int *links2Rows,
                 int *links2Cols, int *nObs, int *nIter, int *burnIn, int *parentFreq2,
                 int *parentFreq1, double *scoreTrace2, double *scoreTrace1, double *expTrace2,
                 double *expTrace1, double *noParentScore2, double *parentScore2,
                 double *noParentScore1, double *parentScore1);

#endif  // ORVANEL_BENCH_RED_BASELINE_H
