// The per-call options of a search, read from the C record.
#pragma once

#include "api/searcher/searcher.h"
#include "vemrix.h"

namespace vemrix::capi {

// Fills `out` with the task-level options of a C record: a negative mode or
// use_reranker, a top_k of 0 and a threshold not above 0 leave the searcher's
// default; the source pattern, and the key with its value, make the filter.
// VEMRIX_ERROR_INVALID_UTF8 when a filter string is not valid UTF-8.
VemrixErrorCode take_options(const VemrixSearchOptions& o, SearchOptions& out);

}  // namespace vemrix::capi
