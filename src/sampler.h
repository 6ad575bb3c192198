// The network sampler: the .C entry Red and the parent-frequency tallies.
#ifndef ORVANEL_SAMPLER_H
#define ORVANEL_SAMPLER_H

extern "C" {

void Red(int *parents1, int *nNodes1, int *parents2, int *nNodes2, int *links1,
         int *links1Rows, int *links1Cols, int *links2, int *links2Rows, int *links2Cols,
         double *spareMatrix1, int *spareMatrix1Rows, int *spareMatrix1Cols,
         double *spareMatrix2, int *spareMatrix2Rows, int *spareMatrix2Cols, int *spareInts,
         int *spareIntsLen, int *spareObs, int *nObs, int *nIter, int *burnIn,
         int *parentFreq2, int *parentFreq1, double *scoreTrace2, double *scoreTrace1,
         double *expTrace2, double *expTrace1, double *noParentScore2, double *parentScore2,
         double *noParentScore1, double *parentScore1);

void RedPromPreBIC(int n, int *hasParent, int *parent, int **counts);
void RedProm(int n, int *nParents, int **parLists, int **counts);

}  // extern "C"

#endif  // ORVANEL_SAMPLER_H
