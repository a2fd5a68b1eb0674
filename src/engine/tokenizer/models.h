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
    virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
    // Largest id + 1.
    virtual size_t vocab_size() const = 0;
};

using ModelPtr = std::shared_ptr<const Model>;

// How far a vocabulary's largest id may lie beyond its token count.
inline constexpr uint64_t kVocabIdGapLimit = uint64_t{1} << 20;

// Token -> id table with the id -> token table, compact (strings end to
// end, indexes of 32-bit numbers).
class VocabTable {
  public:
    // Adds `token` with `id`; a repeated token keeps its last id.
    void add(std::string_view token, uint32_t id) {
        strings_.append(token);
        ids_.push_back(id);
    }
    // Makes room for `entries` more tokens of `bytes` in all.
    void reserve(size_t entries, size_t bytes) {
        strings_.reserve(entries, bytes);
        ids_.reserve(ids_.size() + entries);
    }
    // Indexes the tokens and builds the id -> token table once all are
    // added; refuses ids that leave too large a gap (`path` names the
    // vocabulary in errors).
    Status finish(const std::string& path);

    std::optional<uint32_t> id_of(std::string_view token) const {
        const auto e = strings_.find(token);
        if (!e) return std::nullopt;
        return ids_[*e];
    }
    std::optional<std::string_view> at(uint32_t id) const {
        if (id >= reverse_.size() || reverse_[id] == kNone) return std::nullopt;
        return strings_.at(reverse_[id]);
    }
    // Largest id + 1.
    size_t id_bound() const { return reverse_.size(); }
    // Tokens as added (a repeated one more than once).
    size_t size() const { return strings_.size(); }
    std::string_view token(uint32_t entry) const { return strings_.at(entry); }

  private:
    static constexpr uint32_t kNone = ~uint32_t{0};
    TokenStrings strings_;
    std::vector<uint32_t> ids_;      // per entry (kNone: repeated later)
    std::vector<uint32_t> reverse_;  // entry of each id
};

// Merges as the file lists them: the two token strings of each.
class MergeList {
  public:
    void add(std::string_view a, std::string_view b) {
        bytes_.append(a);
        starts_.push_back(static_cast<uint32_t>(bytes_.size()));
        bytes_.append(b);
        starts_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    size_t size() const { return starts_.size() / 2; }
    // Makes room for `merges` more merges of `bytes` in all.
    void reserve(size_t merges, size_t bytes) {
        bytes_.reserve(bytes_.size() + bytes);
        starts_.reserve(starts_.size() + 2 * merges);
    }
    std::pair<std::string_view, std::string_view> at(size_t i) const {
        const std::string_view all(bytes_);
        return {all.substr(starts_[2 * i], starts_[2 * i + 1] - starts_[2 * i]),
                all.substr(starts_[2 * i + 1], starts_[2 * i + 2] - starts_[2 * i + 1])};
    }

  private:
    std::string bytes_;
    std::vector<uint32_t> starts_{0};
};

// The vocabulary and merges of a "model" object, read while the file is
// parsed rather than from the tree. A bad entry is kept as the first error
// and reported only if the model reads that part.
struct StreamedModelParts {
    enum class Shape { Absent, Object, Array };
    Shape vocab_shape = Shape::Absent;
    VocabTable vocab;     // {"token": id}
    TokenStrings pieces;  // [[piece, score], ...]: entry k is piece k
    std::vector<double> scores;
    std::optional<Error> vocab_error;  // first bad entry of either shape
    bool has_merges = false;
    MergeList merges;
    std::optional<Error> merges_error;
};

// Builds the model of a tokenizer.json "model" object (its kind inferred
// from the fields when "type" is absent) with its streamed parts.
Result<ModelPtr> model_from_json(const Json& j, const std::string& path, StreamedModelParts parts);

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
    static Result<std::shared_ptr<BpeModel>> create(VocabTable vocab, const MergeList& merges,
                                                    BpeOptions options);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override {
        return vocab_.id_of(token);
    }
    std::optional<std::string_view> id_to_token(uint32_t id) const override {
        return vocab_.at(id);
    }
    size_t vocab_size() const override { return vocab_.id_bound(); }

    // Number of entries in the word cache (for tests).
    size_t cache_size() const;
    void set_cache_enabled(bool on) { cache_enabled_ = on; }

  private:
    struct Symbol {
        uint32_t id;
        uint32_t len;  // bytes of the piece
    };
    Status merge_word(std::string_view w, std::vector<Symbol>& symbols) const;
    // One word through the cache and the merge loop; offsets shifted by `shift`.
    Status tokenize_word(std::string_view word, size_t shift, std::vector<Token>& out) const;
    void merge_all(std::vector<Symbol>& symbols) const;

    VocabTable vocab_;
    PairMap merges_;  // (left id, right id) -> (rank, merged id)
    BpeOptions opt_;
    std::array<int64_t, 512>
        small_char_ids_{};                 // ids of single characters below U+0200 (-1 if none)
    std::array<int64_t, 256> byte_ids_{};  // ids of "<0xNN>" tokens (-1 if none)
    bool cache_enabled_ = true;
    // SentencePiece-style vocabularies (words marked by a leading "▁", no
    // token with "▁" after another character): no merge crosses the start
    // of a word, so a piece is merged word by word (through the cache).
    bool split_at_word_marks_ = false;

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
    static Result<std::shared_ptr<WordPieceModel>> create(VocabTable vocab, std::string unk,
                                                          std::string prefix, size_t max_chars);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override {
        return vocab_.id_of(token);
    }
    std::optional<std::string_view> id_to_token(uint32_t id) const override {
        return vocab_.at(id);
    }
    size_t vocab_size() const override { return vocab_.id_bound(); }

  private:
    VocabTable vocab_;
    std::string unk_;
    std::string prefix_;
    size_t max_chars_ = 100;
    size_t max_token_bytes_ = 0;
    // A bit per slot of the (finished) hash of every token: a clear bit
    // means no token has that text, so the candidate needs no lookup. A set
    // bit may be another token's (the lookup decides).
    std::vector<uint64_t> token_bits_;
    bool may_be_token(uint64_t finished_hash) const {
        const size_t slot = hash_slot(finished_hash, token_bits_.size() * 64);
        return (token_bits_[slot / 64] >> (slot % 64)) & 1;
    }
};

class WordLevelModel final : public Model {
  public:
    WordLevelModel(VocabTable vocab, std::string unk)
        : vocab_(std::move(vocab)), unk_(std::move(unk)) {}
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override {
        return vocab_.id_of(token);
    }
    std::optional<std::string_view> id_to_token(uint32_t id) const override {
        return vocab_.at(id);
    }
    size_t vocab_size() const override { return vocab_.id_bound(); }

  private:
    VocabTable vocab_;
    std::string unk_;
};

// Unigram language model; the best segmentation by Viterbi.
class UnigramModel final : public Model {
  public:
    // `pieces` indexed (first occurrence), one score per piece.
    static Result<std::shared_ptr<UnigramModel>> create(TokenStrings pieces,
                                                        std::vector<double> scores,
                                                        std::optional<uint32_t> unk_id,
                                                        bool byte_fallback);
    Status tokenize(std::string_view piece, std::vector<Token>& out) const override;
    std::optional<uint32_t> token_to_id(std::string_view token) const override {
        return pieces_.find(token);
    }
    std::optional<std::string_view> id_to_token(uint32_t id) const override {
        if (id >= pieces_.size()) return std::nullopt;
        return pieces_.at(id);
    }
    size_t vocab_size() const override { return pieces_.size(); }

  private:
    TokenStrings pieces_;  // entry k is piece k; a repeated piece is found as its first
    std::vector<double> scores_;
    std::optional<uint32_t> unk_id_;
    bool byte_fallback_ = false;
    double min_score_ = 0.0;
    size_t max_piece_bytes_ = 0;
    // A bit per slot of the (finished) hashes of every piece's prefixes at
    // character ends: a clear bit means no piece starts with that text, so
    // the lattice stops extending there. A set bit may be another prefix's
    // (the lookup decides), so what is found never changes.
    std::vector<uint64_t> prefix_bits_;
    bool may_be_prefix(uint64_t finished_hash) const {
        const size_t slot = hash_slot(finished_hash, prefix_bits_.size() * 64);
        return (prefix_bits_[slot / 64] >> (slot % 64)) & 1;
    }
};

}  // namespace vemrix::tokenizer
