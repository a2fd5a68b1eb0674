// Search hits turned into the records a host receives.
#pragma once

#include <vector>

#include "search/types.h"
#include "vemrix.h"

namespace vemrix::capi {

// Exactly hits.size() records ({NULL, 0} for none); a text holding a NUL
// byte becomes empty, metadata becomes a compact JSON object of strings.
VemrixSearchResults to_search_results(const std::vector<SearchHit>& hits);

}  // namespace vemrix::capi
