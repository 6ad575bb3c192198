// Sampling helpers on R's generator, arg-min/arg-max scans, and proposals of
// potential parents (parent triples) and of parent sets for a node.
#ifndef ORVANEL_PROPOSALS_H
#define ORVANEL_PROPOSALS_H

extern "C" {

int *SampleFun(int nDraw, int nPool, int valuesLen, int *values, int *dst);
int *SamplePesoFun(int nDraw, int nPool, int valuesLen, int *values, double *weights, int *dst);
int minimo_ind_int(int n, int *values);
int minimo_ind(int n, double *values);
int maximo_ind(int n, double *values);
double maximo(int n, double *values);

int *GrpPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result);
int *GenPtnclPdrsIdsMAX(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                        int **partnerParents, int **backLinks, int *result);
int *GrpPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result);
int *GenPtnclPdrsIdsMAXRnd(int node, int nNodes, int linksCountCol, int backCountCol,
                           int **links, int **partnerParents, int **backLinks, int *result);

int *GrpPtnclPdrsIdsALEA(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                         int **partnerParents, int **backLinks, int *result);
int *GrpPtnclPdrsIdsALEAw(int node, int nNodes, int linksCountCol, int backCountCol,
                          int **links, int **partnerParents, int **backLinks, int *result);
int *GrpPtnclPdrsIdsALEAwLinks(int node, int nNodes, int nPartners, int linksCountCol,
                               int backCountCol, int **links, int **partnerParents,
                               int **backLinks, int *result);
int *GenPtnclPdrsIds(int node, int nNodes, int linksCountCol, int backCountCol, int **links,
                     int **partnerParents, int **backLinks, int *result);

int *GenSrcRedPropFun(int *triple, int *result);
int *GenSrcRedPropFunMAX(int *triple, int *result);
int *GrpSrcRedPropFun(int *triple, int *result);
int *GrpSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result);
int *GenSrcRedPropFunMAXRnd(int *triple, int *freqs, int *result);

}  // extern "C"

#endif  // ORVANEL_PROPOSALS_H
