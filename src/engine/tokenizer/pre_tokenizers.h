// Pre-tokenization: splitting normalized text into words before the model
// sees them, and the byte-level alphabet shared with the decoder.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/normalized_string.h"

namespace vemrix::tokenizer {

// A token as a model produces it: offsets are bytes of its piece.
struct Token {
    uint32_t id = 0;
    std::string value;
    Offsets offsets{0, 0};
};

struct Split {
    NormalizedString normalized;
    std::optional<std::vector<Token>> tokens;  // set for added tokens and after the model ran
};

// The text as a list of pieces, each with its alignment to the original.
class PreTokenizedString {
public:
    explicit PreTokenizedString(std::string_view original);
    ~PreTokenizedString() { give_split_buffer(std::move(splits_)); }
    PreTokenizedString(PreTokenizedString&&) = default;
    PreTokenizedString& operator=(PreTokenizedString&&) = default;

    // Replaces every piece without tokens by the pieces f returns (empty
    // pieces dropped).
    template <typename F>
    void split(F&& f) {
        // Room for about one piece per six bytes (words and the marks around
        // them), so the list rarely grows.
        size_t bytes = 0;
        for (const Split& s : splits_)
            if (!s.tokens) bytes += s.normalized.len();
        std::vector<Split> out = take_split_buffer(std::max(splits_.size() + splits_.size() / 4, bytes / 6) + 4);
        for (size_t i = 0; i < splits_.size(); ++i) {
            Split& s = splits_[i];
            if (s.tokens) {
                out.push_back(std::move(s));
                continue;
            }
            f(i, std::move(s.normalized), out);
        }
        splits_.swap(out);
        give_split_buffer(std::move(out));
    }
    // Applies f to every piece without tokens.
    template <typename F>
    void normalize(F&& f) {
        for (auto& s : splits_)
            if (!s.tokens) f(s.normalized);
    }

    std::vector<Split>& splits() { return splits_; }
    const std::vector<Split>& splits() const { return splits_; }
    size_t original_len() const { return original_len_; }

private:
    // An empty list with room for `n` pieces, from the lists this thread
    // gave back when there is one.
    static std::vector<Split> take_split_buffer(size_t n);
    // Empties `v` and keeps its room for take_split_buffer().
    static void give_split_buffer(std::vector<Split>&& v);

    std::vector<Split> splits_;
    size_t original_len_;
};

// Adds non-empty pieces to `out`.
inline void push_pieces(std::vector<NormalizedString>&& pieces, std::vector<Split>& out) {
    for (auto& p : pieces)
        if (!p.empty()) out.push_back(Split{std::move(p), std::nullopt});
}

// Adds the non-empty pieces of n.split(matches, behavior) to `out`.
void push_split(NormalizedString&& n, const std::vector<MatchPiece>& matches, SplitBehavior behavior,
                std::vector<Split>& out);

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(PreTokenizedString& s) const = 0;
};

using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

Result<PreTokenizerPtr> pre_tokenizer_from_json(const Json& j, const std::string& path);

// The GPT-2 byte alphabet: byte -> printable character, and back.
const std::array<char32_t, 256>& bytes_to_chars();
// Byte of a byte-level character, or -1.
int char_to_byte(char32_t c);

// Splits on whitespace and punctuation the way BERT does.
bool is_bert_punctuation(char32_t c);

}  // namespace vemrix::tokenizer
