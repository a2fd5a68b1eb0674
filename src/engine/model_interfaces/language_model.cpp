/*
 * Gives a decoder model its default text handling: texts become padded id arrays, ids become text
 * again, and stop sets are assembled from configured ids and template tokens. All of it goes
 * through tokenizer(), and the padding and end ids come from the model's own accessors, so a
 * family can change the results by overriding those. Tokenizer errors get a prefix that names the
 * failed step.
 */
#include "engine/model_interfaces/language_model.h"

#include <algorithm>

namespace vemrix {

std::unordered_set<uint32_t> LanguageModel::stop_token_ids() const {
    std::unordered_set<uint32_t> ids;
    if (const auto eos = eos_token_id()) ids.insert(*eos);
    // When this id equals the end-of-sequence id, the set holds it once.
    if (const auto eot = tokenizer().token_to_id("<|eot_id|>")) ids.insert(*eot);
    return ids;
}

std::unordered_set<uint32_t> LanguageModel::stop_set_of(
    std::span<const uint32_t> eos_ids, std::initializer_list<std::string_view> tokens) const {
    std::unordered_set<uint32_t> ids(eos_ids.begin(), eos_ids.end());
    for (std::string_view t : tokens)
        if (const auto id = tokenizer().token_to_id(t)) ids.insert(*id);
    return ids;
}

Result<Array<uint32_t>> LanguageModel::tokenize(std::string_view text) const {
    auto enc = tokenizer().encode(text, true);
    if (!enc.ok()) return Error("Tokenization failed: " + enc.error().to_string());
    return Array<uint32_t>::from_vector(Shape{1, enc->ids.size()}, enc->ids);
}

Result<Array<uint32_t>> LanguageModel::tokenize_batch(const std::vector<std::string>& texts,
                                                      bool pad_right) const {
    if (texts.empty()) return Error("Cannot tokenize empty batch");
    std::vector<std::vector<uint32_t>> rows;
    rows.reserve(texts.size());
    size_t longest = 0;
    for (const std::string& t : texts) {
        auto enc = tokenizer().encode(t, true);
        if (!enc.ok()) return Error("Tokenization failed: " + enc.error().to_string());
        longest = std::max(longest, enc->ids.size());
        rows.push_back(std::move(enc->ids));
    }
    // Filled with the pad id first, so the loop below writes only the real ids.
    Array<uint32_t> out =
        Array<uint32_t>::full(Shape{rows.size(), longest}, pad_token_id().value_or(0));
    for (size_t b = 0; b < rows.size(); ++b) {
        // Left padding makes each row end at the last column: 3 ids in a batch whose longest row
        // has 5 start at column 2.
        const size_t start = pad_right ? 0 : longest - rows[b].size();
        for (size_t j = 0; j < rows[b].size(); ++j) out(b, start + j) = rows[b][j];
    }
    return out;
}

Result<std::string> LanguageModel::decode(std::span<const uint32_t> ids) const {
    auto text = tokenizer().decode(ids, true);
    if (!text.ok()) return Error("Decoding failed: " + text.error().to_string());
    return std::move(text).value();
}

Result<std::vector<std::string>> LanguageModel::decode_batch(
    const std::vector<std::vector<uint32_t>>& ids) const {
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& one : ids) {
        // The first row that fails ends the whole batch, and the texts decoded before it are
        // dropped.
        VEMRIX_TRY(std::string t, decode(one));
        texts.push_back(std::move(t));
    }
    return texts;
}

}  // namespace vemrix
