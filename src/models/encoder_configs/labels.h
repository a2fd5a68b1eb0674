// Label maps of classifier and cross-encoder configurations: "id2label" read
// from config.json and turned into the label list in logit order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/json/json_reader.h"

namespace vemrix {

// Key text to label text; a key given twice keeps its later value.
using LabelMap = std::map<std::string, std::string>;
// Label text to index ("label2id"): validated, otherwise unused.
using LabelIdMap = std::map<std::string, uint64_t>;

// Labels at or past this index name no logit of any head we load; they are
// dropped rather than padded out to.
inline constexpr uint64_t kMaxLabelIndex = uint64_t{1} << 16;

// An index key: one optional leading "+", then one or more ASCII digits
// (leading zeros allowed), at most 2^64 - 1. Anything else gives none.
std::optional<uint64_t> parse_label_index(std::string_view key);

// The label list in logit order from (index, label) pairs given in visiting
// order: position i holds the label of index i. Pairs are sorted stably by
// index, so of several keys with one index ("1", "01") the first visited
// names it. Gaps are filled with "LABEL_{i}" so that a label never moves to
// another index's logit ({"0": "neg", "2": "pos"} gives neg, LABEL_1, pos);
// indices from kMaxLabelIndex on are dropped.
std::vector<std::string> labels_in_logit_order(std::vector<std::pair<uint64_t, std::string>> pairs);

// The label list of a read "id2label" map (keys visited in byte order; keys
// that are not indices skipped). None when the map is absent.
std::optional<std::vector<std::string>> labels_from_map(const std::optional<LabelMap>& id2label);

// JSON readers for the two maps: null gives none; values must be strings
// (id2label) or unsigned integers (label2id).
Result<std::optional<LabelMap>> read_label_map(JsonReader& r);
Result<std::optional<LabelIdMap>> read_label_id_map(JsonReader& r);

}  // namespace vemrix
