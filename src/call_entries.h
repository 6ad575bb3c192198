// Every .Call entry of the R interface, one line each:
//   ORVANEL_CALL_ENTRY(name, function, argument count, what its errors say it was)
// `name` is what R calls it (C_<name> in the namespace), `function` its
// definition in a rapi_*.cpp file and the header beside it. The includer
// defines ORVANEL_CALL_ENTRY; this file undefines it.
ORVANEL_CALL_ENTRY(score_tables, OrvanelScoreTables, 7, "bic_scores")
ORVANEL_CALL_ENTRY(response_spread, OrvanelResponseSpread, 2, "bic_scores")
ORVANEL_CALL_ENTRY(scan_scores, OrvanelScanScores, 5, "score table scan")
ORVANEL_CALL_ENTRY(table_fingerprint, OrvanelTableFingerprint, 2, "score table fingerprint")
ORVANEL_CALL_ENTRY(parent_sets, OrvanelParentSets, 12, "bic_scores")
ORVANEL_CALL_ENTRY(set_size_log_sums, OrvanelSetSizeLogSums, 6, "set_size_log_sums")
ORVANEL_CALL_ENTRY(chain_new, OrvanelChainNew, 16, "chain_new")
ORVANEL_CALL_ENTRY(gibbs_chain_new, OrvanelGibbsChainNew, 17, "chain_new")
ORVANEL_CALL_ENTRY(set_chain_new, OrvanelSetChainNew, 18, "chain_new")
ORVANEL_CALL_ENTRY(gibbs_prepare, OrvanelGibbsPrepare, 7, "gibbs_prepare")
ORVANEL_CALL_ENTRY(random_start, OrvanelRandomStart, 4, "random_start")
ORVANEL_CALL_ENTRY(chain_run, OrvanelChainRun, 4, "chain_run")
ORVANEL_CALL_ENTRY(chain_tallies, OrvanelChainTallies, 2, "chain_tallies")
ORVANEL_CALL_ENTRY(chain_set_key, OrvanelChainSetKey, 2, "chain_set_key")
ORVANEL_CALL_ENTRY(thread_shortfall, OrvanelThreadShortfall, 0, "thread_shortfall")
ORVANEL_CALL_ENTRY(chain_edge_mass, OrvanelChainEdgeMass, 3, "chain_edge_mass")
ORVANEL_CALL_ENTRY(chain_set_sums, OrvanelChainSetSums, 3, "chain_set_sums")
ORVANEL_CALL_ENTRY(chain_release, OrvanelChainRelease, 1, "chain_release")
ORVANEL_CALL_ENTRY(prior_table, OrvanelPriorTable, 2, "coupling_evidence")
ORVANEL_CALL_ENTRY(rank_unvisited, OrvanelRankUnvisited, 5, "rank_unvisited")
ORVANEL_CALL_ENTRY(count_above, OrvanelCountAbove, 9, "count_above")
ORVANEL_CALL_ENTRY(parent_log_sums, OrvanelParentLogSums, 5, "parent_prior")
ORVANEL_CALL_ENTRY(file_size_limit, OrvanelFileSizeLimit, 0, "file_size_limit")
#undef ORVANEL_CALL_ENTRY
