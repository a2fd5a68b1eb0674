// A tokenizer read from a tokenizer.json file: normalizer, pre-tokenizer,
// vocabulary model, post-processor, decoder, added tokens, truncation and
// padding. Encoding and decoding are const and may run from many threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/added_vocabulary.h"
#include "engine/tokenizer/decoders.h"
#include "engine/tokenizer/encoding.h"
#include "engine/tokenizer/models.h"
#include "engine/tokenizer/normalizers.h"
#include "engine/tokenizer/post_processors.h"
#include "engine/tokenizer/pre_tokenizers.h"

namespace vemrix::tokenizer {

struct ParsedTokenizerJson;

class Tokenizer {
  public:
    // Reads and parses a tokenizer.json file.
    static Result<Tokenizer> from_file(const std::string& path);
    // from_file for a model's tokenizer.json, whose failures all name the
    // file: a regular file that cannot be read or parsed gives
    // "cannot parse {path:?}" with the reader's error as its cause.
    static Result<Tokenizer> from_model_file(const std::filesystem::path& path);
    // Parses tokenizer.json text.
    static Result<Tokenizer> from_json_string(std::string_view json);

    // Encodes one text; offsets are code points of `text`. Invalid UTF-8 is an error.
    Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
    Result<Encoding> encode_pair(std::string_view text, std::string_view pair,
                                 bool add_special_tokens) const;
    // Encodes texts in parallel on the worker pool, keeping their order;
    // pads the batch when padding is set. The first failing text fails all.
    Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts,
                                               bool add_special_tokens) const;
    Result<std::vector<Encoding>> encode_pair_batch(
        const std::vector<std::pair<std::string, std::string>>& pairs,
        bool add_special_tokens) const;
    // Pairs for a model that reads only the first window: the same ids,
    // masks and type ids as encode_pair_batch, without overflowing windows.
    // With truncation to the right and no stride, a long text is encoded
    // only as far as it takes to settle the kept tokens (memory follows the
    // kept window, not the text).
    Result<Encoding> encode_pair_first_window(std::string_view text, std::string_view pair,
                                              bool add_special_tokens) const;
    Result<std::vector<Encoding>> encode_pair_batch_first_window(
        std::span<const std::pair<std::string_view, std::string_view>> pairs,
        bool add_special_tokens) const;
    // Number of tokens of `text` (no special tokens, no truncation), counted
    // window by window so that memory does not grow with the text.
    Result<size_t> count_tokens(std::string_view text) const;

    // Text of the ids (unknown ids are skipped).
    Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;
    Result<std::vector<std::string>> decode_batch(const std::vector<std::vector<uint32_t>>& ids,
                                                  bool skip_special_tokens) const;

    // Added tokens first, then the model's vocabulary.
    std::optional<uint32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(uint32_t id) const;
    bool is_special_id(uint32_t id) const;
    // Ids up to the largest known id + 1 (added tokens included when asked).
    size_t vocab_size(bool with_added_tokens = true) const;
    const std::vector<AddedToken>& added_tokens() const { return added_->tokens(); }

    // Truncation applies to every encoding; refused when the stride does not
    // fit in the length left after the special tokens.
    Status set_truncation(std::optional<TruncationParams> params);
    void set_padding(std::optional<PaddingParams> params) { padding_ = std::move(params); }
    const std::optional<TruncationParams>& truncation() const { return truncation_; }
    const std::optional<PaddingParams>& padding() const { return padding_; }
    // Batch encoding on the worker pool (default) or one text after another.
    void set_parallelism(bool on) { parallel_ = on; }

    const Model& model() const { return *model_; }

  private:
    static Result<Tokenizer> from_parsed(ParsedTokenizerJson parsed);
    Result<Encoding> encode_one(std::string_view text, uint32_t type_id) const;
    // The first `cap` tokens of encode_one(text) (all of them when fewer).
    Result<Encoding> encode_head(std::string_view text, uint32_t type_id, size_t cap) const;
    Result<Encoding> finish(Encoding a, std::optional<Encoding> b, bool add_special_tokens,
                            bool keep_overflowing = true) const;

    NormalizerPtr normalizer_;
    PreTokenizerPtr pre_tokenizer_;
    ModelPtr model_;
    PostProcessorPtr post_processor_;
    DecoderPtr decoder_;
    std::shared_ptr<const AddedVocabulary> added_;
    std::optional<TruncationParams> truncation_;
    std::optional<PaddingParams> padding_;
    bool parallel_ = true;
};

}  // namespace vemrix::tokenizer
