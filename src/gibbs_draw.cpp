// A node's draw from its full conditional, given its reached parents.
#include "gibbs_draw.h"

namespace orvanel {

using namespace gibbs_internal;

ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, UniformStream &uniforms, Index *work) {
  return drawParentWith(c, j, reached, paths, count, uniforms, work);
}

ParentDraw drawParent(ParentConditionals &c, int j, const int *reached, const int *paths,
                      int count, CounterUniforms &uniforms, Index *work) {
  return drawParentWith(c, j, reached, paths, count, uniforms, work);
}

}  // namespace orvanel
