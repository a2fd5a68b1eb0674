// The part of a cross encoder that search uses: its catalogue key and the
// scores of documents against a query.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors/reranker_error.h"

namespace vemrix {

class TextReranker {
  public:
    virtual ~TextReranker() = default;
    virtual std::string model_name() const = 0;
    // One relevance score per document, in document order.
    virtual RerankerResult<std::vector<float>> score(
        std::string_view query, std::span<const std::string_view> documents) const = 0;
};

}  // namespace vemrix
