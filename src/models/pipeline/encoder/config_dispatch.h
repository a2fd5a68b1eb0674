// Which configuration record reads an encoder's config.json, and the head
// loaders of the encoder loaders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/cpu/encoder/classification_head.h"
#include "engine/config/load_config.h"
#include "engine/config/model_config.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// By model_type (ASCII case ignored, whole value): "distilbert" DistilBERT,
// "roberta"/"distilroberta" RoBERTa, anything else BERT.
Result<SharedModelConfig> load_classifier_config(const ModelWeights& weights);
// As the classifier, with "mpnet" going to MPNet.
Result<SharedModelConfig> load_sentence_encoder_config(const ModelWeights& weights);
// MiniLM cross-encoder record when the text holds "cross-encoder/ms-marco-MiniLM",
// else BERT.
Result<SharedModelConfig> load_cross_encoder_config(const ModelWeights& weights);

// The classifier's label list from the config.json text: "id2label" entries
// whose key is an index and whose label a string, in key-byte order, sorted
// stably by index, gaps named "LABEL_{i}" (see labels_in_logit_order). None
// when the text does not parse or has no "id2label" object.
std::optional<std::vector<std::string>> read_label_maps(std::string_view config_json);

// Pooling in front of a classification head, from the parsed configuration.
PoolingStrategy head_pooling(const ModelConfig& config);

// ClassificationHead::from_weights with the labels of `read_label_maps`.
Result<ClassificationHead> load_classifier_head(const ModelWeights& weights,
                                                const ModelConfig& config,
                                                const LoadConfig& load_config);
// The same without labels.
Result<ClassificationHead> load_cross_encoder_head(const ModelWeights& weights,
                                                   const ModelConfig& config,
                                                   const LoadConfig& load_config);

}  // namespace vemrix
