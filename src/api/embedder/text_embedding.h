// The part of an embedding model that indexing and search use: its vector
// length, its catalogue key and batch encoding with the model's own pooling
// and normalisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors/embedder_error.h"

namespace vemrix {

class TextEmbedding {
  public:
    virtual ~TextEmbedding() = default;
    virtual uint64_t dimension() const = 0;
    virtual std::string model_name() const = 0;
    // One vector per text, in order.
    virtual EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const = 0;
};

}  // namespace vemrix
