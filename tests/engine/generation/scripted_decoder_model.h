// A scripted decoder model for the generation tests: the stories260k
// tokenizer (or another one), a CPU "layer stack" that only records what it was given, and
// logits whose highest entry is script[position] for the position of the
// last token processed (last id + 1 past the script). Every call is checked
// against what a sound backend must pass; violations are recorded, not
// thrown, so that a test sees them all.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/error.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "engine/tokenizer/tokenizer.h"

namespace vemrix::scripted_model {

inline const tokenizer::Tokenizer& stories_tokenizer() {
    static const tokenizer::Tokenizer tok =
        tokenizer::Tokenizer::from_file(std::string(VEMRIX_TEST_DATA_DIR) +
                                        "/tokenizer/stories260k/tokenizer.json")
            .value();
    return tok;
}

inline constexpr size_t kVocab = 512;

struct ForwardCall {
    size_t tokens;        // positions processed
    size_t offset;        // position offset given
    size_t cache_before;  // cache length before the call
    std::vector<size_t> mask_shape;
};

class ScriptedModel final : public DecoderLanguageModel, public CpuDecoderOps, public CpuDecoder {
  public:
    std::vector<uint32_t> script;  // script[p]: the favourite next id after position p
    GenerationLoop loop = GenerationLoop::Pipelined;
    size_t context_limit = 512;
    bool cpu = true;
    Device dev = Device::Cpu;
    std::optional<uint32_t> bos = 1;
    std::unordered_set<uint32_t> stops = {2};
    std::optional<std::string> fail_cache;   // new_cache fails with this
    std::optional<size_t> throw_at_forward;  // forward call number that throws
    std::function<void(size_t)> on_decode;   // called with the forward call number
    const tokenizer::Tokenizer* tok = nullptr;  // another tokenizer than stories260k's

    // What the model saw.
    mutable std::mutex mu;
    mutable std::vector<ForwardCall> calls;
    mutable std::vector<std::string> violations;
    mutable std::vector<size_t> cache_requests;
    mutable std::atomic<size_t> forwards{0};

    // ---- LanguageModel
    Device device() const override { return dev; }
    std::shared_ptr<WgpuContext> context() const override { return nullptr; }
    size_t vocab_size() const override { return kVocab; }
    size_t hidden_size() const override { return 2; }
    size_t num_layers() const override { return 1; }
    size_t num_heads() const override { return 1; }
    size_t max_position_embeddings() const override { return context_limit; }
    std::optional<uint32_t> eos_token_id() const override { return 2; }
    std::optional<uint32_t> pad_token_id() const override { return std::nullopt; }
    const tokenizer::Tokenizer& tokenizer() const override {
        return tok ? *tok : stories_tokenizer();
    }
    std::optional<uint32_t> bos_token_id() const override { return bos; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override {
        std::lock_guard lock(mu);
        cache_requests.push_back(max_len);
        if (fail_cache) return Error(*fail_cache);
        return CpuKVCache::new_boxed(1, batch, max_len, 1);
    }
    std::unordered_set<uint32_t> stop_token_ids() const override { return stops; }

    // ---- DecoderLanguageModel
    const CpuDecoderOps* cpu_ops() const override { return cpu ? this : nullptr; }
    const GpuDecoderOps* gpu_ops() const override { return nullptr; }
    GenerationLoop loop_kind() const override { return loop; }
    GenerationConfig default_generation_config() const override { return {}; }

    // ---- CpuDecoderOps: hidden [1, s, 2] = (id, position)
    const CpuDecoder& cpu_decoder() const override { return *this; }
    Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids, size_t offset) const override {
        const size_t s = ids.dim(1);
        ArrayF32 h = ArrayF32::zeros({1, s, 2});
        for (size_t i = 0; i < s; ++i) {
            h(0, i, 0) = static_cast<float>(ids(0, i));
            h(0, i, 1) = static_cast<float>(offset + i);
        }
        return h;
    }
    Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const override {
        const size_t s = hidden.dim(1);
        ArrayF32 logits = ArrayF32::zeros({1, s, kVocab});
        for (size_t i = 0; i < s; ++i) {
            const auto id = static_cast<uint32_t>(hidden(0, i, 0));
            const auto pos = static_cast<size_t>(hidden(0, i, 1));
            const uint32_t next = pos < script.size() ? script[pos] : (id + 1) % kVocab;
            for (size_t v = 0; v < kVocab; ++v) logits(0, i, v) = -static_cast<float>(v % 7);
            logits(0, i, next) = 10.0f;
        }
        return logits;
    }
    // A causal matrix [seq, past + seq].
    Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const override {
        return ArrayF32::full({seq_len, past_len + seq_len}, 1.0f);
    }

    // ---- CpuDecoder: one "layer" that passes the hidden states through
    ArrayF32 final_norm(const ArrayF32& hidden) const override { return hidden; }
    size_t num_kv_heads() const override { return 1; }
    size_t head_dim() const override { return 2; }
    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask, size_t offset,
                                    KVCache* cache, size_t, size_t) const override {
        const size_t n = forwards.fetch_add(1);
        if (throw_at_forward && *throw_at_forward == n) invariant_stop("scripted layer stop");
        if (on_decode) on_decode(n);
        const size_t s = hidden.dim(1);
        const size_t before = cache ? cache->seq_length() : 0;
        {
            std::lock_guard lock(mu);
            calls.push_back(
                {s, offset, before, std::vector<size_t>(mask.shape().begin(), mask.shape().end())});
            if (offset != before)
                violations.push_back("offset " + std::to_string(offset) + " != cache " +
                                     std::to_string(before));
            if (mask.shape().back() != before + s)
                violations.push_back("mask length " + std::to_string(mask.shape().back()) +
                                     " != " + std::to_string(before + s));
            for (size_t i = 0; i < s; ++i)
                if (static_cast<size_t>(hidden(0, i, 1)) != offset + i)
                    violations.push_back("embedding position");
        }
        if (cache) VEMRIX_TRY_STATUS(cache->increment_len(s));
        return hidden;
    }
};

}  // namespace vemrix::scripted_model
