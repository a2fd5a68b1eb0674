// Safetensors files of arbitrary bytes: the header reader validates every
// range, and every tensor it accepts converts without reading outside the input.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/weights/model_weights.h"
#include "engine/weights/safetensors_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    auto shard = SafetensorsShard::from_mapping(MappedFile::from_bytes(std::vector<uint8_t>(data, data + size)),
                                                "fuzz.safetensors");
    if (!shard.ok()) return 0;
    std::unordered_map<std::string, size_t> names;
    for (const std::string& n : shard->header.names()) names.emplace(n, 0);
    std::vector<SafetensorsShard> shards;
    shards.push_back(std::move(*shard));
    SafetensorsLoader loader(std::move(shards), names);
    for (const auto& [name, index] : names) {
        auto raw = loader.get_raw(name);
        if (!raw.ok()) continue;
        auto typed = convert_raw_dtype(std::move(*raw));
        if (!typed.ok()) continue;
        if (typed->shape().size() == 1) (void)std::move(*typed).to_array1();
    }
    return 0;
}
