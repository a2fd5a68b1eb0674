// GGUF files of arbitrary bytes: opening, reading every tensor (with the q/k
// reordering the weights facade applies), the configuration text and the
// listing never read outside the input or stop the process.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/weights/gguf_config.h"
#include "engine/weights/gguf_conversion.h"
#include "engine/weights/gguf_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    auto loader = GgufLoader::from_mapping(MappedFile::from_bytes(std::vector<uint8_t>(data, data + size)));
    if (!loader.ok()) return 0;
    const GgufLoader& l = **loader;
    (void)gguf_metadata_to_config(l);
    (void)l.tensor_list_text();
    const auto geometry = l.head_info();
    for (const auto& [name, info] : l.tensors()) {
        (void)l.contains(name);
        (void)hf_to_gguf_name(name);
        auto raw = l.get_raw(name);
        if (!raw.ok()) continue;
        auto typed = reorder_quantized_qk_blocks(std::move(*raw), geometry);
        if (!typed.ok()) continue;
        const auto shape = typed->shape();
        if (shape.size() == 2 && shape[0] * shape[1] <= (1u << 16)) (void)std::move(*typed).to_array2();
    }
    for (const char* key : {"general.architecture", "general.alignment", "llama.embedding_length"}) {
        (void)l.get_string(key);
        (void)l.get_u32(key);
        (void)l.get_f32(key);
    }
    (void)l.get_raw("lm_head.weight");
    return 0;
}
