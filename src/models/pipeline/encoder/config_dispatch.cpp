/*
 * Chooses which configuration class parses a model's config.json text and hands the result on as a
 * shared pointer to const. Each loader tests the model family through ModelWeights or the raw
 * text, then goes through one template that does the parsing and the error wrapping. The head
 * loaders run later, on the parsed configuration: they take the pooling from it, and the
 * classifier also goes back to the raw text for its label names.
 */
#include "models/pipeline/encoder/config_dispatch.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/json/json_reader.h"
#include "models/encoder_configs/bert_config.h"
#include "models/encoder_configs/distilbert_config.h"
#include "models/encoder_configs/labels.h"
#include "models/encoder_configs/mpnet_config.h"
#include "models/encoder_configs/minilm_cross_encoder_config.h"
#include "models/encoder_configs/roberta_config.h"

namespace vemrix {

namespace {

// C needs a static deserialize that takes the JSON text and returns Result<C>, and a pointer to it
// must convert to SharedModelConfig.
template <typename C>
Result<SharedModelConfig> read_shared(const ModelWeights& weights) {
    Result<C> c = C::deserialize(weights.config_json());
    // The parse error goes through the weights object, which turns it into the error the caller
    // sees.
    if (!c.ok()) return weights.config_error(std::move(c).error());
    return SharedModelConfig(std::make_shared<const C>(std::move(c).value()));
}

}  // namespace

Result<SharedModelConfig> load_classifier_config(const ModelWeights& weights) {
    if (weights.is_distilbert()) return read_shared<DistilBertConfig>(weights);
    if (weights.is_roberta() || weights.is_distilroberta())
        return read_shared<RobertaConfig>(weights);
    return read_shared<BertConfig>(weights);
}

Result<SharedModelConfig> load_sentence_encoder_config(const ModelWeights& weights) {
    if (weights.is_distilbert()) return read_shared<DistilBertConfig>(weights);
    if (weights.is_roberta() || weights.is_distilroberta())
        return read_shared<RobertaConfig>(weights);
    if (weights.is_mpnet()) return read_shared<MpnetConfig>(weights);
    return read_shared<BertConfig>(weights);
}

Result<SharedModelConfig> load_cross_encoder_config(const ModelWeights& weights) {
    // A plain, case-sensitive search over the whole text, not a lookup of one field: the string
    // counts wherever it stands, in a key or a value.
    if (weights.config_json().find("cross-encoder/ms-marco-MiniLM") != std::string::npos)
        return read_shared<MiniLMCrossEncoderConfig>(weights);
    return read_shared<BertConfig>(weights);
}

std::optional<std::vector<std::string>> read_label_maps(std::string_view config_json) {
    JsonReader reader(config_json);
    auto doc = reader.read_value();
    // The order matters: doc may be dereferenced only once ok() has held.
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    auto it = doc->find("id2label");
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    std::vector<std::pair<uint64_t, std::string>> pairs;
    // The document keeps its object keys sorted: byte order of the key text.
    for (auto e = it->begin(); e != it->end(); ++e) {
        // One unusable entry is skipped rather than discarding the whole map. An empty "id2label"
        // object still reaches the final call with no pairs, unlike a missing one, which gives
        // none.
        if (!e.value().is_string()) continue;
        if (auto index = parse_label_index(e.key()))
            pairs.emplace_back(*index, e.value().get<std::string>());
    }
    // Byte order is not numeric order: keys "0", "2" and "10" arrive as "0", "10", "2", so the
    // pairs still need sorting by index here.
    return labels_in_logit_order(std::move(pairs));
}

PoolingStrategy head_pooling(const ModelConfig& config) {
    // Encoder-decoder classifiers (BART) read the last token; every encoder
    // family served here reads the first.
    return config.model_type() == "bart" ? PoolingStrategy::LastToken : PoolingStrategy::Cls;
}

Result<ClassificationHead> load_classifier_head(const ModelWeights& weights,
                                                const ModelConfig& config,
                                                const LoadConfig& load_config) {
    return ClassificationHead::from_weights(weights, load_config.weight_dtype,
                                            read_label_maps(weights.config_json()),
                                            head_pooling(config));
}

Result<ClassificationHead> load_cross_encoder_head(const ModelWeights& weights,
                                                   const ModelConfig& config,
                                                   const LoadConfig& load_config) {
    return ClassificationHead::from_weights(weights, load_config.weight_dtype, std::nullopt,
                                            head_pooling(config));
}

}  // namespace vemrix
