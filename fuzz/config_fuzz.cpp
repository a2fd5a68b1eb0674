// Configuration readers given arbitrary bytes return a record or an error,
// never crash, read out of bounds or recurse without limit: the decoder
// families' readers, the encoder readers (BERT, MPNet, DistilBERT, RoBERTa,
// the MiniLM cross-encoder) and the label maps of classifier configurations,
// whose label lists are checked against a plain model of their rule.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/config/generation_defaults.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/json/json_reader.h"
#include "models/encoder_configs/bert_config.h"
#include "models/encoder_configs/distilbert_config.h"
#include "models/encoder_configs/labels.h"
#include "models/encoder_configs/minilm_cross_encoder_config.h"
#include "models/encoder_configs/mpnet_config.h"
#include "models/encoder_configs/roberta_config.h"
#include "models/gpt2/config.h"
#include "models/llama/config.h"
#include "models/mistral/config.h"
#include "models/phi/config.h"

namespace {

using namespace vemrix;

[[noreturn]] void config_fuzz_fail() { __builtin_trap(); }

// Every derived view of an encoder record, as the loaders ask for them.
void config_fuzz_views(const ModelConfig& c) {
    (void)c.metadata();
    (void)c.layout();
    (void)c.model_type();
    (void)c.intermediate_size();
    (void)c.num_labels();
    if (const auto* labels = c.id2label(); labels && labels->size() > kMaxLabelIndex)
        config_fuzz_fail();
}

// parse_label_index against its rule: one optional "+", then decimal digits
// whose value fits 64 bits.
void config_fuzz_label_index(std::string_view key) {
    std::optional<uint64_t> expected;
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
        uint64_t v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && end == digits.data() + digits.size()) expected = v;
    }
    if (parse_label_index(key) != expected) config_fuzz_fail();
}

// The label list of a map: position i holds the label of the first key (in
// byte order) whose index is i, or "LABEL_i"; it ends at the highest index
// below the limit.
void config_fuzz_label_list(const LabelMap& map) {
    std::map<uint64_t, std::string> first;
    for (const auto& [key, label] : map) {
        config_fuzz_label_index(key);
        const auto index = parse_label_index(key);
        if (index && *index < kMaxLabelIndex) first.emplace(*index, label);
    }
    const auto got = labels_from_map(map);
    if (!got) config_fuzz_fail();
    const size_t size = first.empty() ? 0 : static_cast<size_t>(first.rbegin()->first) + 1;
    if (got->size() != size) config_fuzz_fail();
    for (size_t i = 0; i < size; ++i) {
        const auto it = first.find(i);
        const std::string want = it != first.end() ? it->second : "LABEL_" + std::to_string(i);
        if ((*got)[i] != want) config_fuzz_fail();
    }
}

// A record's labels must be those of its own id2label map.
template <typename Record>
void config_fuzz_record_labels(const Record& r) {
    if (r.fields.id2label.has_value() != r.labels.has_value()) config_fuzz_fail();
    if (r.fields.id2label) {
        config_fuzz_label_list(*r.fields.id2label);
        if (labels_from_map(r.fields.id2label) != r.labels) config_fuzz_fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

        if (auto b = BertConfig::deserialize(text); b.ok()) {
            config_fuzz_views(*b);
            (void)b->is_nomic_bert();
            config_fuzz_record_labels(*b);
        }
        if (auto mp = MpnetConfig::deserialize(text); mp.ok()) config_fuzz_views(*mp);
        if (auto d = DistilBertConfig::deserialize(text); d.ok()) {
            config_fuzz_views(*d);
            (void)d->is_sequence_classification();
            config_fuzz_record_labels(*d);
        }
        if (auto r = RobertaConfig::deserialize(text); r.ok()) {
            config_fuzz_views(*r);
            config_fuzz_record_labels(*r);
        }
        if (auto x = MiniLMCrossEncoderConfig::deserialize(text); x.ok()) {
            config_fuzz_views(*x);
            config_fuzz_record_labels(*x);
        }

        // The whole input as a bare label map and label-index map, and as one key.
        {
            JsonReader r(text);
            auto map = read_label_map(r);
            if (map.ok() && *map) config_fuzz_label_list(**map);
        }
        {
            JsonReader r(text);
            (void)read_label_id_map(r);
        }
        if (size <= 64) config_fuzz_label_index(text);
    } catch (const InvariantError&) {
        __builtin_trap();  // a record that was read must never break an invariant
    }
    return 0;
}
