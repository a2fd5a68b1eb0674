// model.safetensors.index.json texts of arbitrary bytes: parsed or refused,
// and every accepted shard name stays inside the model directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/weights/weight_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    auto index = parse_weight_index(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!index.ok()) return 0;
    for (const std::string& f : index->shard_files)
        if (!is_plain_file_name(f)) std::abort();
    for (const auto& [tensor, shard] : index->tensors)
        if (shard >= index->shard_files.size()) std::abort();
    return 0;
}
