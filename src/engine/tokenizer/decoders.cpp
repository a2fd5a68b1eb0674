/*
 * Turns token strings back into text. decoder_from_json builds a decoder from its JSON
 * description, and Decoder::decode runs that decoder's decode_chain on a private token list, then
 * joins what is left without adding separators. Every decode_chain rewrites the list in place and
 * may change its length, so in a Sequence each stage sees what the previous one left, and the
 * order of stages decides the result. Several decoders treat the first or last token specially,
 * which makes list positions matter as much as the strings. Decoding changes no decoder member;
 * the token list carries all the state between stages.
 */
#include "engine/tokenizer/decoders.h"

#include "engine/tokenizer/pattern.h"
#include "engine/tokenizer/pre_tokenizers.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

// Takes the list by value because decode_chain overwrites it. A failing chain returns its error
// before anything is joined.
Result<std::string> Decoder::decode(std::vector<std::string> tokens) const {
    VEMRIX_TRY_STATUS(decode_chain(tokens));
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
}

namespace {

// Makes a single pass from left to right over the old text, so replaced text is not searched
// again: replacing " ." by "." in "a  ." gives "a ." and not "a.". An empty `from` has to return
// early, since it would match at the same position forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    size_t pos = 0, prev = 0;
    bool any = false;
    while ((pos = s.find(from, prev)) != std::string::npos) {
        any = true;
        out.append(s, prev, pos - prev);
        out.append(to);
        prev = pos + from.size();
    }
    if (!any) return;
    out.append(s, prev, std::string::npos);
    s = std::move(out);
}

// Maps each character of a token back to the byte it stands for. The bytes of all tokens are
// joined before UTF-8 is checked, because one character's bytes may be spread over several tokens.
class ByteLevelDecoder final : public Decoder {
public:
    Status decode_chain(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (const auto& t : tokens) {
            // Where this token's bytes begin, so that they can be taken back if a later character
            // of it maps to no byte.
            const size_t mark = bytes.size();
            size_t i = 0;
            bool ok = true;
            while (i < t.size()) {
                const int b = char_to_byte(utf8_next(t, i));
                if (b < 0) {
                    ok = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
            }
            if (!ok) {
                // Not a byte-level token (an added token): its own text.
                bytes.resize(mark);
                bytes += t;
            }
        }
        // The list always ends up with exactly one string, even when it came in empty, so later
        // stages see a single token that is both first and last.
        tokens.assign(1, utf8_lossy(bytes));
        return ok_status();
    }
};

// Glues continuation tokens to the word before them and puts a space in front of the others. With
// prefix "##", the tokens "play", "##ing", "now" become "play", "ing", " now". The first token
// gets no space and keeps a prefix it may carry. An empty prefix matches every token, so no spaces
// are added.
class WordPieceDecoder final : public Decoder {
public:
    WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            if (i != 0) {
                if (t.compare(0, prefix_.size(), prefix_) == 0) {
                    t.erase(0, prefix_.size());
                } else {
                    t.insert(0, " ");
                }
            }
            // Has to follow the space insertion: a "." token has just become " .", which cleanup
            // turns back into ".". Each token is cleaned alone, so a pattern lying across two
            // tokens is not found.
            if (cleanup_) cleanup(t);
        }
        return ok_status();
    }
    // Static because CtcDecoder applies the same rules. They run in order, each on the result of
    // the one before.
    static void cleanup(std::string& s) {
        replace_all(s, " .", ".");
        replace_all(s, " ?", "?");
        replace_all(s, " !", "!");
        replace_all(s, " ,", ",");
        replace_all(s, " ' ", "'");
        replace_all(s, " n't", "n't");
        replace_all(s, " 'm", "'m");
        replace_all(s, " do not", " don't");
        replace_all(s, " 's", "'s");
        replace_all(s, " 've", "'ve");
        replace_all(s, " 're", "'re");
    }

private:
    std::string prefix_;
    bool cleanup_;
};

// Turns the replacement character into a space. In the first token, with prepend_ set, it is
// dropped instead, wherever it stands in that token: "▁Hey", "▁you" become "Hey", " you".
class MetaspaceDecoder final : public Decoder {
public:
    MetaspaceDecoder(char32_t rep, bool prepend) : rep_(rep), prepend_(prepend) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            const std::string& t = tokens[i];
            size_t k = 0;
            while (k < t.size()) {
                const char32_t c = utf8_next(t, k);
                if (c == rep_) {
                    if (!(i == 0 && prepend_)) out.push_back(' ');
                } else {
                    utf8_append(out, c);
                }
            }
            tokens[i] = std::move(out);
        }
        return ok_status();
    }

private:
    char32_t rep_;
    bool prepend_;
};

// Turns the end-of-word suffix into a space, except in the last token, where it is removed so the
// text has no trailing space: "low</w>", "er</w>" become "low ", "er". The suffix is replaced
// wherever it occurs in a token, not just at its end.
class BpeDecoder final : public Decoder {
public:
    explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
        return ok_status();
    }

private:
    std::string suffix_;
};

// Replaces a literal or regex pattern inside each token. A match that spans tokens is found only
// if an earlier stage, such as Fuse, has joined them.
class ReplaceDecoder final : public Decoder {
public:
    ReplaceDecoder(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        // One vector serves all tokens, which relies on find_matches replacing its contents: a
        // piece left from an earlier token would apply that token's offsets to this one.
        std::vector<MatchPiece> m;
        for (auto& t : tokens) {
            if (!pattern_.is_regex()) {
                replace_all(t, pattern_.literal_text(), content_);
                continue;
            }
            pattern_.find_matches(t, m);
            std::string out;
            // The pieces must cover the token in order, gaps between matches included, as text
            // outside them would be lost. The content goes in as it is.
            for (const auto& p : m) {
                if (p.is_match) out += content_;
                else out.append(t, p.offsets.first, p.offsets.second - p.offsets.first);
            }
            t = std::move(out);
        }
        return ok_status();
    }

private:
    Pattern pattern_;
    std::string content_;
};

// Collects runs of "<0xNN>" tokens into bytes and emits each run as one token. "<0xC3>", "<0xA9>"
// give "é". If the run is not valid UTF-8 as a whole, each of its bytes becomes one U+FFFD, so
// "<0x41>", "<0xC3>" give two of them and the "A" is lost too.
class ByteFallbackDecoder final : public Decoder {
public:
    Status decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        std::string pending;
        auto flush = [&] {
            // Ordinary tokens flush even when no run is open. An empty string added here would
            // shift the positions that later stages go by.
            if (pending.empty()) return;
            if (utf8_invalid_at(pending) == std::string::npos) {
                out.push_back(pending);
            } else {
                for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
        };
        for (auto& t : tokens) {
            int byte = -1;
            // The size test comes first and makes the indexes 3 to 5 valid. A token such as
            // "<0xZZ>" leaves byte at -1 and passes through as ordinary text.
            if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') byte = parse_hex2(t[3], t[4]);
            if (byte >= 0) {
                pending.push_back(static_cast<char>(byte));
            } else {
                flush();
                out.push_back(std::move(t));
            }
        }
        // A run may reach the end of the list with no ordinary token after it to flush it.
        flush();
        tokens = std::move(out);
        return ok_status();
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Returns 0 to 255, or -1 when a digit is not hex: 'C', '3' give 12 * 16 + 3 = 195. A leading
    // '+' is taken as a sign, so '+', 'A' give 10.
    static int parse_hex2(char a, char b) {
        if (a == '+') return hex(b);
        const int x = hex(a), y = hex(b);
        return x < 0 || y < 0 ? -1 : x * 16 + y;
    }
};

// Joins the list into one token, so that later stages work on the whole text instead of on each
// piece. ByteFallback has to run before it, as it recognises only separate byte tokens.
class FuseDecoder final : public Decoder {
public:
    Status decode_chain(std::vector<std::string>& tokens) const override {
        std::string all;
        for (const auto& t : tokens) all += t;
        tokens.assign(1, std::move(all));
        return ok_status();
    }
};

// Removes at most start_ copies of content_ from the front of each token and at most stop_ from
// its end, halting at the first other character. With a space and start_ 1, "  a" becomes " a".
class StripDecoder final : public Decoder {
public:
    StripDecoder(char32_t content, size_t start, size_t stop) : content_(content), start_(start), stop_(stop) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) {
            std::vector<char32_t> chars;
            size_t k = 0;
            while (k < t.size()) chars.push_back(utf8_next(t, k));
            size_t start_cut = 0;
            for (size_t i = 0; i < start_ && i < chars.size(); ++i) {
                if (chars[i] != content_) break;
                start_cut = i + 1;
            }
            size_t stop_cut = chars.size();
            for (size_t i = 0; i < stop_ && i < chars.size(); ++i) {
                const size_t idx = chars.size() - i - 1;
                if (chars[idx] != content_) break;
                stop_cut = idx;
            }
            std::string out;
            // Both cuts are measured on the full token and may cross: a lone matching character
            // with start_ and stop_ 1 gives start_cut 1 and stop_cut 0, and the loop then leaves
            // an empty string.
            for (size_t i = start_cut; i < stop_cut; ++i) utf8_append(out, chars[i]);
            t = std::move(out);
        }
        return ok_status();
    }

private:
    char32_t content_;
    size_t start_, stop_;
};

// Collapses repeated tokens, then removes the pad token. Since repeats are judged while pads are
// still there, a pad keeps equal neighbours apart: "l", "l", "<pad>", "l" give "l", "l".
class CtcDecoder final : public Decoder {
public:
    CtcDecoder(std::string pad, std::string delim, bool cleanup)
        : pad_(std::move(pad)), delim_(std::move(delim)), cleanup_(cleanup) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0 && tokens[i] == tokens[i - 1]) continue;
            // Works on a copy, because the next round compares against the unmodified token.
            std::string t = tokens[i];
            replace_all(t, pad_, "");
            if (cleanup_) {
                WordPieceDecoder::cleanup(t);
                // Follows cleanup, so the spaces made here are not swallowed by its rules. Without
                // cleanup_ the delimiter stays in the text.
                replace_all(t, delim_, " ");
            }
            if (!t.empty()) out.push_back(std::move(t));
        }
        tokens = std::move(out);
        return ok_status();
    }

private:
    std::string pad_, delim_;
    bool cleanup_;
};

// Runs its items in order on the same list. The first error stops the run, leaving the list as the
// stages so far have made it.
class SequenceDecoder final : public Decoder {
public:
    explicit SequenceDecoder(std::vector<DecoderPtr> items) : items_(std::move(items)) {}
    Status decode_chain(std::vector<std::string>& tokens) const override {
        for (const auto& d : items_) VEMRIX_TRY_STATUS(d->decode_chain(tokens));
        return ok_status();
    }

private:
    std::vector<DecoderPtr> items_;
};

}  // namespace

Result<DecoderPtr> decoder_from_json(const Json& j, const std::string& path) {
    // Lives until the call returns, so the guards of nested Sequence decoders add up and the
    // recursion below stays bounded.
    NestingGuard guard;
    if (!guard.ok()) return field_error(path, "nested too deeply");
    VEMRIX_TRY(std::string type, json_string(j, "type", path));
    if (type == "ByteLevel") return DecoderPtr(std::make_shared<ByteLevelDecoder>());
    if (type == "WordPiece") {
        VEMRIX_TRY(auto prefix, json_opt_string(j, "prefix", path));
        VEMRIX_TRY(bool cleanup, json_bool(j, "cleanup", path, true));
        return DecoderPtr(std::make_shared<WordPieceDecoder>(prefix.value_or("##"), cleanup));
    }
    if (type == "Metaspace") {
        VEMRIX_TRY(char32_t rep, json_char(j, "replacement", path, U'\u2581'));
        bool prepend = true;
        // "prepend_scheme" takes precedence; "add_prefix_space" is read only without it. "always"
        // and "first" mean the same when decoding.
        if (const Json* ps = json_optional(j, "prepend_scheme")) {
            if (!ps->is_string()) return field_error(path + ".prepend_scheme", "expected a string");
            const std::string s = ps->get<std::string>();
            if (s != "always" && s != "never" && s != "first")
                return field_error(path + ".prepend_scheme", "unknown scheme \"" + s + "\"");
            prepend = s != "never";
        } else {
            VEMRIX_TRY(bool p, json_bool(j, "add_prefix_space", path, true));
            prepend = p;
        }
        return DecoderPtr(std::make_shared<MetaspaceDecoder>(rep, prepend));
    }
    if (type == "BPEDecoder") {
        VEMRIX_TRY(auto suffix, json_opt_string(j, "suffix", path));
        return DecoderPtr(std::make_shared<BpeDecoder>(suffix.value_or("</w>")));
    }
    if (type == "Replace") {
        VEMRIX_TRY(const Json* p, json_member(j, "pattern", path));
        VEMRIX_TRY(Pattern pattern, pattern_from_json(*p, path + ".pattern"));
        VEMRIX_TRY(std::string content, json_string(j, "content", path));
        return DecoderPtr(std::make_shared<ReplaceDecoder>(std::move(pattern), std::move(content)));
    }
    if (type == "ByteFallback") return DecoderPtr(std::make_shared<ByteFallbackDecoder>());
    if (type == "Fuse") return DecoderPtr(std::make_shared<FuseDecoder>());
    if (type == "Strip") {
        VEMRIX_TRY(char32_t c, json_char(j, "content", path, std::nullopt));
        VEMRIX_TRY(uint64_t start, json_uint(j, "start", path, 0, UINT64_MAX));
        VEMRIX_TRY(uint64_t stop, json_uint(j, "stop", path, 0, UINT64_MAX));
        return DecoderPtr(std::make_shared<StripDecoder>(c, static_cast<size_t>(start), static_cast<size_t>(stop)));
    }
    if (type == "CTC") {
        VEMRIX_TRY(auto pad, json_opt_string(j, "pad_token", path));
        VEMRIX_TRY(auto delim, json_opt_string(j, "word_delimiter_token", path));
        VEMRIX_TRY(bool cleanup, json_bool(j, "cleanup", path, true));
        return DecoderPtr(std::make_shared<CtcDecoder>(pad.value_or("<pad>"), delim.value_or("|"), cleanup));
    }
    if (type == "Sequence") {
        VEMRIX_TRY(const Json* list, json_member(j, "decoders", path));
        if (!list->is_array()) return field_error(path + ".decoders", "expected an array");
        std::vector<DecoderPtr> items;
        for (size_t i = 0; i < list->size(); ++i) {
            // The index goes into the path so that an error names the nested decoder, as in
            // ".decoders[1]".
            VEMRIX_TRY(DecoderPtr d, decoder_from_json((*list)[i], path + ".decoders[" + std::to_string(i) + "]"));
            items.push_back(std::move(d));
        }
        return DecoderPtr(std::make_shared<SequenceDecoder>(std::move(items)));
    }
    return field_error(path + ".type", "unsupported decoder \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
