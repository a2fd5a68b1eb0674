/*
 * Builds a tokenizer from its JSON description and runs text through it in both directions.
 * Encoding splits out added tokens and normalizes, pre-tokenizes, runs the model on each remaining
 * piece, then truncates, post-processes and pads in finish. For text pairs whose overflow is not
 * wanted, a shorter path encodes growing prefixes until the tokens that truncation can keep have
 * settled. Loading has a fixed order, because added tokens need the normalizer and the truncation
 * check needs the post-processor. Encoding and decoding are const and use the model and added
 * vocabulary without a null check, relying on from_parsed having set both.
 */
#include "engine/tokenizer/tokenizer.h"

#include <array>
#include <filesystem>

#include "engine/base/pool.h"
#include "engine/files/file_mapping.h"
#include "engine/text/debug_text.h"
#include "engine/tokenizer/json_limits.h"
#include "engine/tokenizer/json_reader.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

namespace {

// An absent key means Right, for truncation and padding alike; a present value of the wrong type
// is an error, not a default.
Result<Direction> direction_from_json(const Json& j, const char* key, const std::string& path) {
    const Json* v = json_optional(j, key);
    if (v == nullptr) return Direction::Right;
    if (!v->is_string()) return field_error(path + "." + key, "expected \"Left\" or \"Right\"");
    const std::string s = v->get<std::string>();
    if (s == "Right" || s == "right") return Direction::Right;
    if (s == "Left" || s == "left") return Direction::Left;
    return field_error(path + "." + key, "expected \"Left\" or \"Right\"");
}

Result<TruncationParams> truncation_from_json(const Json& j, const std::string& path) {
    TruncationParams t;
    VEMRIX_TRY(uint64_t max_len, json_uint(j, "max_length", path, 512, UINT64_MAX));
    VEMRIX_TRY(uint64_t stride, json_uint(j, "stride", path, 0, UINT64_MAX));
    t.max_length = static_cast<size_t>(max_len);
    t.stride = static_cast<size_t>(stride);
    VEMRIX_TRY(t.direction, direction_from_json(j, "direction", path));
    if (const Json* s = json_optional(j, "strategy")) {
        // A value that is not a string becomes "", which matches no name below and so ends in the
        // same error as an unknown name.
        const std::string v = s->is_string() ? s->get<std::string>() : "";
        if (v == "LongestFirst") t.strategy = TruncationStrategy::LongestFirst;
        else if (v == "OnlyFirst") t.strategy = TruncationStrategy::OnlyFirst;
        else if (v == "OnlySecond") t.strategy = TruncationStrategy::OnlySecond;
        else return field_error(path + ".strategy", "expected LongestFirst, OnlyFirst or OnlySecond");
    }
    return t;
}

// Without a "strategy" key the length fields keep the defaults of PaddingParams. Otherwise the
// string form selects the longest of the batch, and the object form, such as {"Fixed": 128}, sets
// a length of 128.
Result<PaddingParams> padding_from_json(const Json& j, const std::string& path) {
    PaddingParams p;
    if (const Json* s = json_optional(j, "strategy")) {
        if (s->is_string() && s->get<std::string>() == "BatchLongest") {
            p.batch_longest = true;
        } else if (s->is_object() && s->contains("Fixed")) {
            VEMRIX_TRY(uint64_t n, json_uint(*s, "Fixed", path + ".strategy", std::nullopt, UINT64_MAX));
            p.batch_longest = false;
            p.fixed_length = static_cast<size_t>(n);
        } else {
            return field_error(path + ".strategy", "expected \"BatchLongest\" or {\"Fixed\": n}");
        }
    }
    VEMRIX_TRY(p.direction, direction_from_json(j, "direction", path));
    if (json_optional(j, "pad_to_multiple_of") != nullptr) {
        VEMRIX_TRY(uint64_t m, json_uint(j, "pad_to_multiple_of", path, std::nullopt, UINT64_MAX));
        p.pad_to_multiple_of = static_cast<size_t>(m);
    }
    VEMRIX_TRY(uint64_t pad_id, json_uint(j, "pad_id", path, 0));
    VEMRIX_TRY(uint64_t pad_type, json_uint(j, "pad_type_id", path, 0));
    p.pad_id = static_cast<uint32_t>(pad_id);
    p.pad_type_id = static_cast<uint32_t>(pad_type);
    VEMRIX_TRY(auto tok, json_opt_string(j, "pad_token", path));
    p.pad_token = tok.value_or("[PAD]");
    return p;
}

// Maps byte offsets of a text to code point offsets.
class CharOffsets {
public:
    // Pure ASCII text leaves the index empty, since byte and code point offsets are then equal.
    // Otherwise each byte gets the number of its code point, continuation bytes sharing that of
    // their lead byte: "aéb" gives 0, 1, 1, 2.
    explicit CharOffsets(std::string_view text) : len_(text.size()) {
        bool ascii = true;
        for (unsigned char b : text) ascii &= b < 0x80;
        if (ascii) return;
        index_.resize(text.size());
        uint32_t c = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++c;
            index_[i] = c;
        }
    }
    // An end at or past the text's length has no index entry, so it is taken as one past the last
    // code point. In "aéb", bytes (1,3) become (1,2) and bytes (3,4) become (2,3).
    Offsets convert(Offsets o) const {
        if (index_.empty() || o.first >= len_) return o;
        const size_t s = index_[o.first];
        size_t e;
        if (o.second < len_) e = index_[o.second];
        else e = index_[len_ - 1] + 1;
        return {s, e};
    }

private:
    size_t len_;
    std::vector<uint32_t> index_;
};

}  // namespace

// The vocabulary and merges go straight into their tables while the file is
// parsed; the rest becomes a tree of at most about the file's size plus this.
constexpr size_t kSettingsAllowance = size_t{1} << 20;

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return make_error("tokenizer file \"{}\" is not a readable file", path);
    // Read from a read-only mapping: the text is never copied whole, and it
    // is unmapped before the tables are built into the tokenizer.
    Result<ParsedTokenizerJson> parsed = [&]() -> Result<ParsedTokenizerJson> {
        // The mapping is local to this lambda and text views it, so nothing in the returned result
        // may point into text.
        Result<FileMapping> mapped = FileMapping::open(path);
        if (!mapped.ok()) return make_error("cannot open tokenizer file \"{}\"", path);
        const std::string_view text = mapped.value().bytes();
        if (text.size() > (size_t{1} << 31)) return make_error("cannot read tokenizer file \"{}\"", path);
        return parse_tokenizer_json(text, text.size() + kSettingsAllowance);
    }();
    if (!parsed.ok()) return std::move(parsed).error();
    return from_parsed(std::move(parsed).value());
}

Result<Tokenizer> Tokenizer::from_model_file(const std::filesystem::path& path) {
    Result<Tokenizer> t = from_file(path.string());
    if (t.ok()) return t;
    // Other failures already name the file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return t;
    return Error(fmt::format("cannot parse {}", debug_quoted_path(path)), std::move(t).error());
}

Result<Tokenizer> Tokenizer::from_json_string(std::string_view text) {
    // The root must be an object: an array is refused before it is parsed.
    if (const size_t first = text.find_first_not_of(" \t\r\n");
        first != std::string_view::npos && text[first] == '[')
        return field_error("(root)", "expected an object");
    // The limits are checked on the raw text, before the parser builds a tree from it.
    VEMRIX_TRY_STATUS(check_json_limits(text));
    VEMRIX_TRY(ParsedTokenizerJson parsed,
               parse_tokenizer_json(text, text.size() + kSettingsAllowance));
    return from_parsed(std::move(parsed));
}

// Assembles the parts in dependency order. The model is the one required member; the others are
// optional. An error from any part returns at once, dropping the partly built tokenizer.
Result<Tokenizer> Tokenizer::from_parsed(ParsedTokenizerJson parsed) {
    const Json& j = parsed.tree;
    if (!j.is_object()) return field_error("(root)", "expected an object");
    Tokenizer t;
    try {
        if (const Json* n = json_optional(j, "normalizer")) {
            VEMRIX_TRY(t.normalizer_, normalizer_from_json(*n, "normalizer"));
        }
        if (const Json* p = json_optional(j, "pre_tokenizer")) {
            VEMRIX_TRY(t.pre_tokenizer_, pre_tokenizer_from_json(*p, "pre_tokenizer"));
        }
        VEMRIX_TRY(const Json* m, json_member(j, "model", "(root)"));
        // Only parsed.model is moved out here; j still refers to parsed.tree, which must stay
        // intact for the members read below.
        VEMRIX_TRY(t.model_, model_from_json(*m, "model", std::move(parsed.model)));
        if (const Json* p = json_optional(j, "post_processor")) {
            VEMRIX_TRY(t.post_processor_, post_processor_from_json(*p, "post_processor"));
        }
        if (const Json* d = json_optional(j, "decoder")) {
            VEMRIX_TRY(t.decoder_, decoder_from_json(*d, "decoder"));
        }
        std::vector<AddedToken> added;
        if (const Json* a = json_optional(j, "added_tokens")) {
            VEMRIX_TRY(added, added_tokens_from_json(*a, "added_tokens"));
        }
        // The normalizer must already be loaded, since it is passed in here; an absent one is
        // passed as null.
        VEMRIX_TRY(AddedVocabulary av, AddedVocabulary::build(std::move(added), t.normalizer_.get()));
        t.added_ = std::make_shared<const AddedVocabulary>(std::move(av));
        if (const Json* tr = json_optional(j, "truncation")) {
            VEMRIX_TRY(TruncationParams p, truncation_from_json(*tr, "truncation"));
            // This goes through set_truncation so that a stride in the file meets the same check
            // as one set later. The post-processor has to be in place by now, or its special
            // tokens would count as 0.
            VEMRIX_TRY_STATUS(t.set_truncation(p));
        }
        if (const Json* pd = json_optional(j, "padding")) {
            VEMRIX_TRY(t.padding_, padding_from_json(*pd, "padding"));
        }
    } catch (const std::exception& e) {
        return make_error("invalid tokenizer.json: {}", e.what());
    }
    return t;
}

// The stride must be smaller than the room left once the special tokens of a single text are taken
// off. With max_length 512 and 2 added tokens the room is 510, so a stride of 509 passes and 510
// fails. Zero stride with zero room is allowed. On failure the previous truncation stays in force;
// nullopt turns truncation off.
Status Tokenizer::set_truncation(std::optional<TruncationParams> params) {
    if (params) {
        const size_t added = post_processor_ ? post_processor_->added_tokens(false) : 0;
        const size_t effective = params->max_length > added ? params->max_length - added : 0;
        if (params->stride >= effective && !(params->stride == 0 && effective == 0)) {
            return make_error(
                "tokenizer stride set to {}, which is greater than or equal to its effective max length of {} "
                "(= {} original max length - {} added special tokens)",
                params->stride, effective, params->max_length, added);
        }
    }
    truncation_ = std::move(params);
    return ok_status();
}

// Encodes one text without special tokens, truncation or padding. Token offsets refer to code
// points of the original text, not the normalized one, and words holds the index of the piece each
// token came from. heads_agree and tokens_starting_in rely on both.
Result<Encoding> Tokenizer::encode_one(std::string_view text, uint32_t type_id) const {
    const size_t bad = utf8_invalid_at(text);
    if (bad != std::string_view::npos) return make_error("input text is not valid UTF-8 (byte {})", bad);
    // Code point indexes are held in 32 bits by CharOffsets, so longer texts are refused before
    // any work.
    if (text.size() >= UINT32_MAX) return make_error("input text of {} bytes is too long", text.size());
    PreTokenizedString pts = added_->extract_and_normalize(normalizer_.get(), text);
    if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pts);
    Encoding e;
    const CharOffsets chars(text);
    auto& splits = pts.splits();
    // Room for the usual count of tokens (at least one per piece, about one
    // per four bytes) so the lists rarely grow.
    const size_t expected = std::max(splits.size() + splits.size() / 2, text.size() / 4) + 8;
    e.ids.reserve(expected);
    e.tokens.reserve(expected);
    e.offsets.reserve(expected);
    e.words.reserve(expected);
    std::vector<Token> tokens;
    for (size_t idx = 0; idx < splits.size(); ++idx) {
        Split& sp = splits[idx];
        std::vector<Token>* toks;
        // A piece that already carries tokens skips the model; its tokens are used as they stand.
        if (sp.tokens) {
            toks = &*sp.tokens;
        } else {
            tokens.clear();
            VEMRIX_TRY_STATUS(model_->tokenize(sp.normalized.get(), tokens));
            toks = &tokens;
        }
        // Converted ranges are relative to the piece, so the piece's start in the original text is
        // added. A piece starting at byte 10 with a token at (2,5) gives bytes (12,15), which
        // CharOffsets then turns into code points. If the conversion fails, the token's own
        // offsets are used without the shift.
        const size_t shift = sp.normalized.offsets_original().first;
        for (Token& t : *toks) {
            Offsets o = t.offsets;
            Offsets r;
            if (sp.normalized.convert_normalized(t.offsets.first, t.offsets.second, r)) o = {shift + r.first, shift + r.second};
            e.ids.push_back(t.id);
            // The value is moved, so the token lists must not be read for their text after this
            // loop.
            e.tokens.push_back(std::move(t.value));
            e.offsets.push_back(chars.convert(o));
            e.words.push_back(static_cast<uint32_t>(idx));
        }
    }
    e.type_ids.assign(e.ids.size(), type_id);
    e.special_tokens_mask.assign(e.ids.size(), 0);
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
}

// Truncates, post-processes and pads, in that order: special tokens are added after the cut, so
// room for them has to be set aside first, and padding has to see the final length.
Result<Encoding> Tokenizer::finish(Encoding a, std::optional<Encoding> b, bool add_special_tokens,
                                   bool keep_overflowing) const {
    if (truncation_) {
        TruncationParams p = *truncation_;
        const size_t added = post_processor_ ? post_processor_->added_tokens(b.has_value()) : 0;
        // Room is reserved only when the special tokens will really be added. With max_length 512
        // and 3 added tokens for a pair, the texts share 509; if the special tokens alone fill the
        // limit, the texts get 0.
        if (add_special_tokens && added > 0) p.max_length = p.max_length > added ? p.max_length - added : 0;
        VEMRIX_TRY_STATUS(truncate_encodings(a, b ? &*b : nullptr, p));
        if (!keep_overflowing) {
            // The overflow is dropped before post-processing, so no work is spent on pieces the
            // caller does not want.
            a.overflowing.clear();
            if (b) b->overflowing.clear();
        }
    }
    VEMRIX_TRY(Encoding out, post_process(post_processor_.get(), std::move(a), std::move(b), add_special_tokens));
    if (padding_) {
        // pad_encodings works on a list, so the single encoding is wrapped in one. It knows
        // nothing of the other texts in a batch, which is why the batch methods pad again over the
        // whole list.
        std::vector<Encoding> one;
        one.push_back(std::move(out));
        pad_encodings(one, *padding_);
        out = std::move(one[0]);
    }
    return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    VEMRIX_TRY(Encoding a, encode_one(text, 0));
    return finish(std::move(a), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view text, std::string_view pair, bool add_special_tokens) const {
    // Type id 0 marks the first text's tokens and 1 the second's.
    VEMRIX_TRY(Encoding a, encode_one(text, 0));
    VEMRIX_TRY(Encoding b, encode_one(pair, 1));
    return finish(std::move(a), std::move(b), add_special_tokens);
}

namespace {

// Encoding of a long text by prefixes starts here (bytes; at least 16 per
// token wanted).
constexpr size_t kHeadStartBytes = 4096;
// Token counting reads the text in chunks of this many bytes, each encoded
// inside a window reaching this far (to begin with) on either side.
constexpr size_t kCountChunkBytes = size_t{16} << 10;
constexpr size_t kCountMarginBytes = 1024;

// The start of the character at or before byte `pos`.
size_t char_start_before(std::string_view s, size_t pos) {
    // Positions past the end are clamped, so callers can add a chunk size or margin to a position
    // without checking it against the length.
    if (pos >= s.size()) return s.size();
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Whether two prefix encodings agree on their first `cap` tokens, and those
// all end by code point `settled_end` (half the shorter prefix) and lie
// before the shorter prefix's last word (whose tokens may change when the
// text goes on): the tokens there no longer depend on where the text was cut.
bool heads_agree(const Encoding& shorter, const Encoding& longer, size_t cap, size_t settled_end) {
    // The shorter prefix needs more than `cap` tokens, so that at least one follows those
    // compared. The longer one needs only `cap`.
    if (cap == 0 || shorter.size() <= cap || longer.size() < cap) return false;
    if (shorter.offsets[cap - 1].second > settled_end) return false;
    // Words are numbered in order, so checking the last compared token against the final word
    // covers the earlier ones too.
    if (shorter.words[cap - 1] == shorter.words.back()) return false;
    for (size_t i = 0; i < cap; ++i)
        if (shorter.ids[i] != longer.ids[i] || shorter.offsets[i] != longer.offsets[i])
            return false;
    return true;
}

// Tokens of a window whose first code point lies in [from, to), as (id,
// start, end) relative to `from`; nullopt when one of them belongs to a word
// that the window's edge may have cut (its first word unless the window
// starts the text, its last unless it ends it).
std::optional<std::vector<std::array<size_t, 3>>> tokens_starting_in(const Encoding& e, size_t from,
                                                                     size_t to, bool starts_text,
                                                                     bool ends_text) {
    std::vector<std::array<size_t, 3>> out;
    for (size_t i = 0; i < e.size(); ++i) {
        const auto& [s, t] = e.offsets[i];
        // A token belongs to the chunk it starts in, even when it ends beyond it. As the ranges
        // are half-open and adjacent, a token across a border is counted once.
        if (s < from || s >= to) continue;
        if ((!starts_text && e.words[i] == e.words.front()) ||
            (!ends_text && e.words[i] == e.words.back()))
            return std::nullopt;
        // Offsets are kept relative to the chunk because windows with different margins start at
        // different places; absolute ones would differ even for identical tokens.
        out.push_back({e.ids[i], s - from, t - from});
    }
    return out;
}

}  // namespace

// Returns at most the first `cap` tokens of the text without encoding all of a long one. Only the
// prefixes tried are checked for valid UTF-8, so a caller that must refuse a bad byte further on
// has to check the whole text itself.
Result<Encoding> Tokenizer::encode_head(std::string_view text, uint32_t type_id, size_t cap) const {
    // Prefixes of doubling length until two in a row agree on the first
    // `cap` tokens, all ending in the first half of the shorter prefix.
    size_t want = std::max(kHeadStartBytes, cap * 16);
    std::optional<Encoding> prev;
    size_t prev_settled_end = 0;
    for (;;) {
        const size_t cut = char_start_before(text, want);
        VEMRIX_TRY(Encoding e, encode_one(text.substr(0, cut), type_id));
        // When the prefix is the whole text its result is exact and needs no comparison, which
        // also ends the loop for texts that never settle.
        if (cut == text.size() || (prev && heads_agree(*prev, e, cap, prev_settled_end))) {
            if (e.size() > cap) e = e.slice(0, cap);
            return e;
        }
        // Offsets in an Encoding count code points, so the byte position of the half is converted
        // before heads_agree compares it with them.
        prev_settled_end = utf8_count(text.substr(0, char_start_before(text, cut / 2)));
        prev = std::move(e);
        want = std::max<size_t>(cut, 1) * 2;
    }
}

// Counts tokens without holding an encoding of the whole text, unless a window has to grow that
// far. Empty text gives 0.
Result<size_t> Tokenizer::count_tokens(std::string_view text) const {
    const size_t bad = utf8_invalid_at(text);
    if (bad != std::string_view::npos)
        return make_error("input text is not valid UTF-8 (byte {})", bad);
    const size_t n = text.size();
    size_t total = 0;
    for (size_t start = 0; start < n;) {
        // Chunks end on character boundaries, so the next start does too. A chunk is far longer
        // than one character, so the loop advances.
        const size_t stop = char_start_before(text, start + kCountChunkBytes);
        // The chunk's tokens (those starting in it) from windows with growing
        // margins, until two margins in a row give the same tokens or the
        // window is the whole text.
        std::optional<std::vector<std::array<size_t, 3>>> prev;  // nullopt: none settled yet
        // For the second chunk of a long ASCII text, bytes 16384 to 32768, the first window is
        // 15360 to 33792 and the next, with a margin of 2048, is 14336 to 34816. Doubling reaches
        // both ends of the text at last, so the loop ends.
        for (size_t margin = kCountMarginBytes;; margin *= 2) {
            const size_t from = start > margin ? char_start_before(text, start - margin) : 0;
            const size_t to = char_start_before(text, stop + margin);
            const std::string_view window = text.substr(from, to - from);
            VEMRIX_TRY(Encoding e, encode_one(window, 0));
            // The chunk's bounds are turned into code points of the window, the unit of the
            // encoding's offsets.
            const size_t chunk_from = utf8_count(window.substr(0, start - from));
            const size_t chunk_to = chunk_from + utf8_count(text.substr(start, stop - start));
            auto mine = tokens_starting_in(e, chunk_from, chunk_to, from == 0, to == n);
            if (from == 0 && to == n) {
                // The whole text: nothing was cut.
                total += tokens_starting_in(e, chunk_from, chunk_to, true, true)->size();
                break;
            }
            if (mine && prev && *prev == *mine) {
                total += mine->size();
                break;
            }
            // A window that cut a word stores nullopt here, so agreement has to start again with
            // the next two windows.
            prev = std::move(mine);
        }
        start = stop;
    }
    return total;
}

// Gives the pair's encoding with overflow discarded, reading just the beginnings of long texts
// where it can. That works when truncation keeps the front of each text and has no stride;
// otherwise, or when no room is left, both texts are encoded whole.
Result<Encoding> Tokenizer::encode_pair_first_window(std::string_view text, std::string_view pair,
                                                     bool add_special_tokens) const {
    const bool by_head =
        truncation_ && truncation_->stride == 0 && truncation_->direction == Direction::Right;
    size_t keep = 0;  // tokens the truncation leaves for both texts together
    if (by_head) {
        const size_t added = post_processor_ ? post_processor_->added_tokens(true) : 0;
        keep = truncation_->max_length;
        if (add_special_tokens && added > 0) keep = keep > added ? keep - added : 0;
    }
    if (!by_head || keep == 0) {
        VEMRIX_TRY(Encoding a, encode_one(text, 0));
        VEMRIX_TRY(Encoding b, encode_one(pair, 1));
        return finish(std::move(a), std::move(b), add_special_tokens, false);
    }
    // Both texts are checked in full here, because encode_head may stop before a bad byte that
    // encode_one on the whole text would have reported.
    for (std::string_view t : {text, pair}) {
        const size_t bad = utf8_invalid_at(t);
        if (bad != std::string_view::npos)
            return make_error("input text is not valid UTF-8 (byte {})", bad);
        if (t.size() >= UINT32_MAX)
            return make_error("input text of {} bytes is too long", t.size());
    }
    // The truncation only tells apart lengths up to keep + 1, except that
    // when both texts are longer and `keep` is odd, the longer one keeps the
    // extra token: one more token stands for "longer".
    const size_t cap = keep + 2;
    // With max_length 512 and 3 special tokens, keep is 509 and cap 511. A result below 511 tokens
    // is the text's complete encoding, so its length is exact.
    VEMRIX_TRY(Encoding a, encode_head(text, 0, cap));
    VEMRIX_TRY(Encoding b, encode_head(pair, 1, cap));
    // Both texts reached the cap, so their sizes no longer tell which is longer. One is cut to
    // keep + 1 tokens to restore the order before finish compares them.
    if (a.size() == cap && b.size() == cap) {
        bool a_longer = false;
        // Counting both texts in full is the costly part, so it is done only when the odd token's
        // owner depends on it. Equal counts leave a_longer false, so the pair text stands for the
        // longer one.
        if (truncation_->strategy == TruncationStrategy::LongestFirst && keep % 2 == 1) {
            VEMRIX_TRY(size_t na, count_tokens(text));
            VEMRIX_TRY(size_t nb, count_tokens(pair));
            a_longer = na > nb;
        }
        if (a_longer)
            b = b.slice(0, cap - 1);
        else
            a = a.slice(0, cap - 1);
    }
    return finish(std::move(a), std::move(b), add_special_tokens, false);
}

namespace {

// Runs encode_at for each index and returns the encodings in input order, or the error of the
// lowest failing index. The serial path stops at that error; the parallel one finishes the batch
// before looking. encode_at is called from several threads at once in the parallel case, so it
// must not change shared state.
template <typename F>
Result<std::vector<Encoding>> run_batch(size_t n, bool parallel, F&& encode_at) {
    // Each index has its own preallocated slot, so workers write without a lock and the vector
    // never grows under them.
    std::vector<std::optional<Result<Encoding>>> results(n);
    if (parallel && n > 1) {
        pool::parallel_for(0, n, [&](size_t i) { results[i].emplace(encode_at(i)); });
    } else {
        for (size_t i = 0; i < n; ++i) {
            results[i].emplace(encode_at(i));
            if (!results[i]->ok()) return results[i]->error();
        }
    }
    std::vector<Encoding> out;
    out.reserve(n);
    for (auto& r : results) {
        if (!r->ok()) return r->error();
        out.push_back(std::move(*r).value());
    }
    return out;
}

}  // namespace

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
    VEMRIX_TRY(auto out, run_batch(texts.size(), parallel_, [&](size_t i) { return encode(texts[i], add_special_tokens); }));
    // Each encoding was already padded on its own in finish; this pass brings the batch to a
    // common length, which can only be known once all are encoded.
    if (padding_) pad_encodings(out, *padding_);
    return out;
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                           bool add_special_tokens) const {
    VEMRIX_TRY(auto out, run_batch(pairs.size(), parallel_, [&](size_t i) {
                   return encode_pair(pairs[i].first, pairs[i].second, add_special_tokens);
               }));
    if (padding_) pad_encodings(out, *padding_);
    return out;
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch_first_window(
    std::span<const std::pair<std::string_view, std::string_view>> pairs,
    bool add_special_tokens) const {
    VEMRIX_TRY(auto out, run_batch(pairs.size(), parallel_, [&](size_t i) {
                   return encode_pair_first_window(pairs[i].first, pairs[i].second,
                                                   add_special_tokens);
               }));
    if (padding_) pad_encodings(out, *padding_);
    return out;
}

// Added tokens take precedence over the model for the same id. Skipping applies only to added
// tokens marked special, and an id neither side knows is left out without an error. With no
// decoder the tokens are joined by single spaces.
Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
        if (const AddedToken* a = added_->by_id(id)) {
            if (skip_special_tokens && a->special) continue;
            tokens.push_back(a->content);
            continue;
        }
        if (const auto t = model_->id_to_token(id)) tokens.emplace_back(*t);
    }
    if (decoder_) return decoder_->decode(std::move(tokens));
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += tokens[i];
    }
    return out;
}

// The first list that fails to decode ends the call with its error, and the strings decoded so far
// are dropped.
Result<std::vector<std::string>> Tokenizer::decode_batch(const std::vector<std::vector<uint32_t>>& ids,
                                                         bool skip_special_tokens) const {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& list : ids) {
        VEMRIX_TRY(std::string s, decode(list, skip_special_tokens));
        out.push_back(std::move(s));
    }
    return out;
}

// The added vocabulary is asked first, as in decode, so an added token hides a model token with
// the same text.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (auto id = added_->token_to_id(token)) return id;
    return model_->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
    if (const AddedToken* a = added_->by_id(id)) return a->content;
    if (const auto t = model_->id_to_token(id)) return std::string(*t);
    return std::nullopt;
}

// An id known only to the model is never special.
bool Tokenizer::is_special_id(uint32_t id) const {
    const AddedToken* a = added_->by_id(id);
    return a != nullptr && a->special;
}

// With added tokens this is one more than the highest id, not a count of entries, so gaps are
// included. A model of 1000 entries with an added token at id 1005 gives 1006; an added token at
// id 5 changes nothing.
size_t Tokenizer::vocab_size(bool with_added_tokens) const {
    size_t n = model_->vocab_size();
    if (with_added_tokens)
        for (const auto& a : added_->tokens()) n = std::max<size_t>(n, static_cast<size_t>(a.id) + 1);
    return n;
}

}  // namespace vemrix::tokenizer
