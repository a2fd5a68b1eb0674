/*
 * Turns the JSON index of a sharded checkpoint into a sorted list of distinct shard names and a
 * tensor list that refers to shards by position. It walks the same map twice: the first pass
 * checks and collects names, the second resolves tensors, because positions are fixed only after
 * sorting and deduplication.
 */
#include "engine/weights/weight_index.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/text/debug_text.h"

namespace vemrix {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
    // would end before it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<WeightIndex> parse_weight_index(std::string_view text, std::string_view source) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        const std::string cause =
            source.empty() ? std::string(e.what()) : fmt::format("{}: {}", source, e.what());
        return Error("failed to parse index.json", Error(cause));
    }
    auto wm = j.is_object() ? j.find("weight_map") : j.end();
    if (!j.is_object() || wm == j.end() || !wm->is_object())
        return Error("invalid index.json: missing 'weight_map' object");

    WeightIndex index;
    index.entry_count = wm->size();
    for (auto& [tensor, file] : wm->items()) {
        if (!file.is_string()) continue;
        const std::string& name = file.get_ref<const std::string&>();
        if (!is_plain_file_name(name))
            return make_error("invalid index.json: shard file name {} must be a plain file name in the model directory",
                              debug_quoted(name));
        index.shard_files.push_back(name);
    }
    // Values b, a, b become the list a, b, so their tensors get indices 1, 0, 1.
    std::sort(index.shard_files.begin(), index.shard_files.end());
    index.shard_files.erase(std::unique(index.shard_files.begin(), index.shard_files.end()), index.shard_files.end());
    // The keys are views into shard_files, which must stay unchanged while this map is in use.
    std::unordered_map<std::string_view, size_t> position;
    for (size_t i = 0; i < index.shard_files.size(); ++i) position.emplace(index.shard_files[i], i);
    index.tensors.reserve(index.entry_count);
    for (auto& [tensor, file] : wm->items()) {
        if (!file.is_string()) continue;
        // at() finds each name because this pass skips the same non-text values as the first.
        index.tensors.emplace_back(tensor, position.at(file.get_ref<const std::string&>()));
    }
    return index;
}

}  // namespace vemrix
