// ModelConfig: the one interface through which every family's configuration
// record is used (decoders: Llama, Mistral, Phi-3, Qwen2; encoders: BERT,
// MPNet, DistilBERT, RoBERTa, MiniLM cross-encoder).
//
// A family implements `metadata`, `layout` and `model_type`; the getters
// default to one field of a freshly built `metadata` (code that needs several
// facts calls `metadata` once instead). Records never change after reading
// and are shared read-only behind std::shared_ptr<const ModelConfig>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/activation.h"
#include "engine/weights/layout.h"
#include "engine/config/model_metadata.h"

namespace vemrix {

class ModelConfig {
  public:
    virtual ~ModelConfig() = default;

    // A new metadata record, owned by the caller.
    virtual ModelMetadata metadata() const = 0;
    // The weight names of the family, built anew on every call.
    virtual ModelLayout layout() const = 0;
    // A constant word: "llama", "mistral", "phi3", "qwen2", "bert",
    // "nomic_bert", "mpnet", "distilbert", "roberta", "bert_cross_encoder".
    virtual std::string_view model_type() const = 0;

    // The concrete record when it is a T, else null (the type-erased view).
    template <typename T>
    const T* as() const {
        return dynamic_cast<const T*>(this);
    }

    virtual uint64_t vocab_size() const { return metadata().vocab_size; }
    virtual uint64_t num_attention_heads() const { return metadata().num_attention_heads; }
    virtual uint64_t max_position_embeddings() const { return metadata().max_position_embeddings; }
    virtual uint64_t hidden_size() const { return metadata().hidden_size; }
    // The same answer as num_attention_heads.
    virtual uint64_t num_heads() const { return metadata().num_attention_heads; }
    virtual uint64_t num_layers() const { return metadata().num_layers; }
    virtual float layer_norm_eps() const { return metadata().norm_eps; }
    virtual Activation activation() const { return metadata().activation; }
    // Feed-forward width as the encoders report it; 0 by default (decoders).
    virtual uint64_t intermediate_size() const { return 0; }
    virtual bool default_flag_a() const { return false; }
    // The classifier's labels in logit order; none for models without labels.
    virtual const std::vector<std::string>* id2label() const { return nullptr; }
    virtual std::optional<uint64_t> num_labels() const { return std::nullopt; }
    virtual bool default_flag_b() const { return false; }
    // True exactly when problem_type is "multi_label_classification" (byte for byte).
    virtual bool is_multi_label() const;
};

using SharedModelConfig = std::shared_ptr<const ModelConfig>;

}  // namespace vemrix
