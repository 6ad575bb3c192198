// The network sampler's exported functions: the .C entry Red and the
// parent-frequency tallies RedPromPreBIC and RedProm (sampler.cpp), over the
// sampler core of red_chain.h.
// Declared with all exported functions, and documented, by <Orvanel.h>.
#ifndef ORVANEL_SAMPLER_H
#define ORVANEL_SAMPLER_H

#ifndef ORVANEL_DIRECT_LINK
#define ORVANEL_DIRECT_LINK
#endif
#include <Orvanel.h>

#endif  // ORVANEL_SAMPLER_H
