// Reading the "model" object of tokenizer.json.
#include "engine/tokenizer/models.h"

namespace vemrix::tokenizer {

Result<VocabTable> VocabTable::from_object(const Json& j, const std::string& path) {
    if (!j.is_object()) return field_error(path, "expected an object of token -> id");
    VocabTable t;
    t.map.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Json& v = it.value();
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
            return field_error(path + "[\"" + it.key() + "\"]", "expected a non-negative integer id");
        const uint64_t id = v.get<uint64_t>();
        if (id > 0x7FFFFFFFull) return field_error(path + "[\"" + it.key() + "\"]", "id out of range");
        t.map[it.key()] = static_cast<uint32_t>(id);
    }
    // The id -> token table is dense: a file's ids may leave gaps, but not so
    // large that a small file asks for gigabytes (one huge id among few tokens).
    uint64_t largest = 0;
    for (const auto& [tok, id] : t.map) largest = std::max<uint64_t>(largest, id);
    if (!t.map.empty() && largest >= t.map.size() + kVocabIdGapLimit)
        return field_error(path, "ids leave too large a gap (largest id " + std::to_string(largest) + " for " +
                                     std::to_string(t.map.size()) + " tokens)");
    t.build_reverse();
    return t;
}

void VocabTable::build_reverse() {
    size_t n = 0;
    for (const auto& [tok, id] : map) n = std::max<size_t>(n, static_cast<size_t>(id) + 1);
    reverse.assign(n, std::string());
    present.assign(n, false);
    for (const auto& [tok, id] : map) {
        reverse[id] = tok;
        present[id] = true;
    }
}

namespace {

Result<std::vector<std::pair<std::string, std::string>>> read_merges(const Json& j, const std::string& path) {
    if (!j.is_array()) return field_error(path, "expected an array");
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
        const Json& m = j[i];
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (m.is_string()) {
            const std::string s = m.get<std::string>();
            const size_t sp = s.find(' ');
            if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
                return field_error(at, "expected \"a b\" (two tokens separated by one space)");
            out.emplace_back(s.substr(0, sp), s.substr(sp + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            out.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
            return field_error(at, "expected a \"a b\" string or a pair of strings");
        }
    }
    return out;
}

Result<ModelPtr> bpe_from_json(const Json& j, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
    VEMRIX_TRY(VocabTable vocab, VocabTable::from_object(*v, path + ".vocab"));
    std::vector<std::pair<std::string, std::string>> merges;
    if (const Json* m = json_optional(j, "merges")) {
        VEMRIX_TRY(auto parsed, read_merges(*m, path + ".merges"));
        merges = std::move(parsed);
    }
    BpeOptions o;
    VEMRIX_TRY(o.unk_token, json_opt_string(j, "unk_token", path));
    VEMRIX_TRY(o.continuing_subword_prefix, json_opt_string(j, "continuing_subword_prefix", path));
    VEMRIX_TRY(o.end_of_word_suffix, json_opt_string(j, "end_of_word_suffix", path));
    VEMRIX_TRY(o.fuse_unk, json_bool(j, "fuse_unk", path, false));
    VEMRIX_TRY(o.byte_fallback, json_bool(j, "byte_fallback", path, false));
    VEMRIX_TRY(o.ignore_merges, json_bool(j, "ignore_merges", path, false));
    if (const Json* d = json_optional(j, "dropout")) {
        if (!d->is_number()) return field_error(path + ".dropout", "expected a number or null");
        const double p = d->get<double>();
        if (p < 0.0 || p > 1.0) return field_error(path + ".dropout", "expected a value in [0, 1]");
        // Dropout only matters for training; encoding here is deterministic.
    }
    auto m = BpeModel::create(std::move(vocab), merges, std::move(o));
    if (!m.ok()) return field_error(path + ".merges", m.error().to_string());
    return ModelPtr(std::move(m).value());
}

Result<ModelPtr> wordpiece_from_json(const Json& j, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
    VEMRIX_TRY(VocabTable vocab, VocabTable::from_object(*v, path + ".vocab"));
    VEMRIX_TRY(auto unk, json_opt_string(j, "unk_token", path));
    VEMRIX_TRY(auto prefix, json_opt_string(j, "continuing_subword_prefix", path));
    VEMRIX_TRY(uint64_t max_chars, json_uint(j, "max_input_chars_per_word", path, 100, UINT64_MAX));
    VEMRIX_TRY(auto m, WordPieceModel::create(std::move(vocab), unk.value_or("[UNK]"), prefix.value_or("##"),
                                              static_cast<size_t>(max_chars)));
    return ModelPtr(std::move(m));
}

Result<ModelPtr> wordlevel_from_json(const Json& j, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
    VEMRIX_TRY(VocabTable vocab, VocabTable::from_object(*v, path + ".vocab"));
    VEMRIX_TRY(auto unk, json_opt_string(j, "unk_token", path));
    return ModelPtr(std::make_shared<WordLevelModel>(std::move(vocab), unk.value_or("<unk>")));
}

Result<ModelPtr> unigram_from_json(const Json& j, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
    if (!v->is_array()) return field_error(path + ".vocab", "expected an array of [piece, score]");
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        const Json& e = (*v)[i];
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
            return field_error(path + ".vocab[" + std::to_string(i) + "]", "expected [piece, score]");
        pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    std::optional<uint32_t> unk;
    if (json_optional(j, "unk_id") != nullptr) {
        VEMRIX_TRY(uint64_t u, json_uint(j, "unk_id", path, std::nullopt));
        unk = static_cast<uint32_t>(u);
    }
    VEMRIX_TRY(bool bf, json_bool(j, "byte_fallback", path, false));
    auto m = UnigramModel::create(std::move(pieces), unk, bf);
    if (!m.ok()) return field_error(path, m.error().to_string());
    return ModelPtr(std::move(m).value());
}

}  // namespace

Result<ModelPtr> model_from_json(const Json& j, const std::string& path) {
    if (!j.is_object()) return field_error(path, "expected an object");
    std::string type;
    if (const Json* t = json_optional(j, "type")) {
        if (!t->is_string()) return field_error(path + ".type", "expected a string");
        type = t->get<std::string>();
    } else {
        // Older files leave the kind out: infer it from the fields.
        const Json* v = json_optional(j, "vocab");
        if (v == nullptr) return field_error(path + ".vocab", "missing (and no \"type\" to say which model)");
        if (json_optional(j, "merges") != nullptr) type = "BPE";
        else if (v->is_array()) type = "Unigram";
        else if (json_optional(j, "continuing_subword_prefix") || json_optional(j, "max_input_chars_per_word"))
            type = "WordPiece";
        else type = "WordLevel";
    }
    if (type == "BPE") return bpe_from_json(j, path);
    if (type == "WordPiece") return wordpiece_from_json(j, path);
    if (type == "WordLevel") return wordlevel_from_json(j, path);
    if (type == "Unigram") return unigram_from_json(j, path);
    return field_error(path + ".type", "unsupported model \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
