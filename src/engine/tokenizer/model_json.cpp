// Reading the "model" object of tokenizer.json (its vocabulary and merges
// come streamed, see json_reader.h).
#include "engine/tokenizer/models.h"

namespace vemrix::tokenizer {

// Each token is an entry numbered in the order it was added, and this rewrites ids_ so that one
// entry per distinct text holds an id. For "a":1, "b":2, "a":5, entry 0 ends with id 5, entry 2
// with kNone, and id 1 belongs to no token. It must run after the last add and before the first
// lookup.
Status VocabTable::finish(const std::string& path) {
    // A repeated token keeps its last id: the later entry takes over the
    // earlier one's place in the index.
    strings_.reserve_index(ids_.size());
    size_t distinct = 0;
    for (size_t e = 0; e < ids_.size(); ++e) {
        // The index gives the first entry with this text, which is e itself when the text is new.
        // Walking the entries in file order is what lets the last of several repeats win.
        const uint32_t first = strings_.index(static_cast<uint32_t>(e));
        if (first == e) {
            ++distinct;
            continue;
        }
        ids_[first] = ids_[e];
        ids_[e] = kNone;
    }
    // The id -> token table is dense: a file's ids may leave gaps, but not so
    // large that a small file asks for gigabytes (one huge id among few tokens).
    uint64_t largest = 0;
    for (uint32_t id : ids_)
        if (id != kNone) largest = std::max<uint64_t>(largest, id);
    // With 2 distinct tokens the largest id may be 1048577, while 1048578 is refused. The test
    // comes before the dense table is allocated.
    if (distinct > 0 && largest >= distinct + kVocabIdGapLimit)
        return field_error(path, "ids leave too large a gap (largest id " +
                                     std::to_string(largest) + " for " + std::to_string(distinct) +
                                     " tokens)");
    // An empty vocabulary gets an empty table, so id_bound() is 0 rather than 1.
    reverse_.assign(distinct == 0 ? 0 : static_cast<size_t>(largest) + 1, kNone);
    // Entries holding kNone must be skipped, as that value would index far past the table. When
    // two different tokens share an id, both still map to it, and the id reads back as the later
    // entry.
    for (size_t e = 0; e < ids_.size(); ++e)
        if (ids_[e] != kNone) reverse_[ids_[e]] = static_cast<uint32_t>(e);
    return ok_status();
}

namespace {

// Moves the vocabulary out of `parts`, so a caller must not use parts.vocab afterwards.
Result<VocabTable> vocab_object(const Json& j, StreamedModelParts& parts, const std::string& path) {
    if (parts.vocab_shape == StreamedModelParts::Shape::Absent) {
        // A failed lookup returns from here with its own error, which leaves the shape error below
        // for a value of the wrong type.
        VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
        (void)v;  // present in the tree: neither an object nor an array
    }
    if (parts.vocab_shape != StreamedModelParts::Shape::Object)
        return field_error(path + ".vocab", "expected an object of token -> id");
    if (parts.vocab_error) return *parts.vocab_error;
    VocabTable vocab = std::move(parts.vocab);
    VEMRIX_TRY_STATUS(vocab.finish(path + ".vocab"));
    return vocab;
}

Result<ModelPtr> bpe_from_json(const Json& j, StreamedModelParts parts, const std::string& path) {
    VEMRIX_TRY(VocabTable vocab, vocab_object(j, parts, path));
    if (parts.merges_error) return *parts.merges_error;
    // A model without merges is accepted and goes on with an empty list. A value that is there but
    // was not streamed as an array is an error.
    if (!parts.has_merges && json_optional(j, "merges") != nullptr)
        return field_error(path + ".merges", "expected an array");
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
    // The vocabulary and options are moved in, but the merges are passed by reference, so `parts`
    // has to outlive this call.
    auto m = BpeModel::create(std::move(vocab), parts.merges, std::move(o));
    if (!m.ok()) return field_error(path + ".merges", m.error().to_string());
    return ModelPtr(std::move(m).value());
}

Result<ModelPtr> wordpiece_from_json(const Json& j, StreamedModelParts parts,
                                     const std::string& path) {
    VEMRIX_TRY(VocabTable vocab, vocab_object(j, parts, path));
    VEMRIX_TRY(auto unk, json_opt_string(j, "unk_token", path));
    VEMRIX_TRY(auto prefix, json_opt_string(j, "continuing_subword_prefix", path));
    VEMRIX_TRY(uint64_t max_chars, json_uint(j, "max_input_chars_per_word", path, 100, UINT64_MAX));
    // An absent field falls back to "[UNK]" or "##", but an empty string given in the file is kept
    // as it is.
    VEMRIX_TRY(auto m, WordPieceModel::create(std::move(vocab), unk.value_or("[UNK]"), prefix.value_or("##"),
                                              static_cast<size_t>(max_chars)));
    return ModelPtr(std::move(m));
}

Result<ModelPtr> wordlevel_from_json(const Json& j, StreamedModelParts parts,
                                     const std::string& path) {
    VEMRIX_TRY(VocabTable vocab, vocab_object(j, parts, path));
    VEMRIX_TRY(auto unk, json_opt_string(j, "unk_token", path));
    // The constructor only stores its arguments, so there is no failure to pass on here.
    return ModelPtr(std::make_shared<WordLevelModel>(std::move(vocab), unk.value_or("<unk>")));
}

Result<ModelPtr> unigram_from_json(const Json& j, StreamedModelParts parts,
                                   const std::string& path) {
    if (parts.vocab_shape == StreamedModelParts::Shape::Absent) {
        VEMRIX_TRY(const Json* v, json_member(j, "vocab", path));
        (void)v;
    }
    if (parts.vocab_shape != StreamedModelParts::Shape::Array)
        return field_error(path + ".vocab", "expected an array of [piece, score]");
    if (parts.vocab_error) return *parts.vocab_error;
    // Stays empty when the file names no unknown piece, which is not the same as naming piece 0.
    std::optional<uint32_t> unk;
    if (json_optional(j, "unk_id") != nullptr) {
        VEMRIX_TRY(uint64_t u, json_uint(j, "unk_id", path, std::nullopt));
        unk = static_cast<uint32_t>(u);
    }
    VEMRIX_TRY(bool bf, json_bool(j, "byte_fallback", path, false));
    // A repeated piece is found as its first.
    parts.pieces.reserve_index(parts.pieces.size());
    // A piece's id is its position, so repeats are kept and later ids do not shift. If "a" is
    // piece 0 and piece 3, looking up "a" gives 0, while id 3 still reads back as "a".
    for (size_t k = 0; k < parts.pieces.size(); ++k) parts.pieces.index(static_cast<uint32_t>(k));
    auto m = UnigramModel::create(std::move(parts.pieces), std::move(parts.scores), unk, bf);
    if (!m.ok()) return field_error(path, m.error().to_string());
    return ModelPtr(std::move(m).value());
}

}  // namespace

// Takes `parts` by value and moves it into the one builder that is chosen. The shape and merges
// flags are therefore read first, while `parts` is still whole.
Result<ModelPtr> model_from_json(const Json& j, const std::string& path, StreamedModelParts parts) {
    if (!j.is_object()) return field_error(path, "expected an object");
    using Shape = StreamedModelParts::Shape;
    std::string type;
    if (const Json* t = json_optional(j, "type")) {
        if (!t->is_string()) return field_error(path + ".type", "expected a string");
        type = t->get<std::string>();
    } else {
        // Older files leave the kind out: infer it from the fields.
        if (parts.vocab_shape == Shape::Absent && json_optional(j, "vocab") == nullptr)
            return field_error(path + ".vocab", "missing (and no \"type\" to say which model)");
        // The order of these tests matters. Merges are looked for first because a BPE vocabulary
        // is an object too, just like those of WordPiece and WordLevel. WordLevel has no field of
        // its own to test, so it comes last.
        if (parts.has_merges || json_optional(j, "merges") != nullptr)
            type = "BPE";
        else if (parts.vocab_shape == Shape::Array)
            type = "Unigram";
        else if (json_optional(j, "continuing_subword_prefix") || json_optional(j, "max_input_chars_per_word"))
            type = "WordPiece";
        else type = "WordLevel";
    }
    if (type == "BPE") return bpe_from_json(j, std::move(parts), path);
    if (type == "WordPiece") return wordpiece_from_json(j, std::move(parts), path);
    if (type == "WordLevel") return wordlevel_from_json(j, std::move(parts), path);
    if (type == "Unigram") return unigram_from_json(j, std::move(parts), path);
    return field_error(path + ".type", "unsupported model \"" + type + "\"");
}

}  // namespace vemrix::tokenizer
