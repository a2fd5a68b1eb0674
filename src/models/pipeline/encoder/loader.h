// EncoderLoader: a model directory (config.json, tokenizer.json, weights,
// optional sentence_bert_config.json) into everything an encoder model runs
// with. Three variants differ only in the configuration record, the head and
// the pooling: sentence encoder (no head, Mean), cross encoder (head without
// labels, Cls) and sequence classifier (head with the id2label labels, Cls).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/result.h"
#include "engine/gpu/device/context.h"
#include "engine/config/load_config.h"
#include "engine/config/model_config.h"
#include "engine/hub/registry.h"
#include "models/pipeline/encoder/pipeline.h"
#include "engine/config/execution_plan.h"
#include "engine/tokenizer/tokenizer.h"

namespace vemrix {

struct LoadedEncoder {
    EncoderPipeline pipeline;
    // Truncation at the resolved maximum length (longest first, right side,
    // stride 0) and padding of every batch to its longest encoding on the
    // right with id 0, type 0 and "[PAD]", whatever tokenizer.json declares.
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
    SharedModelConfig config;
    std::optional<ModelType> model_type;
    // The resolved maximum sequence length.
    size_t max_sequence_length = 0;
};

class EncoderLoader {
  public:
    // Errors, in the order of the steps: the weights opener's, the
    // configuration reader's, "Tokenizer not found at {path}", "Failed to
    // load tokenizer: {}", the maximum-length error, the encoder builder's
    // ("GPU context required", ...), the head loader's, the pipeline
    // builder's.
    static Result<LoadedEncoder> load_sentence_encoder(const std::filesystem::path& model_dir,
                                                       Device device,
                                                       std::shared_ptr<WgpuContext> context,
                                                       const std::optional<LoadConfig>& options,
                                                       std::optional<ModelType> model_type);
    static Result<LoadedEncoder> load_cross_encoder(const std::filesystem::path& model_dir,
                                                    Device device,
                                                    std::shared_ptr<WgpuContext> context,
                                                    const std::optional<LoadConfig>& options,
                                                    std::optional<ModelType> model_type);
    static Result<LoadedEncoder> load_sequence_classifier(const std::filesystem::path& model_dir,
                                                          Device device,
                                                          std::shared_ptr<WgpuContext> context,
                                                          const std::optional<LoadConfig>& options);
};

// "Failed to load tokenizer: {}" around the tokenizer library's error.
Error wrap_tokenizer_load_error(const Error& e);

// A path in quoted form: between double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vemrix
