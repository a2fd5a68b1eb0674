/*
 * Turns the id2label JSON object of a classifier config into a label list indexed by logit. A
 * reader copies the object into a sorted map; labels_from_map then parses each key, drops those
 * that are not indices and hands the pairs over for sorting and gap filling. The label2id reader
 * stands apart and feeds none of these steps.
 */
#include "models/encoder_configs/labels.h"

#include <fmt/format.h>

#include <algorithm>

namespace vemrix {

std::optional<uint64_t> parse_label_index(std::string_view key) {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently:
        // 18446744073709551615 passes, while a last digit of 6 exceeds the bound and gives none.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::string> labels_in_logit_order(
    std::vector<std::pair<uint64_t, std::string>> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [index, label] : pairs) {
        if (index >= kMaxLabelIndex) break;
        // Sorted pairs (1,"b"), (1,"c"), (3,"a") give LABEL_0, b, LABEL_2, a: "c" is skipped
        // because out already holds two entries.
        if (index < out.size()) continue;  // an earlier key already names this index
        while (out.size() < index) out.push_back(fmt::format("LABEL_{}", out.size()));
        out.push_back(std::move(label));
    }
    return out;
}

std::optional<std::vector<std::string>> labels_from_map(const std::optional<LabelMap>& id2label) {
    if (!id2label) return std::nullopt;
    std::vector<std::pair<uint64_t, std::string>> pairs;
    for (const auto& [key, label] : *id2label)
        if (auto i = parse_label_index(key)) pairs.emplace_back(*i, label);
    // A map that is present but has no usable key yields an empty list, not none.
    return labels_in_logit_order(std::move(pairs));
}

Result<std::optional<LabelMap>> read_label_map(JsonReader& r) {
    VEMRIX_TRY(bool is_null, r.take_null());
    if (is_null) return std::optional<LabelMap>();
    VEMRIX_TRY_STATUS(r.begin_object("a map"));
    LabelMap m;
    while (true) {
        VEMRIX_TRY(std::optional<std::string> key, r.next_key());
        if (!key) break;
        VEMRIX_TRY(std::string label, r.read_string("a string"));
        m[*key] = std::move(label);
    }
    return std::optional<LabelMap>(std::move(m));
}

Result<std::optional<LabelIdMap>> read_label_id_map(JsonReader& r) {
    VEMRIX_TRY(bool is_null, r.take_null());
    if (is_null) return std::optional<LabelIdMap>();
    VEMRIX_TRY_STATUS(r.begin_object("a map"));
    LabelIdMap m;
    while (true) {
        VEMRIX_TRY(std::optional<std::string> key, r.next_key());
        if (!key) break;
        VEMRIX_TRY(uint64_t id, r.read_u64("usize"));
        m[*key] = id;
    }
    return std::optional<LabelIdMap>(std::move(m));
}

}  // namespace vemrix
