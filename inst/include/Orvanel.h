/*
 * Orvanel.h: the native API of Orvanel for packages that declare
 * `LinkingTo: Orvanel`. Usable from C and C++.
 *
 * The functions, their documentation and the conventions they share are
 * listed once, by family, in Orvanel_api.h; this header expands that list
 * into, for every function `name`:
 * - the function type Orvanel_<name>_t;
 * - by default, a `static R_INLINE` wrapper with the function's own name that
 *   looks up Orvanel's C-callable once, through R_GetCCallable("Orvanel",
 *   name), and keeps the pointer. Orvanel's DLL must be loaded before the
 *   first call: import something from Orvanel in the client's NAMESPACE
 *   (importFrom(Orvanel, ...)), or R_GetCCallable tries to load the namespace
 *   itself and raises an R error if it cannot;
 * - with ORVANEL_DIRECT_LINK defined before the include (code linked directly
 *   against Orvanel's object files, Orvanel's own sources among them), the
 *   declaration of the real function instead, with C linkage. A definition
 *   whose type disagrees with it then fails to compile.
 *
 * The names are abbreviations of Spanish words:
 *   Red          red, network: the sampler over two coupled networks (Red),
 *                and the networks a proposal is made for (SrcRedProp)
 *   Prom         promedio, average: a tally of parents held, which divided by
 *                the iterations gives their frequency
 *   PreBIC       the single-parent form of a state (a flag and one parent per
 *                node) that the sampler scores, as against parent lists
 *   lmBIC_Chol   the BIC-form score of a linear model, solved by Cholesky
 *   Todos        all: every subset of three candidate parents at once
 *   Sample/Peso  sampling without replacement; peso, weight: in proportion to
 *                weights
 *   Fun          function (no further meaning)
 *   minimo/maximo, ind, int
 *                minimum/maximum; ind: the position (index) rather than the
 *                value; int: over ints
 *   Ptncl Pdrs   potenciales padres, potential parents of a node
 *   Ids          the proposal fills a parent triple of node ids
 *   Grp/Gen      two series of names (grupo, group; generar, generate); the
 *                prefix alone implies no behaviour: each entry says what its
 *                function does, and names that share one operation say so
 *   MAX          most frequent: the ids of highest path count; in a size
 *                proposal, at most as many ids as the source holds
 *   Rnd          with the path counts of the ids kept (PtnclPdrsIdsMAXRnd) or
 *                used to draw the ids (SrcRedPropFunMAXRnd)
 *   ALEA         aleatorio, random: ids drawn at random among those reached;
 *                w: weighted by path count; wLinks: also by how many links
 *                lead to each parent
 *   Src, Prop    fuente (source) triple, propuesta (proposal): a parent set of
 *                random size drawn from a triple of potential parents
 *   array1/2     vector / row-pointer matrix; Int: of ints; M: on the heap
 *                (malloc); srce: copied from a source vector; to...: copied out
 *   Mat          matrix operations: Chol(esky), Dc decomposition, Sl solve,
 *                LUdcmp/LUbksb LU decomposition/back-substitution, Inv(erse),
 *                QRdcmp QR decomposition, SubMat (columns), Sum, Res (resta,
 *                difference), Trans(pose), Mult(iply); prodArray1: dot product
 */
#ifndef ORVANEL_ORVANEL_H
#define ORVANEL_ORVANEL_H

#include <Rconfig.h>
#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVANEL_FN(name, ret, params, args) typedef ret Orvanel_##name##_t params;
#include "Orvanel_api.h"

#ifdef ORVANEL_DIRECT_LINK

#define ORVANEL_FN(name, ret, params, args) Orvanel_##name##_t name;
#include "Orvanel_api.h"

#else /* wrappers through R_GetCCallable */

/* Declares `fun`, the C-callable `name`, looked up on the first call only.
 * R_GetCCallable returns DL_FUNC, void *(*)(void); passing through the generic
 * void (*)(void) keeps -Wcast-function-type quiet in C and C++. */
#define ORVANEL_CALLABLE_(name)                                              \
  static Orvanel_##name##_t *fun = 0;                                        \
  if (!fun)                                                                  \
    fun = (Orvanel_##name##_t *)(void (*)(void))R_GetCCallable("Orvanel", #name)

/* C forbids `return` with an expression in a void function, even a void one. */
#define ORVANEL_FN(name, ret, params, args)                                  \
  static R_INLINE ret name params {                                          \
    ORVANEL_CALLABLE_(name);                                                 \
    return fun args;                                                         \
  }
#define ORVANEL_VOID_FN(name, params, args)                                  \
  static R_INLINE void name params {                                         \
    ORVANEL_CALLABLE_(name);                                                 \
    fun args;                                                                \
  }
#include "Orvanel_api.h"

#undef ORVANEL_CALLABLE_

#endif /* ORVANEL_DIRECT_LINK */

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_ORVANEL_H */
