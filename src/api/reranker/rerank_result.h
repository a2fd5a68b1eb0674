// RerankResult: one document of a ranking against a query.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vemrix {

struct RerankResult {
    std::string document;  // a copy of the document's text
    size_t index = 0;      // the document's position in the input list
    float score = 0.0f;    // the cross encoder's score of (query, document)
};

// Per-call settings of a ranking; an unset one takes the reranker's default.
struct RerankOptions {
    std::optional<size_t> top_k;     // keep only the first k results
    std::optional<float> threshold;  // drop results scoring below it (NaN too)
};

// The ranking of scored documents: highest score first, equal scores in
// input order, NaN scores after every number; then the threshold (a NaN
// score counts as below it) and the cut to top_k. Documents are copied
// into the results.
std::vector<RerankResult> rank_scored_documents(std::span<const float> scores,
                                                std::span<const std::string> documents,
                                                const RerankOptions& options);

}  // namespace vemrix
