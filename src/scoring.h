// The regression scores lmBIC_Chol and lmBIC_Chol_Todos (scoring.cpp), fitted
// through the normal equations and the Cholesky kernel of matrix.h.
// Declared with all exported functions, and documented, by <Orvanel.h>.
#ifndef ORVANEL_SCORING_H
#define ORVANEL_SCORING_H

#ifndef ORVANEL_DIRECT_LINK
#define ORVANEL_DIRECT_LINK
#endif
#include <Orvanel.h>

#endif  // ORVANEL_SCORING_H
