// LanguageModel: a loaded decoder model as text generation sees it: device,
// shape facts, tokenizer, special ids, KV caches, and the text side
// (tokenize, decode, stop set) with default bodies a family may override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"
#include "engine/config/execution_plan.h"
#include "engine/tokenizer/tokenizer.h"

namespace vemrix {

class WgpuContext;

class LanguageModel {
  public:
    virtual ~LanguageModel() = default;

    // The device of the decoder layers.
    virtual Device device() const = 0;
    // A new shared handle to the model's GPU context; none without one.
    virtual std::shared_ptr<WgpuContext> context() const = 0;
    // The concrete model when it is a T, else null.
    template <typename T>
    const T* as() const {
        return dynamic_cast<const T*>(this);
    }

    virtual size_t vocab_size() const = 0;
    virtual size_t hidden_size() const = 0;
    virtual size_t num_layers() const = 0;
    virtual size_t num_heads() const = 0;
    // The context limit of generation.
    virtual size_t max_position_embeddings() const = 0;
    virtual const tokenizer::Tokenizer& tokenizer() const = 0;

    virtual std::optional<uint32_t> eos_token_id() const = 0;
    // Every configured end-of-sequence id; none by default.
    virtual std::optional<std::vector<uint32_t>> eos_token_ids() const { return std::nullopt; }
    virtual std::optional<uint32_t> bos_token_id() const = 0;
    virtual std::optional<uint32_t> pad_token_id() const = 0;

    // A new cache for `batch` sequences of up to `max_len` positions.
    virtual Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const = 0;

    // The ids that end a generation: `eos_token_id` when present, and the id
    // of "<|eot_id|>" when the tokenizer knows it. Rebuilt on every call.
    virtual std::unordered_set<uint32_t> stop_token_ids() const;
    // `max_position_embeddings`.
    virtual size_t context_size() const { return max_position_embeddings(); }

    // The ids of one text with special tokens, as [1, n]. A tokenizer failure
    // reads "Tokenization failed: " and its message.
    virtual Result<Array<uint32_t>> tokenize(std::string_view text) const;
    // Texts encoded one by one into [B, L] (L the longest), padded with
    // `pad_token_id` (0 without one): after the ids when `pad_right`, before
    // them otherwise. "Cannot tokenize empty batch" for no texts.
    virtual Result<Array<uint32_t>> tokenize_batch(const std::vector<std::string>& texts,
                                                   bool pad_right) const;
    // Special tokens skipped; a failure reads "Decoding failed: " and its message.
    virtual Result<std::string> decode(std::span<const uint32_t> ids) const;
    virtual Result<std::vector<std::string>> decode_batch(
        const std::vector<std::vector<uint32_t>>& ids) const;

  protected:
    // The stop set of a family that stops on every configured end id and on
    // the named template tokens the tokenizer knows (Qwen2, Phi-3).
    std::unordered_set<uint32_t> stop_set_of(std::span<const uint32_t> eos_ids,
                                             std::initializer_list<std::string_view> tokens) const;
};

}  // namespace vemrix
