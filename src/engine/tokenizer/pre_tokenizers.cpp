/*
 * Cuts a text into pieces for the model and builds the objects that do the cutting from JSON
 * settings. A PreTokenizedString starts as one piece; a pre-tokenizer calls its split() with a
 * callback that finds matches in a piece and hands both to push_split(), which appends the
 * surviving slices to the new list. Match, range and piece lists are thread-local and reused, so a
 * callback must not start another split. ByteLevelPre ends by rewriting its pieces in the byte
 * alphabet, whose tables are built here on first use.
 */
#include "engine/tokenizer/pre_tokenizers.h"

#include "engine/tokenizer/pattern.h"
#include "engine/tokenizer/regex.h"
#include "engine/tokenizer/thread_scratch.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

// The whole text goes in as one piece without tokens, which is what lets split() and normalize()
// work on it. original_len_ counts bytes.
PreTokenizedString::PreTokenizedString(std::string_view original) : original_len_(original.size()) {
    splits_ = take_split_buffer(1);
    splits_.push_back(Split{NormalizedString(original), std::nullopt});
}

namespace {

// Piece lists given back on this thread. A text goes through several
// splits, each filling a new list; reusing the room keeps the allocator
// from growing and trimming its heap for every text.
struct SpareSplitLists {
    // Compared with a list's capacity, not its use: a list with room for 20000 pieces is freed
    // even if it held ten.
    static constexpr size_t kMaxPieces = size_t{1} << 14;  // larger lists are freed
    std::vector<std::vector<Split>> lists;
};

// One pool per thread, so no lock is needed. A list given back on another thread joins that
// thread's pool.
SpareSplitLists& spare_split_lists() {
    thread_local SpareSplitLists spare;
    return spare;
}

}  // namespace

// Lists in the pool were cleared by give_split_buffer(), so the result has no pieces, and
// reserve() allocates only when the kept room is below n.
std::vector<Split> PreTokenizedString::take_split_buffer(size_t n) {
    std::vector<Split> v;
    auto& lists = spare_split_lists().lists;
    if (!lists.empty()) {
        v = std::move(lists.back());
        lists.pop_back();
    }
    v.reserve(n);
    return v;
}

void PreTokenizedString::give_split_buffer(std::vector<Split>&& v) {
    // On an early return v still belongs to the caller, whose destructor frees it.
    if (v.capacity() == 0 || v.capacity() > SpareSplitLists::kMaxPieces) return;
    auto& lists = spare_split_lists().lists;
    // Together with the capacity limit, four lists per thread bound the memory held between texts.
    if (lists.size() >= 4) return;
    v.clear();
    lists.push_back(std::move(v));
}

// Appends to out without touching earlier entries, since split() gathers the results of many
// pieces there. n may be moved from, so callers find the matches first and don't read n
// afterwards. For "a b" with a match on the space and Removed, the ranges are 0-1 kept, 1-2
// removed and 2-3 kept, which gives "a" and "b".
void push_split(NormalizedString&& n, const std::vector<MatchPiece>& matches, SplitBehavior behavior,
                std::vector<Split>& out) {
    thread_local std::vector<std::pair<Offsets, bool>> range_store;
    ScratchLease lease(range_store);
    std::vector<std::pair<Offsets, bool>>& ranges = *lease;
    NormalizedString::split_ranges(matches, behavior, ranges);
    // A piece covering the whole string is the string itself.
    if (ranges.size() == 1 && !ranges[0].second && ranges[0].first == Offsets{0, n.len()} && n.slices_whole()) {
        out.push_back(Split{std::move(n), std::nullopt});
        return;
    }
    for (const auto& [off, removed] : ranges) {
        if (removed || off.first == off.second) continue;
        NormalizedString p = n.slice(off.first, off.second);
        if (!p.empty()) out.push_back(Split{std::move(p), std::nullopt});
    }
}

// Bytes in the direct ranges keep their value as code point; the other 68 get code points from 256
// upwards in byte order. 0x41 stays 'A', space is the 33rd byte outside the ranges and becomes 256
// + 32 = U+0120, and 0xAD, the last, becomes 256 + 67 = U+0143. No two bytes share a character,
// which char_to_byte() depends on.
const std::array<char32_t, 256>& bytes_to_chars() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        std::array<bool, 256> direct{};
        // The three ranges leave out controls, space, 0x7F to 0xA0 and the soft hyphen 0xAD, which
        // would be invisible as characters.
        for (int b = '!'; b <= '~'; ++b) direct[b] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
        char32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (direct[b]) {
                t[b] = static_cast<char32_t>(b);
            } else {
                t[b] = 256 + n;
                ++n;
            }
        }
        return t;
    }();
    return table;
}

int char_to_byte(char32_t c) {
    // 512 slots are enough because the highest character in the table is 323. Slots that no byte
    // maps to keep -1: 0x120 gives 32, but a plain space gives -1.
    static const std::array<int16_t, 512> rev = [] {
        std::array<int16_t, 512> r{};
        r.fill(-1);
        const auto& t = bytes_to_chars();
        for (int b = 0; b < 256; ++b) r[t[b]] = static_cast<int16_t>(b);
        return r;
    }();
    return c < 512 ? rev[c] : -1;
}

// The ASCII ranges also take in symbols such as $, +, < and ^, which Unicode does not class as
// punctuation.
bool is_bert_punctuation(char32_t c) {
    if (c < 0x80) {
        return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    }
    return is_punctuation(c);
}

namespace {

// Matches of the piece being split, reused by every split on this thread
// (one at a time: splits do not nest).
std::vector<MatchPiece>& match_scratch() {
    thread_local std::vector<MatchPiece> m;
    return m;
}

// Alternatives are tried in order, so contractions come before the general classes. A single
// leading space joins the word after it, and \s+(?!\S) stops one short of a following word to
// leave it that space: "a  b" gives "a", " " and " b".
const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// For patterns fixed in this code, where a failure is a programming error and not bad input, hence
// a stop instead of a Result.
std::shared_ptr<Regex> compiled_or_stop(const char* p) {
    auto r = Regex::compile(p);
    if (!r.ok()) invariant_stop("built-in pattern failed to compile: " + r.error().to_string());
    return std::move(r).value();
}

const Regex& gpt2_regex() {
    static const std::shared_ptr<Regex> re = compiled_or_stop(kGpt2Pattern);
    return *re;
}

// Byte-level mapping of one piece: every UTF-8 byte becomes one character
// of the byte alphabet, all aligned with the original character.
void byte_level_map(NormalizedString& n) {
    const std::string& s = n.get();
    const auto& table = bytes_to_chars();
    std::string out;
    // Twice the size is an upper bound: the table's characters lie below U+0800 and take one or
    // two UTF-8 bytes.
    out.reserve(s.size() * 2);
    std::vector<Align> aligns;
    aligns.reserve(s.size() * 2);
    const auto& al = n.alignments();
    for (size_t i = 0; i < s.size(); ++i) {
        // The growth of out tells how many alignment entries the new character needs: a space
        // becomes U+0120, two bytes, so al[i] goes in twice.
        const size_t before = out.size();
        utf8_append(out, table[static_cast<unsigned char>(s[i])]);
        // All bytes of a character share that character's alignment.
        aligns.insert(aligns.end(), out.size() - before, al[i]);
    }
    // s and al refer into n, so they must be finished with before n is replaced. Passing on the
    // original length and start keeps the piece's place in the text.
    const auto orig = n.offsets_original();
    n = NormalizedString::from_parts(std::move(out), std::move(aligns), orig.second - orig.first, orig.first);
}

// Splits first and maps second. The order matters to the regex: a space already mapped to U+0120
// would count as a letter and no longer match \s.
class ByteLevelPre final : public PreTokenizer {
public:
    ByteLevelPre(bool prefix, bool regex) : add_prefix_space_(prefix), use_regex_(regex) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            // Applies to every piece without tokens, so "Hi" after an added token also becomes "
            // Hi". It must come before the search, as match offsets count the added space.
            if (add_prefix_space_ && (n.get().empty() || n.get()[0] != ' ')) n.prepend(" ");
            if (use_regex_) {
                gpt2_regex().find_matches(n.get(), m);
                push_split(std::move(n), m, SplitBehavior::Isolated, out);
            } else if (!n.empty()) {
                out.push_back(Split{std::move(n), std::nullopt});
            }
        });
        pts.normalize([](NormalizedString& n) { byte_level_map(n); });
    }

private:
    bool add_prefix_space_, use_regex_;
};

// Serves WhitespaceSplit, Digits and Punctuation, which differ in the predicate and in what
// behavior_ does with the matched characters.
template <typename Pred>
class CharSplitPre final : public PreTokenizer {
public:
    CharSplitPre(Pred p, SplitBehavior b) : pred_(p), behavior_(b) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            find_char_matches(n.get(), pred_, m);
            push_split(std::move(n), m, behavior_, out);
        });
    }

private:
    Pred pred_;
    SplitBehavior behavior_;
};

template <typename Pred>
PreTokenizerPtr make_char_split(Pred p, SplitBehavior b) {
    return std::make_shared<CharSplitPre<Pred>>(p, b);
}

// Works in two passes, the second on the list stored by the first: "Hi, you" becomes "Hi," and
// "you", then "Hi", "," and "you".
class BertPre final : public PreTokenizer {
public:
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            find_char_matches(n.get(), is_whitespace, m);
            push_split(std::move(n), m, SplitBehavior::Removed, out);
        });
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            find_char_matches(n.get(), is_bert_punctuation, m);
            push_split(std::move(n), m, SplitBehavior::Isolated, out);
        });
    }
};

// Whitespace: keeps runs of word characters and runs of other non-space
// characters.
class WhitespacePre final : public PreTokenizer {
public:
    WhitespacePre() : re_(compiled_or_stop(R"(\w+|[^\w\s]+)")) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            re_->find_matches(n.get(), m);
            // The pattern describes what to keep while Removed drops matches, so the flags are
            // flipped: in "Hi there!" the space becomes the match. This needs find_matches() to
            // list the gaps too.
            for (auto& p : m) p.is_match = !p.is_match;
            push_split(std::move(n), m, SplitBehavior::Removed, out);
        });
    }

private:
    std::shared_ptr<Regex> re_;
};

// First marks a piece only if it begins at the start of the original text; Always also marks
// pieces after an added token.
enum class PrependScheme { Always, Never, First };

// Turns spaces into a visible marker and cuts in front of it: with '_' as marker and Always,
// "Hello world" becomes "_Hello_world", then "_Hello" and "_world".
class MetaspacePre final : public PreTokenizer {
public:
    MetaspacePre(char32_t rep, PrependScheme scheme, bool split)
        : rep_str_(utf8_encode(rep)), scheme_(scheme), split_(split) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            n.replace_char(U' ', rep_str_);
            // Tested after the replacement, so a text that began with a space already has its
            // marker and gets no second one. An empty piece counts as not starting with it.
            const bool starts = n.get().compare(0, rep_str_.size(), rep_str_) == 0;
            if (scheme_ == PrependScheme::Always && !starts) n.prepend(rep_str_);
            if (scheme_ == PrependScheme::First && !starts && n.offsets_original().first == 0) n.prepend(rep_str_);
            if (split_) {
                find_string_matches(n.get(), rep_str_, m);
                push_split(std::move(n), m, SplitBehavior::MergedWithNext, out);
            } else if (!n.empty()) {
                out.push_back(Split{std::move(n), std::nullopt});
            }
        });
    }

private:
    std::string rep_str_;
    PrependScheme scheme_;
    bool split_;
};

// With invert_ the flags swap before behavior_ applies: \d+ on "a12b" with Removed gives "a" and
// "b", or "12" when inverted.
class SplitPre final : public PreTokenizer {
public:
    SplitPre(Pattern p, SplitBehavior b, bool invert) : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        ScratchLease match_lease(match_scratch());
        std::vector<MatchPiece>& m = *match_lease;
        pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
            pattern_.find_matches(n.get(), m);
            if (invert_)
                for (auto& p : m) p.is_match = !p.is_match;
            push_split(std::move(n), m, behavior_, out);
        });
    }

private:
    Pattern pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

// Items run in order on the same list, so a later one cuts the pieces left by earlier ones and
// cannot match across their borders.
class SequencePre final : public PreTokenizer {
public:
    explicit SequencePre(std::vector<PreTokenizerPtr> items) : items_(std::move(items)) {}
    void pre_tokenize(PreTokenizedString& pts) const override {
        for (const auto& p : items_) p->pre_tokenize(pts);
    }

private:
    std::vector<PreTokenizerPtr> items_;
};

// The fallback covers an absent key only; a value of the wrong type or an unknown name is an error
// even when a fallback is given.
Result<SplitBehavior> behavior_from_json(const Json& j, const char* key, const std::string& path,
                                         std::optional<SplitBehavior> fallback) {
    const Json* v = json_optional(j, key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return field_error(path + "." + key, "missing");
    }
    if (!v->is_string()) return field_error(path + "." + key, "expected a string");
    const std::string s = v->get<std::string>();
    if (s == "Removed") return SplitBehavior::Removed;
    if (s == "Isolated") return SplitBehavior::Isolated;
    if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (s == "Contiguous") return SplitBehavior::Contiguous;
    return field_error(path + "." + key, "unknown split behavior \"" + s + "\"");
}

}  // namespace

Result<PreTokenizerPtr> pre_tokenizer_from_json(const Json& j, const std::string& path) {
    // Must live until the function returns, since the call for a Sequence member happens inside it
    // and has to count as one level deeper.
    NestingGuard guard;
    if (!guard.ok()) return field_error(path, "nested too deeply");
    VEMRIX_TRY(std::string type, json_string(j, "type", path));
    if (type == "Sequence") {
        VEMRIX_TRY(const Json* list, json_member(j, "pretokenizers", path));
        if (!list->is_array()) return field_error(path + ".pretokenizers", "expected an array");
        std::vector<PreTokenizerPtr> items;
        for (size_t i = 0; i < list->size(); ++i) {
            VEMRIX_TRY(PreTokenizerPtr p,
                       pre_tokenizer_from_json((*list)[i], path + ".pretokenizers[" + std::to_string(i) + "]"));
            items.push_back(std::move(p));
        }
        return PreTokenizerPtr(std::make_shared<SequencePre>(std::move(items)));
    }
    if (type == "ByteLevel") {
        VEMRIX_TRY(bool prefix, json_bool(j, "add_prefix_space", path, true));
        VEMRIX_TRY(bool regex, json_bool(j, "use_regex", path, true));
        return PreTokenizerPtr(std::make_shared<ByteLevelPre>(prefix, regex));
    }
    if (type == "BertPreTokenizer") return PreTokenizerPtr(std::make_shared<BertPre>());
    if (type == "Whitespace") return PreTokenizerPtr(std::make_shared<WhitespacePre>());
    if (type == "WhitespaceSplit") return make_char_split(is_whitespace, SplitBehavior::Removed);
    if (type == "Metaspace") {
        VEMRIX_TRY(char32_t rep, json_char(j, "replacement", path, U'\u2581'));
        PrependScheme scheme = PrependScheme::Always;
        // prepend_scheme takes precedence: add_prefix_space is read only in its absence and can
        // choose Always or Never, but not First.
        if (const Json* ps = json_optional(j, "prepend_scheme")) {
            if (!ps->is_string()) return field_error(path + ".prepend_scheme", "expected a string");
            const std::string s = ps->get<std::string>();
            if (s == "always") scheme = PrependScheme::Always;
            else if (s == "never") scheme = PrependScheme::Never;
            else if (s == "first") scheme = PrependScheme::First;
            else return field_error(path + ".prepend_scheme", "unknown scheme \"" + s + "\"");
        } else {
            VEMRIX_TRY(bool prefix, json_bool(j, "add_prefix_space", path, true));
            scheme = prefix ? PrependScheme::Always : PrependScheme::Never;
        }
        VEMRIX_TRY(bool split, json_bool(j, "split", path, true));
        return PreTokenizerPtr(std::make_shared<MetaspacePre>(rep, scheme, split));
    }
    if (type == "Split") {
        VEMRIX_TRY(const Json* p, json_member(j, "pattern", path));
        VEMRIX_TRY(Pattern pattern, pattern_from_json(*p, path + ".pattern"));
        // A Split must name its behavior, while Punctuation below falls back to Isolated.
        VEMRIX_TRY(SplitBehavior b, behavior_from_json(j, "behavior", path, std::nullopt));
        VEMRIX_TRY(bool invert, json_bool(j, "invert", path, false));
        return PreTokenizerPtr(std::make_shared<SplitPre>(std::move(pattern), b, invert));
    }
    if (type == "Digits") {
        VEMRIX_TRY(bool individual, json_bool(j, "individual_digits", path, false));
        // For "a12", Isolated gives "a", "1" and "2", and Contiguous gives "a" and "12".
        return make_char_split(is_numeric, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
    }
    if (type == "Punctuation") {
        VEMRIX_TRY(SplitBehavior b, behavior_from_json(j, "behavior", path, SplitBehavior::Isolated));
        return make_char_split(is_bert_punctuation, b);
    }
    if (type == "CharDelimiterSplit") {
        VEMRIX_TRY(char32_t d, json_char(j, "delimiter", path, std::nullopt));
        // A delimiter is a literal pattern whose matches are dropped; with '-', "a--b" gives "a"
        // and "b", as empty pieces are not kept.
        return PreTokenizerPtr(std::make_shared<SplitPre>(Pattern::literal(utf8_encode(d)), SplitBehavior::Removed, false));
    }
    return field_error(path + ".type", "unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
