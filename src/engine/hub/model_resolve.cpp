// ModelType::resolve: a name to a catalogue entry, or a message that suggests
// close keys.
#include <fmt/format.h>

#include "engine/hub/name_similarity.h"
#include "engine/hub/registry.h"

namespace vemrix {

Result<ModelType> ModelType::resolve(std::string_view name) {
    if (auto t = from_cli_name(name)) return *t;
    const std::string lower = unicode_lowercase(name);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < kCount; ++i) {
        std::string_view key = all()[i].cli_name();
        if (key.find(lower) != std::string_view::npos) found.emplace_back(key);
    }
    if (found.empty()) {
        for (auto& r : suggest_model_names(name)) found.push_back(std::move(r.name));
    }
    if (found.empty()) return make_error("Unknown model '{}'", name);
    return make_error("Unknown model '{}'. Did you mean: {}?", name, fmt::join(found, ", "));
}

}  // namespace vemrix
