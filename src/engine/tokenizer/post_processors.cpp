/*
 * Adds special tokens to one or two encoded texts and joins them into a single Encoding.
 * post_process drives this: it puts the texts in a vector, marks each with its sequence number,
 * lets the processor rewrite the vector and merges what it then holds. Bert and Roberta wrap each
 * entry in place, while the template processor replaces the vector with one entry per piece.
 * post_processor_from_json builds the processors and checks template names in advance, so that
 * lookups during processing find their entry. added_tokens has to agree with what
 * process_encodings inserts when special tokens are wanted.
 */
#include "engine/tokenizer/post_processors.h"

#include "engine/tokenizer/pre_tokenizers.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

namespace {

// Builds an encoding of special tokens alone. Its lists run in parallel, so ids and tokens must
// have the same length. The tokens belong to no word, have empty offsets and are given no sequence
// range, which keeps them apart from the tokens of a text.
Encoding special_encoding(const std::vector<uint32_t>& ids, const std::vector<std::string>& tokens, uint32_t type_id) {
    Encoding e;
    e.ids = ids;
    e.tokens = tokens;
    e.type_ids.assign(ids.size(), type_id);
    e.words.assign(ids.size(), std::nullopt);
    e.offsets.assign(ids.size(), Offsets{0, 0});
    e.special_tokens_mask.assign(ids.size(), 1);
    e.attention_mask.assign(ids.size(), 1);
    return e;
}

// Wraps `e` (and each overflowing part) between `before` and `after`, with
// the sequence range covering only e's own tokens.
void wrap(Encoding& e, const std::vector<std::pair<uint32_t, std::string>>& before,
          const std::vector<std::pair<uint32_t, std::string>>& after, size_t seq_id, std::optional<uint32_t> type_id,
          uint32_t special_type_id) {
    // Overflowing parts get the same special tokens, at any depth, so that each is complete on its
    // own.
    for (auto& o : e.overflowing) wrap(o, before, after, seq_id, type_id, special_type_id);
    std::vector<Encoding> over = std::move(e.overflowing);
    e.overflowing.clear();
    // The old ranges count positions without the tokens about to go in front, so they are dropped
    // and a single new range is set at the end.
    e.sequence_ranges.clear();
    // Has to come before the insertions, because the special tokens get special_type_id instead.
    // With no type_id, e keeps the type ids it has.
    if (type_id) e.set_type_ids(*type_id);
    // n is taken before anything is inserted; the range set below needs the count of e's own
    // tokens.
    const size_t nb = before.size(), na = after.size(), n = e.size();
    // Each list becomes the special tokens' values, e's, then theirs again.
    auto surround = [&](auto& v, const auto& value) {
        v.insert(v.begin(), nb, value);
        v.insert(v.end(), na, value);
    };
    e.ids.reserve(nb + e.ids.size() + na);
    e.tokens.reserve(nb + e.tokens.size() + na);
    // Opens the gap in front with placeholders in one shift and fills it afterwards. Inserting the
    // tokens one by one would move the whole list each time.
    e.ids.insert(e.ids.begin(), nb, 0);
    e.tokens.insert(e.tokens.begin(), nb, std::string());
    for (size_t i = 0; i < nb; ++i) {
        e.ids[i] = before[i].first;
        e.tokens[i] = before[i].second;
    }
    for (const auto& [id, t] : after) {
        e.ids.push_back(id);
        e.tokens.push_back(t);
    }
    surround(e.type_ids, special_type_id);
    surround(e.words, std::optional<uint32_t>());
    surround(e.offsets, Offsets{0, 0});
    surround(e.special_tokens_mask, 1u);
    surround(e.attention_mask, 1u);
    // A half-open range: with one token in front and three of e's own it is {1, 4}, whatever
    // follows.
    e.sequence_ranges[seq_id] = {nb, nb + n};
    e.overflowing = std::move(over);
}

// Gives CLS A SEP for one text and CLS A SEP B SEP for two. The texts keep the type ids they came
// with, while the SEP after the second text gets 1. Without special tokens the encodings pass
// through untouched.
class BertProcessing final : public PostProcessor {
public:
    BertProcessing(std::pair<std::string, uint32_t> sep, std::pair<std::string, uint32_t> cls)
        : sep_(std::move(sep)), cls_(std::move(cls)) {}
    size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
    Status process_encodings(std::vector<Encoding>& encs, bool add) const override {
        if (!add) return ok_status();
        for (size_t i = 0; i < encs.size(); ++i) {
            if (i == 0) {
                // The stored pairs are (token, id) and wrap takes (id, token), hence the swapped
                // members.
                wrap(encs[i], {{cls_.second, cls_.first}}, {{sep_.second, sep_.first}}, 0, std::nullopt, 0);
            } else {
                wrap(encs[i], {}, {{sep_.second, sep_.first}}, 1, std::nullopt, 1);
            }
        }
        return ok_status();
    }

private:
    std::pair<std::string, uint32_t> sep_, cls_;
};

// Gives CLS A SEP for one text and CLS A SEP SEP B SEP for two, with type id 0 throughout.
// Trimming and the reset of type ids take place even when no special tokens are wanted.
class RobertaProcessing final : public PostProcessor {
public:
    RobertaProcessing(std::pair<std::string, uint32_t> sep, std::pair<std::string, uint32_t> cls, bool trim,
                      bool prefix)
        : sep_(std::move(sep)), cls_(std::move(cls)), trim_(trim), prefix_(prefix) {}
    size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
    Status process_encodings(std::vector<Encoding>& encs, bool add) const override {
        // Done before wrapping, so that it looks at the text's own tokens and not at special ones
        // with offsets {0, 0}.
        if (trim_) {
            for (auto& e : encs) {
                trim_byte_level_offsets(e, prefix_);
                for (auto& o : e.overflowing) trim_byte_level_offsets(o, prefix_);
            }
        }
        for (auto& e : encs) {
            e.set_type_ids(0);
            for (auto& o : e.overflowing) o.set_type_ids(0);
        }
        if (!add) return ok_status();
        for (size_t i = 0; i < encs.size(); ++i) {
            if (i == 0) {
                wrap(encs[i], {{cls_.second, cls_.first}}, {{sep_.second, sep_.first}}, 0, std::nullopt, 0);
            } else {
                // The second text brings a SEP of its own in front, so two stand between the
                // texts. With CLS and the final SEP that makes the four that added_tokens reports.
                wrap(encs[i], {{sep_.second, sep_.first}}, {{sep_.second, sep_.first}}, 1, std::nullopt, 0);
            }
        }
        return ok_status();
    }

private:
    std::pair<std::string, uint32_t> sep_, cls_;
    bool trim_, prefix_;
};

// Adds no tokens, so the flag for special tokens is ignored. Besides optional trimming it numbers
// each encoding by its position in the vector.
class ByteLevelProcessing final : public PostProcessor {
public:
    ByteLevelProcessing(bool trim, bool prefix) : trim_(trim), prefix_(prefix) {}
    size_t added_tokens(bool) const override { return 0; }
    Status process_encodings(std::vector<Encoding>& encs, bool) const override {
        if (trim_) {
            for (auto& e : encs) {
                trim_byte_level_offsets(e, prefix_);
                for (auto& o : e.overflowing) trim_byte_level_offsets(o, prefix_);
            }
        }
        for (size_t i = 0; i < encs.size(); ++i) encs[i].set_sequence_id(i);
        return ok_status();
    }

private:
    bool trim_, prefix_;
};

// One step of a template. is_sequence decides which fields count: sequence_b for a text, special
// for a special token. type_id applies to both.
struct TemplatePiece {
    bool is_sequence;
    bool sequence_b;      // for sequences: A or B
    std::string special;  // for special tokens: its name
    uint32_t type_id;
};

// One name may stand for several tokens. The two lists run in parallel, and
// post_processor_from_json refuses lists of different length.
struct SpecialTokenDef {
    std::vector<uint32_t> ids;
    std::vector<std::string> tokens;
};

// Walks the template and emits one encoding per piece. A text may be named more than once, and one
// that the template does not name is left out of the result.
class TemplateProcessing final : public PostProcessor {
public:
    TemplateProcessing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                       std::map<std::string, SpecialTokenDef> specials)
        : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}
    size_t added_tokens(bool is_pair) const override {
        size_t n = 0;
        // Counts ids rather than pieces, since one special token name can expand to several ids.
        // at() throws on an unknown name, so the names must have been checked before construction.
        for (const auto& p : is_pair ? pair_ : single_)
            if (!p.is_sequence) n += specials_.at(p.special).ids.size();
        return n;
    }
    Status process_encodings(std::vector<Encoding>& encs, bool add) const override {
        // Exactly two encodings select the pair template; any other count selects the single one.
        const auto& tmpl = encs.size() == 2 ? pair_ : single_;
        // Uses of each sequence still to come: the last one takes it whole.
        size_t uses[2] = {0, 0};
        for (const auto& p : tmpl)
            if (p.is_sequence) ++uses[p.sequence_b ? 1 : 0];
        std::vector<Encoding> parts;
        parts.reserve(tmpl.size());
        for (const auto& p : tmpl) {
            if (p.is_sequence) {
                const size_t i = p.sequence_b ? 1 : 0;
                // Reached when a template that names B gets one text. Earlier pieces may have been
                // moved out of encs by then, so after this error the caller must not go on using
                // it.
                if (i >= encs.size()) return make_error("template refers to a sequence that was not given");
                // For "$A [SEP] $A" uses[0] starts at 2: the first piece lowers it to 1 and
                // copies, the second lowers it to 0 and moves. Moving at the first piece would
                // leave the second without its content.
                Encoding e = --uses[i] == 0 ? std::move(encs[i]) : encs[i];
                // Set on the piece, not on the source, so one text can appear twice with different
                // type ids.
                e.set_type_ids(p.type_id);
                for (auto& o : e.overflowing) o.set_type_ids(p.type_id);
                // The number is that of the text, not the position of the piece, so tokens can
                // still be traced to their text after merging.
                e.set_sequence_id(i);
                parts.push_back(std::move(e));
            } else if (add) {
                // When special tokens are not wanted these pieces are skipped, but the texts still
                // follow the template's order and type ids.
                const auto& sp = specials_.at(p.special);
                parts.push_back(special_encoding(sp.ids, sp.tokens, p.type_id));
            }
        }
        // From here on encs has one entry per emitted piece, not per text; post_process merges
        // them in this order.
        encs = std::move(parts);
        return ok_status();
    }

private:
    std::vector<TemplatePiece> single_, pair_;
    std::map<std::string, SpecialTokenDef> specials_;
};

// Runs its items in order on the same vector, so each one works on the entries the one before has
// left. The first error stops the run, and the token counts add up.
class SequenceProcessing final : public PostProcessor {
public:
    explicit SequenceProcessing(std::vector<PostProcessorPtr> items) : items_(std::move(items)) {}
    size_t added_tokens(bool is_pair) const override {
        size_t n = 0;
        for (const auto& p : items_) n += p->added_tokens(is_pair);
        return n;
    }
    Status process_encodings(std::vector<Encoding>& encs, bool add) const override {
        for (const auto& p : items_) VEMRIX_TRY_STATUS(p->process_encodings(encs, add));
        return ok_status();
    }

private:
    std::vector<PostProcessorPtr> items_;
};

Result<std::pair<std::string, uint32_t>> token_pair(const Json& j, const char* key, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(j, key, path));
    // The size is tested before the elements are indexed, and a negative or fractional id fails
    // the unsigned test.
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_number_unsigned())
        return field_error(path + "." + key, "expected [token, id]");
    // Read as 64 bits so that the range test sees the full value before it is narrowed.
    const uint64_t id = (*v)[1].get<uint64_t>();
    if (id > UINT32_MAX) return field_error(path + "." + key, "id out of range");
    return std::pair<std::string, uint32_t>((*v)[0].get<std::string>(), static_cast<uint32_t>(id));
}

// Template given as pieces or as a string like "[CLS] $A [SEP] $B:1 [SEP]:1".
Result<std::vector<TemplatePiece>> read_template(const Json& j, const std::string& path) {
    std::vector<TemplatePiece> out;
    auto parse_word = [&](const std::string& w) -> Result<TemplatePiece> {
        std::string name = w;
        uint32_t type_id = 0;
        // The last colon splits off a type id if one to nine digits follow it up to the end:
        // "[SEP]:1" is "[SEP]" with type id 1, while "a:b" stays a whole name. Nine digits reach
        // 999999999 at most, which fits in uint32_t.
        const size_t colon = w.rfind(':');
        if (colon != std::string::npos && colon + 1 < w.size() && w.size() - colon - 1 <= 9 &&
            w.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            name = w.substr(0, colon);
            type_id = static_cast<uint32_t>(std::stoul(w.substr(colon + 1)));
        }
        if (!name.empty() && name[0] == '$') {
            const std::string seq = name.substr(1);
            // A bare "$" means the first text.
            if (seq == "" || seq == "A" || seq == "a") return TemplatePiece{true, false, "", type_id};
            if (seq == "B" || seq == "b") return TemplatePiece{true, true, "", type_id};
            // A number after "$" is a type id for the first text, not the number of a text: "$1"
            // is A with type id 1.
            if (seq.size() <= 9 && seq.find_first_not_of("0123456789") == std::string::npos)
                return TemplatePiece{true, false, "", static_cast<uint32_t>(std::stoul(seq))};
            return field_error(path, "unknown sequence \"" + w + "\"");
        }
        // Without "$" the word is the name of a special token. Whether that name is defined is
        // checked later, in post_processor_from_json.
        return TemplatePiece{false, false, name, type_id};
    };
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && s[i] == ' ') ++i;
            size_t k = i;
            while (k < s.size() && s[k] != ' ') ++k;
            // Spaces at the end leave k equal to i. An empty word must not get through, as
            // parse_word would read it as a special token without a name.
            if (k > i) {
                VEMRIX_TRY(TemplatePiece p, parse_word(s.substr(i, k - i)));
                out.push_back(std::move(p));
            }
            i = k;
        }
        return out;
    }
    if (!j.is_array()) return field_error(path, "expected an array of pieces");
    for (size_t i = 0; i < j.size(); ++i) {
        const Json& p = j[i];
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (const Json* seq = json_optional(p, "Sequence")) {
            VEMRIX_TRY(std::string id, json_string(*seq, "id", at + ".Sequence"));
            VEMRIX_TRY(uint64_t type_id, json_uint(*seq, "type_id", at + ".Sequence", 0));
            // Stricter than the string form, which also takes lower case letters, a bare "$" and
            // numbers.
            if (id != "A" && id != "B") return field_error(at + ".Sequence.id", "expected \"A\" or \"B\"");
            out.push_back(TemplatePiece{true, id == "B", "", static_cast<uint32_t>(type_id)});
        } else if (const Json* sp = json_optional(p, "SpecialToken")) {
            VEMRIX_TRY(std::string id, json_string(*sp, "id", at + ".SpecialToken"));
            VEMRIX_TRY(uint64_t type_id, json_uint(*sp, "type_id", at + ".SpecialToken", 0));
            out.push_back(TemplatePiece{false, false, id, static_cast<uint32_t>(type_id)});
        } else {
            return field_error(at, "expected {\"Sequence\": ...} or {\"SpecialToken\": ...}");
        }
    }
    return out;
}

}  // namespace

// Narrows the offsets of each token so that they leave out whitespace at its ends; the token text
// itself stays as it is.
void trim_byte_level_offsets(Encoding& e, bool add_prefix_space) {
    // In byte-level tokens a space appears as the character its byte is mapped to, so that
    // character has to count as whitespace along with the real kinds.
    const char32_t space_char = bytes_to_chars()[' '];
    for (size_t i = 0; i < e.size(); ++i) {
        const std::string& tok = e.tokens[i];
        auto& off = e.offsets[i];
        // Decoded first because the offsets are moved by characters, and whitespace outside ASCII
        // takes several bytes.
        std::vector<char32_t> chars;
        size_t k = 0;
        while (k < tok.size()) chars.push_back(utf8_next(tok, k));
        auto is_sp = [&](char32_t c) { return c == space_char || is_whitespace(c); };
        size_t lead = 0, trail = 0;
        while (lead < chars.size() && is_sp(chars[lead])) ++lead;
        while (trail < chars.size() && is_sp(chars[chars.size() - 1 - trail])) ++trail;
        if (lead == 0 && trail == 0) continue;
        if (lead > 0) {
            // One leading space on a token at the start of the text is taken to be the added
            // prefix, which the source does not contain, so the start stays put. With two or more,
            // all of them are trimmed.
            const bool is_first = i == 0 || off.first == 0;
            if (is_first && add_prefix_space && lead == 1) lead = 0;
            // A later token at {5, 8} with one leading space becomes {6, 8}. The minimum keeps the
            // start from passing the end.
            off.first = std::min(off.first + lead, off.second);
        }
        // The test keeps the unsigned subtraction from wrapping below zero. A later token of two
        // spaces at {3, 5} has had its start moved to 5, and the maximum then holds the end at 5,
        // which leaves an empty range.
        if (trail > 0 && off.second >= trail) off.second = std::max(off.second - trail, off.first);
    }
}

Result<Encoding> post_process(const PostProcessor* processor, Encoding a, std::optional<Encoding> b,
                              bool add_special_tokens) {
    // Without a post-processor a single text keeps no sequence ranges (all
    // of its positions, padding included, count as sequence 0), and a pair
    // marks its two main parts only: overflowing parts combined from them
    // carry the second text's range alone.
    if (processor == nullptr && !b) return a;
    std::vector<Encoding> encs;
    encs.push_back(std::move(a));
    if (b) encs.push_back(std::move(*b));
    // Numbered before the processor runs, because a processor may hand the encodings back as they
    // came, as BertProcessing does when no special tokens are wanted.
    for (size_t i = 0; i < encs.size(); ++i) {
        if (processor != nullptr)
            encs[i].set_sequence_id(i);
        else
            encs[i].sequence_ranges[i] = {0, encs[i].size()};
    }
    if (processor != nullptr) VEMRIX_TRY_STATUS(processor->process_encodings(encs, add_special_tokens));
    // A single entry needs no merging. The explicit move matters, since returning a vector element
    // would otherwise copy it.
    if (encs.size() == 1) return std::move(encs[0]);
    bool overflowing = false;
    for (const auto& e : encs) overflowing |= !e.overflowing.empty();
    Encoding out;
    if (!overflowing) {
        // Appending to the first part gives what appending it to an empty
        // encoding would; room for all parts is made at once.
        size_t total = 0;
        for (const auto& e : encs) total += e.size();
        // Comes after the sum above, because the move takes the first entry's content away. The
        // merging then starts at the second entry.
        out = std::move(encs[0]);
        out.ids.reserve(total);
        out.type_ids.reserve(total);
        out.tokens.reserve(total);
        out.words.reserve(total);
        out.offsets.reserve(total);
        out.special_tokens_mask.reserve(total);
        out.attention_mask.reserve(total);
        for (size_t i = 1; i < encs.size(); ++i) out.merge_with(std::move(encs[i]), false);
        return out;
    }
    // With overflowing parts the shortcut is not used: each entry, the first included, is merged
    // in order into an empty encoding.
    for (auto& e : encs) out.merge_with(std::move(e), false);
    return out;
}

Result<PostProcessorPtr> post_processor_from_json(const Json& j, const std::string& path) {
    // Stays alive during the recursive calls for "Sequence", so that the depth of nesting is
    // limited.
    NestingGuard guard;
    if (!guard.ok()) return field_error(path, "nested too deeply");
    VEMRIX_TRY(std::string type, json_string(j, "type", path));
    if (type == "BertProcessing") {
        VEMRIX_TRY(auto sep, token_pair(j, "sep", path));
        VEMRIX_TRY(auto cls, token_pair(j, "cls", path));
        return PostProcessorPtr(std::make_shared<BertProcessing>(std::move(sep), std::move(cls)));
    }
    if (type == "RobertaProcessing") {
        VEMRIX_TRY(auto sep, token_pair(j, "sep", path));
        VEMRIX_TRY(auto cls, token_pair(j, "cls", path));
        VEMRIX_TRY(bool trim, json_bool(j, "trim_offsets", path, true));
        VEMRIX_TRY(bool prefix, json_bool(j, "add_prefix_space", path, true));
        return PostProcessorPtr(std::make_shared<RobertaProcessing>(std::move(sep), std::move(cls), trim, prefix));
    }
    if (type == "ByteLevel") {
        VEMRIX_TRY(bool trim, json_bool(j, "trim_offsets", path, true));
        VEMRIX_TRY(bool prefix, json_bool(j, "add_prefix_space", path, true));
        return PostProcessorPtr(std::make_shared<ByteLevelProcessing>(trim, prefix));
    }
    if (type == "TemplateProcessing") {
        VEMRIX_TRY(const Json* s, json_member(j, "single", path));
        VEMRIX_TRY(auto single, read_template(*s, path + ".single"));
        std::vector<TemplatePiece> pair;
        if (const Json* p = json_optional(j, "pair")) {
            VEMRIX_TRY(auto parsed, read_template(*p, path + ".pair"));
            pair = std::move(parsed);
        } else {
            // Without a "pair" template the single one serves for two texts as well.
            pair = single;
        }
        std::map<std::string, SpecialTokenDef> specials;
        if (const Json* sp = json_optional(j, "special_tokens")) {
            if (!sp->is_object()) return field_error(path + ".special_tokens", "expected an object");
            for (auto it = sp->begin(); it != sp->end(); ++it) {
                const std::string at = path + ".special_tokens[\"" + it.key() + "\"]";
                const Json& d = it.value();
                VEMRIX_TRY(std::string id, json_string(d, "id", at));
                VEMRIX_TRY(const Json* ids, json_member(d, "ids", at));
                VEMRIX_TRY(const Json* toks, json_member(d, "tokens", at));
                if (!ids->is_array() || !toks->is_array() || ids->size() != toks->size())
                    return field_error(at, "\"ids\" and \"tokens\" must be arrays of the same length");
                SpecialTokenDef def;
                for (size_t k = 0; k < ids->size(); ++k) {
                    if (!(*ids)[k].is_number_unsigned() || !(*toks)[k].is_string())
                        return field_error(at, "expected integer ids and string tokens");
                    def.ids.push_back(static_cast<uint32_t>((*ids)[k].get<uint64_t>()));
                    def.tokens.push_back((*toks)[k].get<std::string>());
                }
                // Stored under the "id" inside the object, which is what template pieces refer to;
                // the member's own key appears just in error paths. A repeated id replaces the
                // earlier entry.
                specials[id] = std::move(def);
            }
        }
        // Looking through both templates here is what lets TemplateProcessing call at() without
        // handling a missing name.
        for (const auto* t : {&single, &pair})
            for (const auto& p : *t)
                if (!p.is_sequence && !specials.count(p.special))
                    return field_error(path + ".special_tokens", "missing the special token \"" + p.special + "\"");
        return PostProcessorPtr(std::make_shared<TemplateProcessing>(std::move(single), std::move(pair), std::move(specials)));
    }
    if (type == "Sequence") {
        VEMRIX_TRY(const Json* list, json_member(j, "processors", path));
        if (!list->is_array()) return field_error(path + ".processors", "expected an array");
        std::vector<PostProcessorPtr> items;
        for (size_t i = 0; i < list->size(); ++i) {
            // One item that fails ends the build of the whole list, and the path carries its
            // index.
            VEMRIX_TRY(PostProcessorPtr p, post_processor_from_json((*list)[i], path + ".processors[" + std::to_string(i) + "]"));
            items.push_back(std::move(p));
        }
        return PostProcessorPtr(std::make_shared<SequenceProcessing>(std::move(items)));
    }
    return field_error(path + ".type", "unsupported post-processor \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
