// An Embedder seen through the TextEmbedding interface that indexing and
// search use: its own pooling and normalisation defaults apply.
#pragma once

#include <memory>

#include "api/embedder/text_embedding.h"
#include "api/embedder/embedder.h"

namespace vemrix {

class EmbedderEmbedding final : public TextEmbedding {
  public:
    explicit EmbedderEmbedding(Embedder embedder) : embedder_(std::move(embedder)) {}
    uint64_t dimension() const override { return embedder_.dimension(); }
    std::string model_name() const override { return std::string(embedder_.model_name()); }
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const override {
        return embedder_.encode_batch(std::vector<std::string>(texts.begin(), texts.end()));
    }
    const Embedder& embedder() const { return embedder_; }

  private:
    Embedder embedder_;
};

}  // namespace vemrix
