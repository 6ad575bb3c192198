// The sampling helpers, the arg-min/arg-max scans and the proposals of
// potential parents and of parent sets (proposals.cpp).
// Declared with all exported functions, and documented, by <Orvanel.h>.
#ifndef ORVANEL_PROPOSALS_H
#define ORVANEL_PROPOSALS_H

#ifndef ORVANEL_DIRECT_LINK
#define ORVANEL_DIRECT_LINK
#endif
#include <Orvanel.h>

#endif  // ORVANEL_PROPOSALS_H
