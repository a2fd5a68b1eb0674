/*
 * Classifies texts by running them through a tokenizer, an encoder and a classification head.
 * forward does that work for a whole batch and returns raw logits; predict_batch turns them into
 * probabilities, and predict is a batch of one. The encoder runs on the GPU or the CPU, but both
 * paths leave the hidden states in the same array type, so one head call serves both.
 */
#include "models/sequence_classifier/sequence_classifier.h"

#include "engine/cpu/kernels/softmax.h"
#include "engine/model_interfaces/error_wrappers.h"

namespace vemrix {

SequenceClassifier::SequenceClassifier(EncoderPipeline pipeline,
                                       std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                                       SharedModelConfig config)
    : pipeline_(std::move(pipeline)), tokenizer_(std::move(tokenizer)), config_(std::move(config)) {
    // Reads the member pipeline_, because the parameter has already been moved from. Without a
    // head, or with a head that has no labels, labels_ stays empty.
    if (pipeline_.head && pipeline_.head->labels) labels_ = *pipeline_.head->labels;
}

Result<std::unique_ptr<SequenceClassifier>> SequenceClassifier::load(
    const std::filesystem::path& model_dir, Device device, std::shared_ptr<WgpuContext> context,
    const std::optional<LoadConfig>& options) {
    VEMRIX_TRY(LoadedEncoder loaded, EncoderLoader::load_sequence_classifier(
                                         model_dir, device, std::move(context), options));
    return std::make_unique<SequenceClassifier>(
        std::move(loaded.pipeline), std::move(loaded.tokenizer), std::move(loaded.config));
}

Result<std::vector<std::vector<float>>> SequenceClassifier::forward(
    const std::vector<std::string>& texts) const {
    std::vector<std::vector<float>> out;
    // An empty batch succeeds before the encoder and head are checked, so it gives no error even
    // when those are absent.
    if (texts.empty()) return out;
    auto encoded = tokenizer_.encode_batch(texts);
    if (!encoded.ok()) return wrap_tokenization_error(encoded.error());
    const TokenBatch batch = token_batch_arrays(*encoded);
    ArrayF32 hidden;
    // The GPU encoder wins when both encoders are present; the CPU one is used only without it.
    if (pipeline_.gpu_encoder) {
        if (!pipeline_.context) return Error("GPU context required for GPU encoder");
        VEMRIX_TRY(hidden, run_gpu_encoder(*pipeline_.gpu_encoder, pipeline_.context, batch.ids,
                                           batch.mask, &batch.type_ids));
    } else {
        if (!pipeline_.cpu_encoder) return Error("No CPU encoder available");
        const CpuEncoder& enc = *pipeline_.cpu_encoder;
        VEMRIX_TRY(ArrayF32 embedded, pipeline_.embeddings.embed_cpu(batch.ids, &batch.type_ids));
        // The embeddings are normalised before the layers run, since run_layers takes the
        // normalised array.
        VEMRIX_TRY(ArrayF32 normed, enc.embed_norm(embedded));
        VEMRIX_TRY(hidden, enc.run_layers(normed, batch.mask));
    }
    if (!pipeline_.head) return Error("No classification head available");
    VEMRIX_TRY(ArrayF32 logits, pipeline_.head->forward(hidden, &batch.mask));
    for (size_t i = 0; i < logits.dim(0); ++i) out.push_back(logits.row(i).to_vector());
    return out;
}

Result<std::vector<std::vector<float>>> SequenceClassifier::predict_batch(
    const std::vector<std::string>& texts) const {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    VEMRIX_TRY(std::vector<std::vector<float>> rows, forward(texts));
    // Each text is normalised on its own, so its scores sum to about 1: logits {0, 0} become {0.5,
    // 0.5}.
    for (auto& r : rows) softmax_inplace(r);
    return rows;
}

Result<std::vector<float>> SequenceClassifier::predict(const std::string& text) const {
    VEMRIX_TRY(std::vector<std::vector<float>> rows, predict_batch({text}));
    // Guards front(), which is undefined on an empty vector.
    if (rows.empty()) return Error("No results");
    return std::move(rows.front());
}

}  // namespace vemrix
