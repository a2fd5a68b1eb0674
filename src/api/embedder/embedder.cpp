/*
 * Wraps a loaded sentence encoder and gives its results and failures the embedder's own types. The
 * short encode calls pass empty options to the longer ones, which merge them with the stored
 * defaults in resolve before running the model. Similarity goes through the batch path and
 * compares the two resulting rows.
 */
#include "api/embedder/embedder.h"

#include <utility>

#include "api/model_checks/model_family_detection.h"
#include "api/model_checks/model_suitability.h"
#include "api/embedder/vector_similarity.h"

namespace vemrix {

// The size is read through model_, not the moved-from parameter. This relies on model_ being
// declared before dimension_, and the pointer must not be null.
Embedder::Embedder(std::unique_ptr<SentenceEncoder> model, EmbedOptions defaults, bool on_gpu,
                   ModelType model_type)
    : model_(std::move(model)),
      defaults_(defaults),
      on_gpu_(on_gpu),
      model_type_(model_type),
      dimension_(model_->model_hidden_size()) {}

EmbedderResult<void> Embedder::validate_model(ModelType model) {
    return validate_embedder_model(model);
}

EmbedderResult<ModelType> Embedder::detect_model_type(const std::filesystem::path& dir) {
    return detect_embedder_model_type(dir);
}

// value_or tests whether a field is set, not whether it is true, so an explicit false wins. With
// normalize=false in the call and nothing else set, the result is Mean pooling without
// normalisation.
EncodeOptions Embedder::resolve(const EmbedOptions& options) const {
    EncodeOptions out;
    out.pooling = options.pooling.value_or(defaults_.pooling.value_or(PoolingStrategy::Mean));
    out.normalize = options.normalize.value_or(defaults_.normalize.value_or(true));
    return out;
}

EmbedderResult<std::vector<float>> Embedder::encode(const std::string& text) const {
    return encode_with_options(text, {});
}

EmbedderResult<std::vector<float>> Embedder::encode_with_options(
    const std::string& text, const EmbedOptions& options) const {
    auto v = model_->encode(text, resolve(options));
    if (!v.ok()) return EmbedderError::EmbeddingFailed(std::move(v).error());
    return std::move(v).value();
}

EmbedderResult<std::vector<std::vector<float>>> Embedder::encode_batch(
    const std::vector<std::string>& texts) const {
    return encode_batch_with_options(texts, {});
}

EmbedderResult<std::vector<std::vector<float>>> Embedder::encode_batch_with_options(
    const std::vector<std::string>& texts, const EmbedOptions& options) const {
    auto rows = model_->encode_batch(texts, resolve(options));
    if (!rows.ok()) return EmbedderError::EmbeddingFailed(std::move(rows).error());
    return std::move(rows).value();
}

EmbedderResult<float> Embedder::similarity(const std::string& a, const std::string& b) const {
    auto rows = encode_batch({a, b});
    // Already an EmbeddingFailed from the batch call, so it is passed on without a second
    // wrapping.
    if (!rows.ok()) return std::move(rows).error();
    // Guards the two index accesses below.
    if (rows->size() != 2) {
        return EmbedderError::EmbeddingFailed(
            Error("Batch encoding returned a different number of vectors than texts"));
    }
    return embedder_cosine((*rows)[0], (*rows)[1]);
}

}  // namespace vemrix
