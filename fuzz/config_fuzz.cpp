// Configuration readers given arbitrary bytes return a record or an error,
// never crash, read out of bounds or recurse without limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/error.h"
#include "engine/config/generation_defaults.h"
#include "engine/config/rope_scaling_config.h"
#include "models/gpt2/config.h"
#include "models/llama/config.h"
#include "models/mistral/config.h"
#include "models/phi/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto l = LlamaConfig::deserialize(text);
        if (l.ok()) {
            (void)l->metadata();
            (void)l->layout();
        }
        auto p = PhiConfig::deserialize(text);
        if (p.ok()) (void)p->layout();
        auto m = MistralConfig::deserialize(text);
        if (m.ok()) (void)m->metadata();
        auto g = Gpt2Config::deserialize(text);
        if (g.ok()) (void)gpt2_metadata(*g);
        (void)HFGenerationDefaults::from_json(text);
        (void)RopeScalingConfig::deserialize(text);
    } catch (const InvariantError&) {
        __builtin_trap();  // a record that was read must never break an invariant
    }
    return 0;
}
