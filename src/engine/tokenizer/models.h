// Vocabulary models: turn one pre-tokenized piece into tokens.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/pre_tokenizers.h"
#include "engine/tokenizer/vocab.h"

namespace vemrix::tokenizer {

class Model {
public:
    virtual ~Model() = default;
    // Appends the tokens of `piece`; offsets are bytes of the piece.
    virtual Status tokenize(std::string_view piece, std::vector<Token>& out) const = 0;
    virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
    virtual const std::string* id_to_token(uint32_t id) const = 0;
    // Largest id + 1.
    virtual size_t vocab_size() const = 0;
};

using ModelPtr = std::shared_ptr<const Model>;

// Builds the model of a tokenizer.json "model" object (its kind inferred
// from the fields when "type" is absent).
Result<ModelPtr> model_from_json(const Json& j, const std::string& path);

// How far a vocabulary's largest id may lie beyond its token count.
inline constexpr uint64_t kVocabIdGapLimit = uint64_t{1} << 20;

// Shared id table: vocab map plus reverse strings.
struct VocabTable {
    StringIdMap map;
    std::vector<std::string> reverse;
    std::vector<bool> present;

    const std::string* at(uint32_t id) const {
        return id < reverse.size() && present[id] ? &reverse[id] : nullptr;
    }
    // Reads a {"token": id} object.
    static Result<VocabTable> from_object(const Json& j, const std::string& path);
    void build_reverse();
};

struct BpeOptions {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};

// Byte-pair encoding with a merge cache and a heap-driven linear merge loop.
class BpeModel final : public Model {
public:
    static Result<std::shared_ptr<BpeModel>> create(VocabTable vocab,
                                                    const std::vector<std::pair<std::string, std::string>>& merges,
                                                    BpeOptions options);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_.map, token); }
    const std::string* id_to_token(uint32_t id) const override { return vocab_.at(id); }
    size_t vocab_size() const override { return vocab_.reverse.size(); }

    // Number of entries in the word cache (for tests).
    size_t cache_size() const;
    void set_cache_enabled(bool on) { cache_enabled_ = on; }

private:
    struct Symbol {
        uint32_t id;
        uint32_t len;  // bytes of the piece
    };
    Status merge_word(std::string_view w, std::vector<Symbol>& symbols) const;
    void merge_all(std::vector<Symbol>& symbols) const;

    VocabTable vocab_;
    PairMap merges_;  // (left id, right id) -> (rank, merged id)
    BpeOptions opt_;
    std::array<int64_t, 512> small_char_ids_{};  // ids of single characters below U+0200 (-1 if none)
    std::array<int64_t, 256> byte_ids_{};        // ids of "<0xNN>" tokens (-1 if none)
    bool cache_enabled_ = true;

    static constexpr size_t kShards = 32;
    static constexpr size_t kShardCapacity = 2048;
    static constexpr size_t kMaxCachedWord = 256;
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, std::vector<Symbol>, StringHash, std::equal_to<>> map;
    };
    mutable std::array<Shard, kShards> cache_;
};

class WordPieceModel final : public Model {
public:
    static Result<std::shared_ptr<WordPieceModel>> create(VocabTable vocab, std::string unk, std::string prefix,
                                                          size_t max_chars);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_.map, token); }
    const std::string* id_to_token(uint32_t id) const override { return vocab_.at(id); }
    size_t vocab_size() const override { return vocab_.reverse.size(); }

private:
    VocabTable vocab_;
    StringIdMap continuing_;  // tokens that start with the prefix, keyed without it
    std::string unk_;
    std::string prefix_;
    size_t max_chars_ = 100;
    size_t max_token_bytes_ = 0;
};

class WordLevelModel final : public Model {
public:
    WordLevelModel(VocabTable vocab, std::string unk) : vocab_(std::move(vocab)), unk_(std::move(unk)) {}
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_.map, token); }
    const std::string* id_to_token(uint32_t id) const override { return vocab_.at(id); }
    size_t vocab_size() const override { return vocab_.reverse.size(); }

private:
    VocabTable vocab_;
    std::string unk_;
};

// Unigram language model; the best segmentation by Viterbi.
class UnigramModel final : public Model {
public:
    static Result<std::shared_ptr<UnigramModel>> create(std::vector<std::pair<std::string, double>> vocab,
                                                        std::optional<uint32_t> unk_id, bool byte_fallback);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override { return lookup(map_, token); }
    const std::string* id_to_token(uint32_t id) const override {
        return id < pieces_.size() ? &pieces_[id].first : nullptr;
    }
    size_t vocab_size() const override { return pieces_.size(); }

private:
    std::vector<std::pair<std::string, double>> pieces_;
    StringIdMap map_;
    std::optional<uint32_t> unk_id_;
    bool byte_fallback_ = false;
    double min_score_ = 0.0;
    size_t max_piece_bytes_ = 0;
};

}  // namespace vemrix::tokenizer
