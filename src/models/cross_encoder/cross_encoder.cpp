#include "models/cross_encoder/cross_encoder.h"

#include "engine/model_interfaces/error_wrappers.h"
#include "engine/base/score_order.h"

namespace vemrix {

Result<std::unique_ptr<CrossEncoder>> CrossEncoder::load(const std::filesystem::path& model_dir,
                                                         Device device,
                                                         std::shared_ptr<WgpuContext> context,
                                                         const std::optional<LoadConfig>& options,
                                                         std::optional<ModelType> model_type) {
    VEMRIX_TRY(LoadedEncoder loaded,
               EncoderLoader::load_cross_encoder(model_dir, device, std::move(context), options,
                                                 model_type));
    return std::make_unique<CrossEncoder>(std::move(loaded));
}

Result<ArrayF32> CrossEncoder::forward_cpu(const Array<uint32_t>& ids, const ArrayF32& mask,
                                           const Array<uint32_t>& token_type_ids) const {
    const CpuEncoder& enc = cpu_encoder();
    VEMRIX_TRY(ArrayF32 embedded, embed_tokens_cpu(ids, &token_type_ids));
    VEMRIX_TRY(ArrayF32 normed, enc.embed_norm(embedded));
    const ArrayF32 owned_mask = mask.to_owned();
    return enc.forward(normed, owned_mask);
}

Result<std::vector<float>> CrossEncoder::score_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<float> scores;
    if (pairs.empty()) return scores;
    auto encoded = tokenizer_.encode_pair_batch(pairs);
    if (!encoded.ok()) return wrap_tokenization_error(encoded.error());
    const TokenBatch batch = token_batch_arrays(*encoded);
    ArrayF32 hidden;
    if (cpu_encoder_if_any() != nullptr) {
        VEMRIX_TRY(hidden, forward_cpu(batch.ids, batch.mask, batch.type_ids));
    } else if (!has_gpu_encoder()) {
        return Error("No available CPU or GPU encoder implementation for this model.");
    } else if (!gpu_context()) {
        return Error("GPU model missing context");
    } else {
        VEMRIX_TRY(hidden, run_gpu_encoder(*gpu_encoder_if_any(), gpu_context(), batch.ids,
                                           batch.mask, &batch.type_ids));
    }
    if (!pipeline_.head) return Error("No classification head available");
    VEMRIX_TRY(ArrayF32 logits, pipeline_.head->forward(hidden, &batch.mask));
    if (logits.ndim() != 2 || logits.dim(1) == 0)
        return Error("the classification head gives no score column");
    scores.reserve(logits.dim(0));
    for (size_t i = 0; i < logits.dim(0); ++i) scores.push_back(logits(i, 0));
    return scores;
}

Result<float> CrossEncoder::score_pair(const std::string& query,
                                       const std::string& document) const {
    VEMRIX_TRY(std::vector<float> s, score_pairs({{query, document}}));
    if (s.empty()) return Error("No score returned");
    return s.front();
}

Result<std::vector<std::pair<size_t, float>>> CrossEncoder::rerank(
    const std::string& query, const std::vector<std::string>& documents) const {
    std::vector<std::pair<size_t, float>> out;
    if (documents.empty()) return out;
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(documents.size());
    for (const auto& d : documents) pairs.emplace_back(query, d);
    VEMRIX_TRY(std::vector<float> scores, score_pairs(pairs));
    for (size_t i : descending_score_order(scores)) out.emplace_back(i, scores[i]);
    return out;
}

}  // namespace vemrix
