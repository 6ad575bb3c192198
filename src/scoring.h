// BIC-form scores of least-squares regressions, solved through the normal
// equations and a Cholesky factorisation:
//   score = nObs * log(RSS / nObs) + (coefficients) * log(nObs), lower is better.
#ifndef ORVANEL_SCORING_H
#define ORVANEL_SCORING_H

extern "C" {

double lmBIC_Chol(double **data, int *parObs, int *respObs, int *parIds, int respRow,
                  int nObs, int nPar);
double *lmBIC_Chol_Todos(double **data, int *parObs, int *respObs, int *candIds,
                         int respRow, int nObs, double *scores);

}  // extern "C"

#endif  // ORVANEL_SCORING_H
