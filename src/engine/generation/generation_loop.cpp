#include "engine/generation/generation_loop.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_set>

#include "engine/base/log.h"
#include "engine/sampling/sampling.h"
#include "engine/generation/generation_job.h"
#include "engine/generation/generation_stats.h"
#include "engine/tokenizer/decode_stream.h"

namespace vemrix {

namespace {

bool generation_cancelled(const CancelFlag& cancel) {
    return (cancel && cancel->load(std::memory_order_relaxed)) || generation_jobs_closing();
}

Error tokenizer_decode_error(const Error& e) {
    return make_error("tokenizer decode error: {}", e.to_string());
}

}  // namespace

size_t generation_max_length(const GenerationConfig& config, size_t prompt_len) {
    if (!config.max_new_tokens) return config.max_length;
    const size_t extra = *config.max_new_tokens;
    if (extra > std::numeric_limits<size_t>::max() - prompt_len)
        return std::numeric_limits<size_t>::max();
    return prompt_len + extra;
}

size_t generation_cache_positions(size_t max_length, size_t context_limit, size_t prompt_len) {
    // The run never feeds a token once the history has reached the context
    // limit, so positions beyond it are never written.
    return std::max(std::min(max_length, context_limit), prompt_len);
}

Status generation_loop(const GenerationConfig& config, const std::vector<uint32_t>& prompt_ids,
                       std::shared_ptr<const DecoderLanguageModel> model, TokenSender sender,
                       AnyDecoderBackend backend, CancelFlag cancel) {
    // ---- setup
    if (prompt_ids.empty()) return Error("cannot generate from empty prompt");
    const size_t prompt_len = prompt_ids.size();
    const size_t context_limit = model->max_position_embeddings();
    const size_t max_length = generation_max_length(config, prompt_len);
    const GenerationLoop loop = model->loop_kind();
    const size_t cache_capacity =
        generation_cache_positions(max_length, context_limit, prompt_len) + to_number(loop);
    VEMRIX_DEBUG(
        kGeneratorLogTarget,
        "generation setup: prompt_len={}, max_len={}, cache_capacity={}, loop={}, backend={}",
        prompt_len, max_length, cache_capacity, to_string(loop), backend.name());

    VEMRIX_TRY(std::unique_ptr<KVCache> cache, model->new_cache(1, cache_capacity));
    VEMRIX_TRY(std::unique_ptr<TokenInput> token_input, backend.new_token_input());

    std::vector<uint32_t> history = prompt_ids;
    history.reserve(std::min(max_length, context_limit) + 1);
    GenerationStats stats;
    stats.start(prompt_len);

    const Array<uint32_t> prompt = Array<uint32_t>::from_vector({1, prompt_len}, prompt_ids);
    VEMRIX_TRY(std::vector<float> logits, backend.prefill(*model, prompt, *cache));
    stats.end_prefill();

    // ---- prompt echo
    const tokenizer::Tokenizer& tok = model->tokenizer();
    const std::optional<uint32_t> bos = model->bos_token_id();
    for (const uint32_t id : prompt_ids) {
        if (generation_cancelled(cancel)) {
            VEMRIX_DEBUG(kGeneratorLogTarget, "generation cancelled during prompt emission");
            return ok_status();
        }
        if (bos && *bos == id) continue;
        auto text = tok.decode(std::span<const uint32_t>(&id, 1), false);
        if (!text.ok()) return tokenizer_decode_error(text.error());
        if (!sender.send(GeneratedToken{std::move(text).value(), id, TokenKind::Prompt})) {
            VEMRIX_DEBUG(kGeneratorLogTarget, "receiver dropped, stopping generation");
            return ok_status();
        }
    }

    // ---- steps
    const std::unordered_set<uint32_t> stop_set = model->stop_token_ids();
    const size_t budget = config.max_new_tokens
                              ? *config.max_new_tokens
                              : (max_length > prompt_len ? max_length - prompt_len : 0);
    // Whether a limit ends the run before step `step` (logged when it does).
    auto limit_reached = [&](size_t step) {
        if (step >= budget) return true;
        if (history.size() >= context_limit) {
            VEMRIX_DEBUG(kGeneratorLogTarget, "context limit reached ({})", context_limit);
            return true;
        }
        if (history.size() >= max_length) {
            VEMRIX_DEBUG(kGeneratorLogTarget, "max length reached ({})", max_length);
            return true;
        }
        return false;
    };
    tokenizer::DecodeStream text_stream(false);
    bool receiver_gone = false;
    std::optional<uint32_t> last_token;
    auto send_piece = [&](std::string text, uint32_t token) {
        if (!sender.send(GeneratedToken{std::move(text), token, TokenKind::Generated})) {
            receiver_gone = true;
            return false;
        }
        stats.record_generated();
        return true;
    };
    const Status steps = [&]() -> Status {
        for (size_t step = 0; !limit_reached(step); ++step) {
            if (generation_cancelled(cancel)) {
                VEMRIX_DEBUG(kGeneratorLogTarget, "generation cancelled at step {}", step);
                break;
            }
            // The penalties and the draw consume the step's logits: nothing reads
            // them again before the next decode replaces them.
            if (config.repetition_penalty != 1.0f)
                apply_repetition_penalty(logits, history, config.repetition_penalty);
            if (config.no_repeat_ngram_size != 0)
                block_repeated_ngrams(logits, history, config.no_repeat_ngram_size);
            VEMRIX_TRY(const uint32_t token, sample_next_token(std::move(logits), config.strategy));
            if (stop_set.contains(token)) {
                VEMRIX_DEBUG(kGeneratorLogTarget, "stop token {} generated at step {}", token,
                             step);
                break;
            }
            history.push_back(token);
            last_token = token;

            // The stream returns text only once it is final: a character whose
            // bytes span several tokens goes out whole, once its run of byte
            // tokens has ended.
            auto piece = text_stream.step(tok, token);
            if (!piece.ok()) return tokenizer_decode_error(piece.error());
            if (piece->has_value() && !(*piece)->empty() &&
                !send_piece(std::move(**piece), token)) {
                VEMRIX_DEBUG(kGeneratorLogTarget, "receiver dropped at step {}", step);
                break;
            }

            // Logits nobody reads are not computed: when a limit ends the run
            // after this token, it is not fed to the model.
            if (limit_reached(step + 1)) break;
            VEMRIX_TRY_STATUS(backend.set_token(*token_input, token));
            VEMRIX_TRY(logits, backend.decode_one(*model, *token_input, history.size(), *cache));
        }
        return ok_status();
    }();

    // Whatever the stream still holds goes out as the last piece, so that the
    // pieces join to the text of every generated id (also before a failure).
    if (!receiver_gone && last_token) {
        auto rest = text_stream.finish(tok);
        if (!rest.ok()) return steps.ok() ? tokenizer_decode_error(rest.error()) : steps;
        if (rest->has_value()) send_piece(std::move(**rest), *last_token);
    }
    if (!steps.ok()) return steps;
    print_generation_stats(stats);
    return ok_status();
}

}  // namespace vemrix
