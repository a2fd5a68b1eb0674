// DecoderGenerator: the generation engine of one loaded decoder model. Built
// once per task object; read-only afterwards and safe to use from several
// threads at once. Each generation gets its own handles to the model and the
// backend, so a running generation keeps both alive after the generator goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/generation/decoder_backend.h"
#include "engine/config/generation_config.h"
#include "engine/generation/token_channel.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

class DecoderGenerator {
  public:
    // Chooses the backend from the model's device: CPU, or GPU with the
    // model's context ("gpu model requires WgpuContext" without one). A CPU
    // model builds no GPU state.
    static Result<DecoderGenerator> create(std::shared_ptr<const DecoderLanguageModel> model);

    // The prompt's ids: encoded without special tokens, then the model's BOS
    // id put in front when config.add_bos asks for it and the ids do not
    // already start with it. Errors: "tokenization failed: {}".
    Result<std::vector<uint32_t>> encode_prompt(std::string_view prompt,
                                                const GenerationConfig& config) const;

    // Encodes the prompt (its error is returned and nothing starts), then
    // starts the generation on a thread of its own and returns the receiving
    // end of its token channel (32 items). Dropping the receiving end ends
    // the generation at its next send.
    Result<TokenReceiver> generate_stream(std::string_view prompt, const GenerationConfig& config,
                                          CancelFlag cancel = nullptr) const;
    // The same from ids already encoded.
    Result<TokenReceiver> generate_stream_ids(std::vector<uint32_t> prompt_ids,
                                              const GenerationConfig& config,
                                              CancelFlag cancel = nullptr) const;

    const std::shared_ptr<const DecoderLanguageModel>& model() const { return model_; }
    const AnyDecoderBackend& backend() const { return backend_; }

  private:
    DecoderGenerator(std::shared_ptr<const DecoderLanguageModel> model, AnyDecoderBackend backend)
        : model_(std::move(model)), backend_(std::move(backend)) {}

    std::shared_ptr<const DecoderLanguageModel> model_;
    AnyDecoderBackend backend_;
};

}  // namespace vemrix
