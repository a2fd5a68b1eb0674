/*
 * Scores (query, document) pairs by tokenizing them, running the encoder on the CPU or GPU and
 * reading the classification head's first logit. The public scoring methods all end in
 * score_pair_views, which holds the whole pipeline; the others only reshape their input or, in
 * rerank, sort the result. Text travels as string views up to the tokenizer, so the caller's
 * strings must outlive the call.
 */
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

// Looks up the embeddings, normalizes them and runs the layers, in that order; the result is
// hidden states, since the head is applied later by score_pair_views. That method checks for a CPU
// encoder before calling this one.
Result<ArrayF32> CrossEncoder::forward_cpu(const Array<uint32_t>& ids, const ArrayF32& mask,
                                           const Array<uint32_t>& token_type_ids) const {
    const CpuEncoder& enc = cpu_encoder();
    VEMRIX_TRY(ArrayF32 embedded, embed_tokens_cpu(ids, &token_type_ids));
    VEMRIX_TRY(ArrayF32 normed, enc.embed_norm(embedded));
    const ArrayF32 owned_mask = mask.to_owned();
    return enc.run_layers(normed, owned_mask);
}

Result<std::vector<float>> CrossEncoder::score_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<std::pair<std::string_view, std::string_view>> views(pairs.begin(), pairs.end());
    return score_pair_views(views);
}

Result<std::vector<float>> CrossEncoder::score_documents(
    std::string_view query, const std::vector<std::string>& documents) const {
    std::vector<std::pair<std::string_view, std::string_view>> views;
    views.reserve(documents.size());
    for (const std::string& d : documents) views.emplace_back(query, d);
    return score_pair_views(views);
}

Result<std::vector<float>> CrossEncoder::score_pair_views(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) const {
    std::vector<float> scores;
    // An empty batch succeeds here, before the tokenizer, encoder or head is needed, so it gives
    // no error even on a model without a head.
    if (pairs.empty()) return scores;
    // The encoder reads the first window of a pair only: no overflowing
    // windows are made, and a long text is tokenized no further than that
    // window needs.
    auto encoded = tokenizer_.library().encode_pair_batch_first_window(pairs, true);
    if (!encoded.ok()) return wrap_tokenization_error(encoded.error());
    std::vector<TokenEncoding> encodings;
    encodings.reserve(encoded->size());
    // The vectors are moved out of the tokenizer's result, so `encoded` must not be read after
    // this loop.
    for (tokenizer::Encoding& e : *encoded)
        encodings.push_back(
            TokenEncoding{std::move(e.ids), std::move(e.attention_mask), std::move(e.type_ids)});
    const TokenBatch batch = token_batch_arrays(encodings);
    ArrayF32 hidden;
    // The CPU encoder wins when both exist. The GPU path needs an encoder and a context, and each
    // has its own error when absent.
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
    // Guards the read of column 0 below. Logits of shape [3, 2] give three scores, and the second
    // column is ignored.
    if (logits.ndim() != 2 || logits.dim(1) == 0)
        return Error("the classification head gives no score column");
    scores.reserve(logits.dim(0));
    for (size_t i = 0; i < logits.dim(0); ++i) scores.push_back(logits(i, 0));
    return scores;
}

Result<float> CrossEncoder::score_pair(std::string_view query, std::string_view document) const {
    // The span passed below points at this local, which therefore has to be a named variable that
    // lives through the call.
    const std::pair<std::string_view, std::string_view> pair{query, document};
    VEMRIX_TRY(std::vector<float> s, score_pair_views({&pair, 1}));
    // front() on an empty vector is undefined behaviour, so this check must come first.
    if (s.empty()) return Error("No score returned");
    return s.front();
}

Result<std::vector<std::pair<size_t, float>>> CrossEncoder::rerank(
    const std::string& query, const std::vector<std::string>& documents) const {
    std::vector<std::pair<size_t, float>> out;
    if (documents.empty()) return out;
    VEMRIX_TRY(std::vector<float> scores, score_documents(query, documents));
    // The order holds indices into `documents`: scores 0.2, 0.9, 0.5 come out as (1, 0.9), (2,
    // 0.5), (0, 0.2).
    for (size_t i : descending_score_order(scores)) out.emplace_back(i, scores[i]);
    return out;
}

}  // namespace vemrix
