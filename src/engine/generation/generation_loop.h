// The body of one generation: from the prompt's token ids to the last item
// of its token stream.
//
// Sizes the run, takes a KV cache from the model, prefills, echoes the
// prompt tokens (kind Prompt, BOS ids skipped), then per step: cancel,
// context and length checks, repetition penalty and n-gram blocking on a
// copy of the logits, the choice of the token, the stop-token test, the
// token's new text (through an incremental decoder that holds back a
// character until its last byte token has arrived), the send, and the
// one-token decode that yields the next logits. That decode is skipped when
// a limit (step budget, maximum length, context limit) ends the run after the
// token just sent: no forward pass runs whose logits nobody reads. Text the
// decoder still holds when the steps end (stop token, limit, cancel, or a
// failure) goes out as the last Generated item, so the pieces of a stream
// join to the decode of all its generated ids.
//
// A send that finds the receiving end gone and a set cancel flag end the run
// with success; every other failure is returned (the caller sends it as the
// stream's error item). The cache is sized once: the maximum length, capped
// by the model's context limit (never below the prompt), plus the loop
// mode's number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/result.h"
#include "engine/generation/decoder_backend.h"
#include "engine/config/generation_config.h"
#include "engine/generation/token_channel.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

inline constexpr const char* kGeneratorLogTarget = "vemrix_transformers::decoder::generator";

// Maximum total length of a run: prompt + max_new_tokens when set (saturating),
// else max_length.
size_t generation_max_length(const GenerationConfig& config, size_t prompt_len);

// Positions the run's cache must hold before the loop mode's extra one: the
// maximum length capped by the context limit, but at least the prompt.
size_t generation_cache_positions(size_t max_length, size_t context_limit, size_t prompt_len);

Status generation_loop(const GenerationConfig& config, const std::vector<uint32_t>& prompt_ids,
                       std::shared_ptr<const DecoderLanguageModel> model, TokenSender sender,
                       AnyDecoderBackend backend, CancelFlag cancel);

}  // namespace vemrix
