// CrossEncoder: the loaded reranking model. A (query, document) pair goes
// through the encoder as one two-segment input (token types 0 and 1) and its
// score is the first logit of the classification head, unscaled.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/sentence_encoder/sentence_encoder.h"

namespace vemrix {

class CrossEncoder final : public EncoderModelParts {
  public:
    using EncoderModelParts::EncoderModelParts;

    // Fails when the weights hold no classification head.
    static Result<std::unique_ptr<CrossEncoder>> load(const std::filesystem::path& model_dir,
                                                      Device device,
                                                      std::shared_ptr<WgpuContext> context,
                                                      const std::optional<LoadConfig>& options,
                                                      std::optional<ModelType> model_type);

    // One score per pair, in input order, all pairs in one batch. Memory
    // follows the model's window, not the length of the texts.
    Result<std::vector<float>> score_pairs(
        const std::vector<std::pair<std::string, std::string>>& pairs) const;
    Result<std::vector<float>> score_pair_views(
        std::span<const std::pair<std::string_view, std::string_view>> pairs) const;
    // "No score returned" when nothing comes back.
    Result<float> score_pair(std::string_view query, std::string_view document) const;
    // Every document against one query (no copies of the texts).
    Result<std::vector<float>> score_documents(std::string_view query,
                                               const std::vector<std::string>& documents) const;
    // (document index, score), highest first; equal scores keep their input
    // order and NaN scores come last.
    Result<std::vector<std::pair<size_t, float>>> rerank(
        const std::string& query, const std::vector<std::string>& documents) const;

    // ids, mask and token types [pairs, seq] -> hidden [pairs, seq, hidden].
    Result<ArrayF32> forward_cpu(const Array<uint32_t>& ids, const ArrayF32& mask,
                                 const Array<uint32_t>& token_type_ids) const;
};

}  // namespace vemrix
