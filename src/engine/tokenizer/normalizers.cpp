/*
 * Turns a JSON description into text-rewriting steps and runs them in place on a NormalizedString.
 * normalizer_from_json picks a class by the "type" field, and a "Sequence" nests further steps
 * that run in list order on the same string. Rewritten characters are handed over with a change
 * mark: 0 for one that stands for a source character, 1 for one inserted after it, and a negative
 * number for one that also absorbs source characters. Decomposition and the Bert steps feed a
 * Rewriter with kept byte ranges and changed characters, while composition and Nmt pass a whole
 * Changes list to transform. Running a step does not alter its settings.
 */
#include "engine/tokenizer/normalizers.h"

#include <algorithm>

#include "engine/tokenizer/pattern.h"
#include "engine/tokenizer/precompiled.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

namespace {

using Changes = std::vector<std::pair<char32_t, int>>;

// The limit must be 0x80 or more, because ASCII bytes are skipped without being compared with it.
// The scan stops at the first character at or above the limit, and empty text gives true. Callers
// use it to return early when no character can be affected.
bool all_below(const std::string& s, char32_t limit) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (utf8_next(s, i) >= limit) return false;
    }
    return true;
}

// The combining class is stored with the character so that neither the sort nor recompose has to
// look it up again.
struct Tagged {
    char32_t c;
    int change;
    int ccc;
};

// Decomposition with canonical reordering; the change marks travel with
// their characters through the reordering.
std::vector<Tagged> decompose_tagged(std::string_view s, bool compat) {
    std::vector<Tagged> out;
    out.reserve(s.size() + 8);
    // Index just past the last class 0 character. Only the marks from here on may still change
    // places.
    size_t ready = 0;
    auto sort_pending = [&] {
        // The sort has to be stable: marks of equal class must keep their order, since two accents
        // of class 230 in another order are a different text.
        std::stable_sort(out.begin() + static_cast<long>(ready), out.end(),
                         [](const Tagged& a, const Tagged& b) { return a.ccc < b.ccc; });
    };
    char32_t buf[32];
    size_t i = 0;
    while (i < s.size()) {
        const char32_t c = utf8_next(s, i);
        // A count of 0 is treated as "no decomposition", and c then stands for itself.
        size_t n = decompose_char(c, compat, buf, 32);
        if (n == 0) {
            buf[0] = c;
            n = 1;
        }
        for (size_t k = 0; k < n; ++k) {
            const int ccc = combining_class(buf[k]);
            if (ccc == 0) {
                // A class 0 character closes the group of marks before it, so they are sorted
                // before it is added. Moving ready past it then keeps later marks from crossing
                // it.
                sort_pending();
                // The first character of a decomposition gets mark 0 and the others get 1: U+00E9
                // becomes e with 0 and U+0301 with 1.
                out.push_back({buf[k], k == 0 ? 0 : 1, 0});
                ready = out.size();
            } else {
                out.push_back({buf[k], k == 0 ? 0 : 1, ccc});
            }
        }
    }
    // Marks at the very end have no class 0 character after them to set off the sort.
    sort_pending();
    return out;
}

// Composes in one pass. composee is the latest class 0 character, still open to absorbing what
// follows; buffer holds the later marks that did not combine with it, and last_ccc is the class of
// the last of those. The input must be in canonical order, as decompose_tagged leaves it, because
// whether a mark is blocked is judged by comparing classes.
Changes recompose(const std::vector<Tagged>& in) {
    Changes out;
    out.reserve(in.size());
    std::vector<std::pair<char32_t, int>> buffer;
    bool have_composee = false;
    std::pair<char32_t, int> composee{0, 0};
    int last_ccc = -1;  // -1: none
    auto flush_buffer = [&] {
        for (auto& b : buffer) out.push_back(b);
        buffer.clear();
    };
    for (const auto& t : in) {
        const char32_t ch = t.c;
        const int change = t.change;
        const int ch_class = t.ccc;
        if (!have_composee) {
            // Marks before the first class 0 character have nothing to join and go straight out.
            if (ch_class != 0) {
                out.emplace_back(ch, change);
                continue;
            }
            composee = {ch, change};
            have_composee = true;
            continue;
        }
        // Nothing stands between composee and ch here, so they may combine whatever the class of
        // ch, two class 0 characters included.
        if (last_ccc < 0) {
            const char32_t r = compose_pair(composee.first, ch);
            if (r != 0) {
                // The merged character covers both sources. A typed e (0) and a separate U+0301
                // (0) give 0 + 0 - 1 = -1, one source character absorbed. A pair that
                // decomposition had split, marked 0 and 1, gives 0 + 1 - 1 = 0, one character for
                // one.
                composee = {r, composee.second + change - 1};
                continue;
            }
            if (ch_class == 0) {
                out.push_back(composee);
                composee = {ch, change};
                continue;
            }
            buffer.emplace_back(ch, change);
            last_ccc = ch_class;
        } else {
            // A buffered mark of equal or higher class blocks ch from composee. After a buffered
            // mark of class 230, a second one of 230 is buffered too, even if it would compose.
            if (last_ccc >= ch_class) {
                // Class 0 ends the group: composee goes out before its buffered marks to keep the
                // text order, and ch opens the next group.
                if (ch_class == 0) {
                    out.push_back(composee);
                    flush_buffer();
                    composee = {ch, change};
                    last_ccc = -1;
                    continue;
                }
                buffer.emplace_back(ch, change);
                last_ccc = ch_class;
                continue;
            }
            // ch has a higher class than the buffered marks, so it can still reach composee past
            // them. If it is absorbed, last_ccc stays, because those marks still stand in between.
            const char32_t r = compose_pair(composee.first, ch);
            if (r != 0) {
                composee = {r, composee.second + change - 1};
                continue;
            }
            buffer.emplace_back(ch, change);
            last_ccc = ch_class;
        }
    }
    if (have_composee) out.push_back(composee);
    flush_buffer();
    return out;
}

// Whether decomposition leaves `c` as it is and nothing is reordered
// across it: no decomposition and combining class 0.
bool decomposes_to_itself(char32_t c, bool compat) {
    // Nothing below U+00A0 decomposes or has a nonzero class, so the lookups can be skipped.
    if (c < 0xA0) return true;
    char32_t buf[32];
    const size_t n = decompose_char(c, compat, buf, 32);
    // A count of 0 makes this false; the character then joins a run, where decompose_tagged keeps
    // it as it is.
    return n == 1 && buf[0] == c && combining_class(c) == 0;
}

// In "aéb", with é as bytes 1 and 2, run is 1 and end is 3: bytes 0 to 1 are kept, e and U+0301
// are written with marks 0 and 1, and the final keep starts at byte 3.
void apply_decomposition(NormalizedString& s, bool compat) {
    // Reordering never crosses a character that decomposes to itself with
    // class 0, so the text decomposes run by run between such characters,
    // which stay as they are.
    const std::string& t = s.get();
    NormalizedString::Rewriter r(s);
    bool any = false;
    size_t kept = 0;  // start of the characters left as they are
    size_t i = 0;
    while (i < t.size()) {
        if (static_cast<unsigned char>(t[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t run = i;
        if (decomposes_to_itself(utf8_next(t, i), compat)) continue;
        // The run grows over each following character that decomposes or has a nonzero class, so
        // marks that may have to swap places are sorted in one call.
        size_t end = i;
        while (end < t.size()) {
            size_t j = end;
            if (decomposes_to_itself(utf8_next(t, j), compat)) break;
            end = j;
        }
        // The stretch before the run is handed over first, since r receives the text from left to
        // right.
        r.keep(kept, run);
        for (const auto& d : decompose_tagged(std::string_view(t).substr(run, end - run), compat)) r.change(d.c, d.change);
        any = true;
        kept = i = end;
    }
    // Without a run nothing was handed to r, so there is nothing to finish.
    if (!any) return;
    r.keep(kept, t.size());
    r.finish();
}

}  // namespace

// U+00C0 is the lowest character with a canonical decomposition, so text below it is already in
// NFD.
void normalize_nfd(NormalizedString& s) {
    if (all_below(s.get(), 0xC0)) return;
    apply_decomposition(s, false);
}

// The limit is lower than for NFD because U+00A0, the no-break space, has a compatibility
// decomposition.
void normalize_nfkd(NormalizedString& s) {
    if (all_below(s.get(), 0xA0)) return;
    apply_decomposition(s, true);
}

// Below U+0300 there are no combining marks and accented letters are already composed, so such
// text is in NFC. Other text is fully decomposed first, which puts its marks in the order
// recompose needs, and is then rebuilt as a whole rather than run by run.
void normalize_nfc(NormalizedString& s) {
    if (all_below(s.get(), 0x300)) return;
    s.transform(recompose(decompose_tagged(s.get(), false)), 0);
}

void normalize_nfkc(NormalizedString& s) {
    if (all_below(s.get(), 0xA0)) return;
    s.transform(recompose(decompose_tagged(s.get(), true)), 0);
}

namespace {

class NfdNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override { normalize_nfd(s); }
};
class NfkdNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override { normalize_nfkd(s); }
};
class NfcNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override { normalize_nfc(s); }
};
class NfkcNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override { normalize_nfkc(s); }
};
class LowercaseNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override { s.lowercase(); }
};
// Does not decompose: e followed by U+0301 loses its mark, but the single character U+00E9 passes
// through. Precomposed letters need a decomposing step earlier in the sequence.
class StripAccentsNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override {
        s.filter([](char32_t c) { return !is_combining_mark(c); });
    }
};

// Covers ideographs; hiragana, katakana and Hangul syllables lie outside these ranges. The lowest
// bound is 0x3400, and the all_below test in BertNormalizer depends on that.
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Up to four steps in a fixed order, each working on the result of the one before. The text is
// fetched and a Rewriter built anew for each pass, after the previous pass has changed the string.
class BertNormalizer final : public Normalizer {
public:
    BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
        : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}
    void normalize(NormalizedString& s) const override {
        if (clean_) {
            s.filter([](char32_t c) {
                // These are control characters too, but they have to survive the filter so that
                // the next pass can turn them into spaces. Otherwise "a\nb" would end up as "ab".
                if (c == '\t' || c == '\n' || c == '\r') return true;
                if (c < 0x80) return c >= 0x20 && c != 0x7F;  // other ASCII controls are Cc
                return !(c == 0xFFFD || is_other(c));
            });
            // Whitespace becomes a plain space, one character for one.
            const std::string& t = s.get();
            NormalizedString::Rewriter r(s);
            size_t kept = 0;
            size_t i = 0;
            while (i < t.size()) {
                const size_t b = i;
                const char32_t c = utf8_next(t, i);
                // A plain space is passed over, so text with no other whitespace is not rewritten
                // at all.
                if (c != ' ' && (c == '\t' || c == '\n' || c == '\r' || is_whitespace(c))) {
                    r.keep(kept, b);
                    r.change(U' ', 0);
                    kept = i;
                }
            }
            // If something was replaced, the tail after the last replacement still has to be kept.
            if (r.started()) {
                r.keep(kept, t.size());
                r.finish();
            }
        }
        if (chinese_ && !all_below(s.get(), 0x3400)) {
            const std::string& t = s.get();
            NormalizedString::Rewriter r(s);
            size_t kept = 0;
            size_t i = 0;
            while (i < t.size()) {
                const size_t b = i;
                const char32_t c = utf8_next(t, i);
                if (is_chinese_char(c)) {
                    r.keep(kept, b);
                    // One ideograph becomes three characters: the first space takes the place of
                    // the source character, and the ideograph and the second space count as
                    // insertions. Two ideographs side by side therefore get two spaces between
                    // them.
                    r.change(U' ', 0);
                    r.change(c, 1);
                    r.change(U' ', 1);
                    kept = i;
                }
            }
            if (r.started()) {
                r.keep(kept, t.size());
                r.finish();
            }
        }
        if (strip_) {
            // BERT drops nonspacing marks only (StripAccents drops all marks).
            normalize_nfd(s);
            s.filter([](char32_t c) { return !is_mark_nonspacing(c); });
        }
        if (lower_) s.lowercase();
    }

private:
    bool clean_, chinese_, strip_, lower_;
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
    void normalize(NormalizedString& s) const override {
        std::vector<MatchPiece> m;
        // All matches are collected before anything is replaced, so inserted content is not
        // searched again.
        pattern_.find_matches(s.get(), m);
        s.replace(m, content_);
    }

private:
    Pattern pattern_;
    std::string content_;
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string p) : prepend_(std::move(p)) {}
    void normalize(NormalizedString& s) const override { s.prepend(prepend_); }

private:
    std::string prepend_;
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool l, bool r) : left_(l), right_(r) {}
    void normalize(NormalizedString& s) const override { s.strip(left_, right_); }

private:
    bool left_, right_;
};

// map_ must not be null, since normalize uses it unchecked; normalizer_from_json passes it a map
// only after decoding has succeeded.
class PrecompiledNormalizer final : public Normalizer {
public:
    explicit PrecompiledNormalizer(std::shared_ptr<const PrecompiledCharsMap> map) : map_(std::move(map)) {}
    void normalize(NormalizedString& s) const override { map_->normalize(s); }

private:
    std::shared_ptr<const PrecompiledCharsMap> map_;
};

// Order matters, as each item sees the output of the one before. An empty list leaves the string
// alone, which is how an absent charsmap is represented.
class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<NormalizerPtr> n) : items_(std::move(n)) {}
    void normalize(NormalizedString& s) const override {
        for (const auto& n : items_) n->normalize(s);
    }

private:
    std::vector<NormalizerPtr> items_;
};

// Control characters out, some spaces normalized (the NMT rules).
class NmtNormalizer final : public Normalizer {
public:
    void normalize(NormalizedString& s) const override {
        s.filter([](char32_t c) {
            // Tab, line feed, form feed and carriage return fall into the gaps between these
            // ranges, so they reach the switch below and become spaces.
            return !((c >= 0x0001 && c <= 0x0008) || c == 0x000B || (c >= 0x000E && c <= 0x001F) || c == 0x007F ||
                     c == 0x008F || c == 0x009F);
        });
        Changes ch;
        const std::string& t = s.get();
        size_t i = 0;
        while (i < t.size()) {
            char32_t c = utf8_next(t, i);
            switch (c) {
                // Zero-width characters such as U+200B turn into a space here instead of being
                // dropped.
                case 0x0009: case 0x000A: case 0x000C: case 0x000D: case 0x1680: case 0x200B: case 0x200C:
                case 0x200D: case 0x200E: case 0x200F: case 0x2028: case 0x2029: case 0x2581: case 0xFEFF:
                case 0xFFFD:
                    c = ' ';
                    break;
                default:
                    break;
            }
            // One character in gives one out, so the mark is 0 throughout.
            ch.emplace_back(c, 0);
        }
        s.transform(ch, 0);
    }
};

}  // namespace

Result<NormalizerPtr> normalizer_from_json(const Json& j, const std::string& path) {
    // Held for the whole call, including the recursive ones, so that deeply nested Sequence
    // objects end in an error instead of using up the stack.
    NestingGuard guard;
    if (!guard.ok()) return field_error(path, "nested too deeply");
    VEMRIX_TRY(std::string type, json_string(j, "type", path));
    if (type == "Sequence") {
        VEMRIX_TRY(const Json* list, json_member(j, "normalizers", path));
        if (!list->is_array()) return field_error(path + ".normalizers", "expected an array");
        std::vector<NormalizerPtr> items;
        for (size_t i = 0; i < list->size(); ++i) {
            // The first item that fails ends the whole build, and the index in the path tells
            // which one it was.
            VEMRIX_TRY(NormalizerPtr n, normalizer_from_json((*list)[i], path + ".normalizers[" + std::to_string(i) + "]"));
            items.push_back(std::move(n));
        }
        return NormalizerPtr(std::make_shared<SequenceNormalizer>(std::move(items)));
    }
    if (type == "NFD") return NormalizerPtr(std::make_shared<NfdNormalizer>());
    if (type == "NFKD") return NormalizerPtr(std::make_shared<NfkdNormalizer>());
    if (type == "NFC") return NormalizerPtr(std::make_shared<NfcNormalizer>());
    if (type == "NFKC") return NormalizerPtr(std::make_shared<NfkcNormalizer>());
    if (type == "Lowercase") return NormalizerPtr(std::make_shared<LowercaseNormalizer>());
    if (type == "StripAccents") return NormalizerPtr(std::make_shared<StripAccentsNormalizer>());
    if (type == "Nmt") return NormalizerPtr(std::make_shared<NmtNormalizer>());
    if (type == "BertNormalizer") {
        VEMRIX_TRY(bool clean, json_bool(j, "clean_text", path, true));
        VEMRIX_TRY(bool chinese, json_bool(j, "handle_chinese_chars", path, true));
        VEMRIX_TRY(bool lower, json_bool(j, "lowercase", path, true));
        // Has to be read after "lowercase", whose value is its default: an object with just
        // "lowercase": false also keeps its accents.
        VEMRIX_TRY(bool strip, json_bool(j, "strip_accents", path, lower));
        return NormalizerPtr(std::make_shared<BertNormalizer>(clean, chinese, strip, lower));
    }
    if (type == "Replace") {
        VEMRIX_TRY(const Json* p, json_member(j, "pattern", path));
        VEMRIX_TRY(Pattern pattern, pattern_from_json(*p, path + ".pattern"));
        VEMRIX_TRY(std::string content, json_string(j, "content", path));
        return NormalizerPtr(std::make_shared<ReplaceNormalizer>(std::move(pattern), std::move(content)));
    }
    if (type == "Prepend") {
        VEMRIX_TRY(std::string p, json_string(j, "prepend", path));
        return NormalizerPtr(std::make_shared<PrependNormalizer>(std::move(p)));
    }
    if (type == "Strip") {
        VEMRIX_TRY(bool l, json_bool(j, "strip_left", path, true));
        VEMRIX_TRY(bool r, json_bool(j, "strip_right", path, true));
        return NormalizerPtr(std::make_shared<StripNormalizer>(l, r));
    }
    if (type == "Precompiled") {
        const Json* blob = json_optional(j, "precompiled_charsmap");
        if (blob == nullptr) {
            // An absent map normalizes nothing.
            return NormalizerPtr(std::make_shared<SequenceNormalizer>(std::vector<NormalizerPtr>{}));
        }
        if (!blob->is_string()) return field_error(path + ".precompiled_charsmap", "expected a base64 string");
        auto map = PrecompiledCharsMap::from_base64(blob->get<std::string>());
        if (!map.ok()) return field_error(path + ".precompiled_charsmap", map.error().to_string());
        return NormalizerPtr(std::make_shared<PrecompiledNormalizer>(std::move(map).value()));
    }
    return field_error(path + ".type", "unsupported normalizer \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
