// The index type and the constant every part of the native core shares.
#ifndef ORVANEL_CORE_TYPES_H
#define ORVANEL_CORE_TYPES_H

#include <cstdint>
#include <limits>

namespace orvanel {

// Positions in arrays of N x N entries or of iterations, past 2^31.
using Index = std::int64_t;

// The score of a parent that may not be taken, and the bound of sums of them.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace orvanel

#endif  // ORVANEL_CORE_TYPES_H
