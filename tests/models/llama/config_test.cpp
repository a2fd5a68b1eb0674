/*
 * Checks how Llama-style settings are read, from config.json text and from the metadata of GGUF
 * files, and what is derived from them. LlamaConfig::deserialize parses text into a plain record,
 * LlamaConfig::load hands out a shared config behind the ModelConfig interface, and
 * load_llama_config_closure builds the record from opened weights. A record in turn gives the
 * metadata and the tensor-name layout. Many JSON cases start from one literal with the required
 * keys and change a key in it; the GGUF cases mostly write small files with chosen keys into a
 * scratch directory. Zero attention heads are refused on both routes.
 */
#include "models/llama/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/config/decoder_config.h"
#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// Binary mode keeps the bytes as they are on disk. If the file can't be opened the result is an
// empty string, which deserialize refuses with its EOF error, so a wrong path shows up at the
// caller's ok() check.
std::string llama_config_test_text(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The nine keys every Llama-style config.json must hold.
constexpr const char* kLlamaRequiredOnly = R"({
  "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 8, "num_key_value_heads": 4,
  "intermediate_size": 172, "vocab_size": 512, "max_position_embeddings": 256,
  "bos_token_id": 1, "eos_token_id": 2})";

TEST(LlamaConfig, ReadsPublishedConfigs) {
    {
        auto r = LlamaConfig::deserialize(
            llama_config_test_text("configs/decoders/llama-3.2-1b-instruct.json"));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const LlamaConfig& c = *r;
        EXPECT_EQ(c.hidden_size, 2048u);
        EXPECT_EQ(c.num_hidden_layers, 16u);
        EXPECT_EQ(c.num_attention_heads, 32u);
        EXPECT_EQ(c.num_key_value_heads, 8u);
        EXPECT_EQ(c.intermediate_size, 8192u);
        EXPECT_EQ(c.vocab_size, 128256u);
        EXPECT_EQ(c.max_position_embeddings, 131072u);
        EXPECT_EQ(c.head_dim, std::optional<uint64_t>(64));
        EXPECT_EQ(c.bos_token_id, 128000u);
        // The file may give one end id or a list, and the record holds a list either way: the
        // stories260k config below gives {2}.
        EXPECT_EQ(c.eos_token_id, (std::vector<uint32_t>{128001, 128008, 128009}));
        EXPECT_FALSE(c.pad_token_id.has_value());
        EXPECT_TRUE(c.tie_word_embeddings);
        EXPECT_EQ(c.rope_theta, 500000.0f);
        ASSERT_TRUE(c.rope_scaling.has_value());
        EXPECT_EQ(c.rope_scaling->rope_type, "llama3");
        EXPECT_EQ(c.rope_scaling->factor, 32.0f);
        EXPECT_EQ(c.rope_scaling->low_freq_factor, 1.0f);
        EXPECT_EQ(c.rope_scaling->high_freq_factor, 4.0f);
        EXPECT_EQ(c.rope_scaling->original_max_position_embeddings, 8192u);
        EXPECT_EQ(c.architectures, std::vector<std::string>{"LlamaForCausalLM"});
        EXPECT_EQ(c.config_model_type, "llama");
        EXPECT_EQ(c.torch_dtype, std::optional<std::string>("bfloat16"));

        const ModelMetadata m = c.metadata();
        EXPECT_EQ(m.head_dim, 64u);
        EXPECT_EQ(m.num_kv_heads, 8u);
        // The metadata leaves the feed-forward width at 0 although the record has 8192, so the
        // width has to be read from the record.
        EXPECT_EQ(m.intermediate_size, 0u);
        EXPECT_EQ(m.rope_theta, std::optional<float>(500000.0f));
        EXPECT_EQ(m.rope_scaling, c.rope_scaling);
        EXPECT_EQ(m.norm_eps, 1e-5f);
        EXPECT_EQ(m.activation, Activation::Silu);
        EXPECT_TRUE(m.is_prenorm && m.use_rms_norm);
        EXPECT_EQ(m.position_offset, 0u);
        EXPECT_FALSE(m.problem_type.has_value());
        // The embeddings are tied here, so the head goes by the name of the token table.
        EXPECT_EQ(c.layout().lm_head, "model.embed_tokens.weight");
    }
    {
        auto r = LlamaConfig::deserialize(llama_config_test_text("models/stories260k/config.json"));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->eos_token_id, std::vector<uint32_t>{2});
        // Differs from the default of 500000, so this value was read from the file.
        EXPECT_EQ(r->rope_theta, 10000.0f);
        EXPECT_FALSE(r->rope_scaling.has_value());  // "rope_scaling": null
        EXPECT_EQ(r->torch_dtype, std::optional<std::string>("float32"));
    }
}

// The text leaves out the optional keys, so what is seen here are the defaults. An absent
// tie_word_embeddings counts as true, and an absent model type stays an empty string instead of
// being filled in with a family name.
TEST(LlamaConfig, DefaultsOfTheNineRequiredKeys) {
    auto r = LlamaConfig::deserialize(kLlamaRequiredOnly);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->rms_norm_eps, 1e-5f);
    EXPECT_EQ(r->hidden_act, "silu");
    EXPECT_EQ(r->rope_theta, 500000.0f);
    EXPECT_FALSE(r->rope_scaling || r->head_dim || r->pad_token_id || r->torch_dtype);
    EXPECT_TRUE(r->tie_word_embeddings);
    EXPECT_TRUE(r->architectures.empty());
    EXPECT_EQ(r->config_model_type, "");
    EXPECT_FALSE(r->attention_bias);
    EXPECT_EQ(r->attention_dropout, 0.0f);
    EXPECT_TRUE(r->use_cache);
}

// kLlamaRequiredOnly with `key` set to `value` (added, or replacing the key).
std::string llama_config_with(const std::string& key, const std::string& value) {
    std::string text = kLlamaRequiredOnly;
    // Quotes, colon and space are part of the search text, so a key can't match inside a longer
    // one. It relies on the literal being written as `"key": value`; without the space a key would
    // count as absent and be added a second time.
    const std::string quoted = "\"" + key + "\": ";
    const size_t at = text.find(quoted);
    if (at == std::string::npos) {
        text.insert(text.size() - 1, ", " + quoted + value);
    } else {
        const size_t start = at + quoted.size();
        // The old value ends at the next comma, or at the brace for the last key. This holds
        // because the literal's values are plain numbers; a list would be cut at its first comma.
        // Setting bos_token_id to `[1, 2]` replaces the single character `1` and leaves the key in
        // the text once.
        const size_t end = text.find_first_of(",}", start);
        text.replace(start, end - start, value);
    }
    return text;
}

// A lone number and a number in a list follow different rules. A lone integer wraps to 32 bits: -1
// becomes 4294967295 and 4294967297 becomes 1. List elements have to fit u32, so -5 and 4294967296
// are refused there. For the begin id a list stands for its first element, yet the later ones are
// still checked, as `[1, -5]` shows. An empty list is an error for both keys.
TEST(LlamaConfig, TokenIdRule) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<uint32_t> want;  // bos: one id; eos: the list
        const char* error;           // prefix of the message, "" for success
    } cases[] = {
        {"eos_token_id", "[128001, 128008, 128009]", {128001, 128008, 128009}, ""},
        {"eos_token_id", "2", {2}, ""},
        {"eos_token_id", "[]", {}, "empty token_id array at line "},
        {"bos_token_id", "[1, 2]", {1}, ""},
        {"bos_token_id", "[1, -5]", {}, "invalid value: integer `-5`, expected u32"},
        {"bos_token_id",
         "[1, 4294967296]",
         {},
         "invalid value: integer `4294967296`, expected u32"},
        {"bos_token_id", "-1", {4294967295u}, ""},
        {"bos_token_id", "4294967297", {1}, ""},
        {"bos_token_id", "null", {}, "invalid type: null, expected u32 or array of u32"},
        {"bos_token_id", "\"1\"", {}, "invalid type: string \"1\", expected u32 or array of u32"},
        {"bos_token_id",
         "1.5",
         {},
         "invalid type: floating point `1.5`, expected u32 or array of u32"},
        {"bos_token_id", "[]", {}, "empty token_id array"},
        {"eos_token_id", "[\"2\"]", {}, "invalid type: string \"2\", expected u32"},
    };
    for (const auto& c : cases) {
        const std::string text = llama_config_with(c.key, c.value);
        auto r = LlamaConfig::deserialize(text);
        // An empty string marks success: its first character is the terminator, which reads as
        // false.
        if (*c.error) {
            ASSERT_FALSE(r.ok()) << text;
            EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
            // The position is checked for separately, since where it falls depends on the value
            // put in.
            EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
            continue;
        }
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
        if (std::string(c.key) == "bos_token_id")
            EXPECT_EQ(r->bos_token_id, c.want.front()) << text;
        else
            EXPECT_EQ(r->eos_token_id, c.want) << text;
    }
    // pad_token_id: an id or null, no array.
    EXPECT_EQ(LlamaConfig::deserialize(llama_config_with("pad_token_id", "0"))->pad_token_id,
              std::optional<uint32_t>(0));
    EXPECT_FALSE(LlamaConfig::deserialize(llama_config_with("pad_token_id", "null"))
                     ->pad_token_id.has_value());
    auto arr = LlamaConfig::deserialize(llama_config_with("pad_token_id", "[0]"));
    ASSERT_FALSE(arr.ok());
    // The expected type lacks `or array of u32`, which sets this key apart from the begin and end
    // ids.
    EXPECT_EQ(arr.error().to_string().rfind("invalid type: sequence, expected u32", 0), 0u);
}

// A missing field is reported at the closing brace, so `{}` gives column 2, and hidden_size is
// named first when several are missing. A duplicate is reported at the end of its second key. In
// the array form seven values fill indices 0 to 6, defaults cover 7 to 9, and index 10 has none,
// hence `invalid length 10`. `type` and `rope_type` are two spellings of one field, so giving both
// is a duplicate.
TEST(LlamaConfig, ReadingErrors) {
    struct Case {
        std::string text;
        std::string message;  // whole message, or its start when it ends in '~'
    } cases[] = {
        {R"({"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 8, "num_key_value_heads": 4,
  "intermediate_size": 172, "vocab_size": 512, "max_position_embeddings": 256, "eos_token_id": 2})",
         "missing field `bos_token_id` at line 2 column 97"},
        {R"({"num_hidden_layers": 2, "eos_token_id": 2})",
         "missing field `hidden_size` at line 1 column 43"},
        {"{}", "missing field `hidden_size` at line 1 column 2"},
        {llama_config_with("n_embd", "64"), "~"},  // unknown keys are skipped: reads fine
        {R"({"n_embd": 64, "num_hidden_layers": 2})",
         "missing field `hidden_size` at line 1 column 38"},
        {llama_config_with("head_dim", "8.0"),
         "invalid type: floating point `8.0`, expected usize~"},
        {llama_config_with("num_hidden_layers", "\"2\""),
         "invalid type: string \"2\", expected usize~"},
        {llama_config_with("rms_norm_eps", "null"), "invalid type: null, expected f32~"},
        {llama_config_with("tie_word_embeddings", "null"),
         "invalid type: null, expected a boolean~"},
        {llama_config_with("rope_scaling", "\"llama3\""),
         "invalid type: string \"llama3\", expected struct RopeScalingConfig~"},
        {llama_config_with("rope_scaling", R"({"type": "a", "rope_type": "b"})"),
         "duplicate field `rope_type`~"},
        {std::string(kLlamaRequiredOnly).insert(1, "\"vocab_size\": 512, "),
         "duplicate field `vocab_size` at line 3 column 40"},
        {std::string(kLlamaRequiredOnly) + " x", "trailing characters~"},
        {R"("llama")",
         "invalid type: string \"llama\", expected struct LlamaConfig at line 1 column 7"},
        {"[64, 2, 8, 4, 172, 512, 256]",
         "invalid length 10, expected struct LlamaConfig with 22 elements~"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = LlamaConfig::deserialize(c.text);
        // This test has to come first. A lone `~` also ends in `~`, so further down it would be
        // taken for a failure with an empty prefix.
        if (c.message == "~") {
            EXPECT_TRUE(r.ok()) << c.text;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        const std::string msg = r.error().to_string();
        if (c.message.back() == '~') {
            // Drops the `~` and matches the rest at index 0. The position then has to be present
            // but is not compared.
            EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << msg;
            EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
        } else {
            EXPECT_EQ(msg, c.message);
        }
    }
}

// Values go by field order: the eighth is rms_norm_eps, the ninth hidden_act, the last two the
// begin and end ids. The token id rule holds here too, so `[1, 2]` gives 1 and `3` becomes a list
// of one. The array has 14 values for 22 fields, and the trailing fields take their defaults.
// Reordering the fields would change what such an array means.
TEST(LlamaConfig, PositionalForm) {
    auto r = LlamaConfig::deserialize(
        "[64, 2, 8, 4, 172, 512, 256, 1e-6, \"gelu\", 10000, null, null, [1, 2], 3]");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->rms_norm_eps, 1e-6f);
    EXPECT_EQ(r->hidden_act, "gelu");
    EXPECT_EQ(r->bos_token_id, 1u);
    EXPECT_EQ(r->eos_token_id, std::vector<uint32_t>{3});
    EXPECT_TRUE(r->tie_word_embeddings);  // default
}

// The messages carry no line or column, unlike parse errors. Zero counts are refused by name
// before they can act as divisors. Attention heads must be a multiple of key/value heads (14 % 4 =
// 2 fails), and the hidden size a multiple of the attention heads (100 % 3 = 1 fails). A given
// head_dim must equal the quotient: 64 / 8 = 8, so 8 passes and 16 is refused.
TEST(LlamaConfig, HeadGeometryIsCheckedAtLoad) {
    struct Case {
        const char* heads;
        const char* kv;
        const char* hidden;
        const char* head_dim;  // nullptr: absent
        const char* error;     // "" when accepted
    } cases[] = {
        {"8", "4", "64", nullptr, ""},
        {"8", "4", "64", "8", ""},
        {"0", "4", "64", nullptr, "num_attention_heads must not be zero"},
        {"0", "4", "64", "8", "num_attention_heads must not be zero"},
        {"8", "0", "64", nullptr, "num_key_value_heads must not be zero"},
        {"14", "4", "896", nullptr,
         "num_attention_heads 14 is not a multiple of num_key_value_heads 4"},
        {"3", "3", "100", nullptr, "hidden_size 100 is not a multiple of num_attention_heads 3"},
        {"8", "4", "64", "16",
         "head_dim 16 differs from hidden_size 64 / num_attention_heads 8 = 8; the decoder layers "
         "take the head width from the hidden size"},
    };
    for (const auto& c : cases) {
        const std::string text = [&] {
            std::string t = kLlamaRequiredOnly;
            // Replaces or appends a key as llama_config_with does, but on a text that already
            // carries the earlier changes, so one case can set several keys.
            auto set = [&](const std::string& k, const std::string& v) {
                const std::string q = "\"" + k + "\": ";
                const size_t at = t.find(q);
                if (at == std::string::npos) {
                    t.insert(t.size() - 1, ", " + q + v);
                    return;
                }
                const size_t s = at + q.size();
                t.replace(s, t.find_first_of(",}", s) - s, v);
            };
            set("num_attention_heads", c.heads);
            set("num_key_value_heads", c.kv);
            set("hidden_size", c.hidden);
            // A null pointer leaves the key out, and the head width then follows from the hidden
            // size.
            if (c.head_dim) set("head_dim", c.head_dim);
            return t;
        }();
        auto r = LlamaConfig::deserialize(text);
        if (*c.error) {
            ASSERT_FALSE(r.ok()) << text;
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(r.ok()) << text << ": " << r.error().to_string();
        }
    }
    // A record built by hand with zero heads stops in metadata rather than dividing by zero.
    LlamaConfig hand;
    // deserialize reports bad geometry as an error value; metadata returns a plain record, so it
    // throws.
    EXPECT_THROW((void)hand.metadata(), InvariantError);
}

// Names are matched exactly. `GELU` in capitals, an unknown name and an empty one fall back to
// Silu instead of failing the load, whereas the GPT-2 config falls back to GeluNew.
TEST(LlamaConfig, ActivationAndLayout) {
    struct Case {
        const char* act;
        Activation want;
    } cases[] = {
        {"silu", Activation::Silu},      {"gelu_new", Activation::GeluNew},
        {"gelu", Activation::Gelu},      {"relu", Activation::Relu},
        {"tanh", Activation::Tanh},      {"GELU", Activation::Silu},
        {"gelu_fast", Activation::Silu}, {"", Activation::Silu},
    };
    for (const auto& c : cases) {
        auto r = LlamaConfig::deserialize(
            llama_config_with("hidden_act", std::string("\"") + c.act + "\""));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->metadata().activation, c.want) << c.act;
        // Asked again through the base class, because code that holds a SharedModelConfig goes
        // that way and must get the same answer.
        EXPECT_EQ(static_cast<const ModelConfig&>(*r).activation(), c.want) << c.act;
    }
    auto untied = LlamaConfig::deserialize(llama_config_with("tie_word_embeddings", "false"));
    ASSERT_TRUE(untied.ok());
    const ModelLayout l = untied->layout();
    EXPECT_EQ(l.token_embedding, "model.embed_tokens.weight");
    // Untied, the head has a tensor of its own instead of sharing the token table's name.
    EXPECT_EQ(l.lm_head, "lm_head.weight");
    ASSERT_TRUE(l.decoder.has_value());
    EXPECT_FALSE(l.encoder.has_value());
    EXPECT_EQ(l.decoder->final_norm_weight, std::optional<std::string>("model.norm.weight"));
    EXPECT_EQ(l.decoder->self_attn.q_weight, "model.layers.{}.self_attn.q_proj.weight");
    EXPECT_EQ(l.decoder->self_attn.norm_weight, "model.layers.{}.input_layernorm.weight");
    // Empty optionals say that the layout has no such tensor. Rotary positions need no position
    // table, and these projections and norms have no bias.
    EXPECT_FALSE(l.decoder->self_attn.q_bias || l.decoder->self_attn.o_bias ||
                 l.decoder->self_attn.norm_bias || l.decoder->cross_attn ||
                 l.decoder->position_embedding || l.decoder->final_norm_bias);
    EXPECT_EQ(l.decoder->ffn.gate_weight,
              std::optional<std::string>("model.layers.{}.mlp.gate_proj.weight"));
    EXPECT_EQ(l.decoder->ffn.norm_weight, "model.layers.{}.post_attention_layernorm.weight");
}

// A weight source that is not GGUF and holds no tensors.
class LlamaConfigTestLoader final : public WeightLoader {
  public:
    // Fails for any name, so a config that loads with this source can't depend on a tensor.
    Result<RawTensor> get_raw(std::string_view name) const override {
        return make_error("no tensor {}", name);
    }
    bool contains(std::string_view) const override { return false; }
};

// Without GGUF metadata the config text is required, so nullopt is an error. A parse error comes
// through load unchanged: `{}` gives the same message as deserialize does. The rest reads a loaded
// config through the interface, where some answers differ from the record's fields.
TEST(LlamaConfig, InterfaceAndLoadFromConfigText) {
    const LlamaConfigTestLoader loader;
    auto missing = LlamaConfig::load(loader, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Safetensors requires config.json");
    auto empty = LlamaConfig::load(loader, std::string_view("{}"));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(), "missing field `hidden_size` at line 1 column 2");

    auto loaded = LlamaConfig::load(loader, std::string_view(kLlamaRequiredOnly));
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // This copy shares ownership, so the reference taken next stays valid as long as `shared`
    // lives.
    const SharedModelConfig shared = *loaded;
    const ModelConfig& c = *shared;
    EXPECT_EQ(c.model_type(), "llama");
    EXPECT_NE(c.as<LlamaConfig>(), nullptr);
    EXPECT_EQ(c.vocab_size(), 512u);
    EXPECT_EQ(c.hidden_size(), 64u);
    EXPECT_EQ(c.num_attention_heads(), 8u);
    EXPECT_EQ(c.num_heads(), 8u);
    EXPECT_EQ(c.num_layers(), 2u);
    EXPECT_EQ(c.max_position_embeddings(), 256u);
    EXPECT_EQ(c.layer_norm_eps(), 1e-5f);
    EXPECT_EQ(c.intermediate_size(), 0u);  // the record's own 172 is not the interface's answer
    EXPECT_EQ(c.as<LlamaConfig>()->intermediate_size, 172u);
    EXPECT_EQ(c.id2label(), nullptr);
    EXPECT_FALSE(c.num_labels().has_value());
    EXPECT_FALSE(c.default_flag_a() || c.default_flag_b() || c.is_multi_label());
}

// ---- GGUF metadata ----------------------------------------------------------------

TEST(LlamaConfigGguf, Stories260kGivesTheSameConfigAsItsConfigJson) {
    const auto dir = std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "models/stories260k";
    auto weights = ModelWeights::open(dir / "model.gguf");
    ASSERT_TRUE(weights.ok()) << weights.error().to_string();
    auto from_gguf = load_llama_config_closure(*weights);
    ASSERT_TRUE(from_gguf.ok()) << from_gguf.error().to_string();
    auto from_json =
        LlamaConfig::deserialize(llama_config_test_text("models/stories260k/config.json"));
    ASSERT_TRUE(from_json.ok());
    const LlamaConfig& g = **from_gguf;
    const LlamaConfig& j = *from_json;
    EXPECT_EQ(g.metadata(), j.metadata());
    EXPECT_EQ(g.layout().lm_head, j.layout().lm_head);
    EXPECT_EQ(g.bos_token_id, j.bos_token_id);
    EXPECT_EQ(g.eos_token_id, j.eos_token_id);
    EXPECT_EQ(g.pad_token_id, j.pad_token_id);
    // Needed on top of the metadata comparison, which has 0 for this width on both sides.
    EXPECT_EQ(g.intermediate_size, j.intermediate_size);
    EXPECT_EQ(g.tie_word_embeddings, j.tie_word_embeddings);
    EXPECT_EQ(g.hidden_act, j.hidden_act);
    EXPECT_EQ(g.architectures, j.architectures);
    EXPECT_EQ(g.config_model_type, j.config_model_type);
    EXPECT_EQ(g.rope_scaling, j.rope_scaling);
}

// A small GGUF file with the given metadata and a token table of `vocab` rows.
ModelWeights llama_config_test_gguf(const tw::ScratchDir& dir, const std::string& name,
                                    const std::vector<std::pair<std::string, tw::GgufValue>>& md,
                                    uint64_t vocab, bool output = false) {
    tw::GgufWriter g;
    for (const auto& [k, v] : md) g.set(k, v);
    // Rows are 4 values wide whatever embedding_length says. Reading the config takes the number
    // of rows as a fallback for the vocabulary size and does not hold the width against the hidden
    // size.
    const std::vector<float> rows(vocab * 4, 0.5f);
    g.add_f32("token_embd.weight", {vocab, 4}, rows);
    // An output tensor in the file is what makes the config untied.
    if (output) g.add_f32("output.weight", {vocab, 4}, rows);
    g.write(dir / name);
    return ModelWeights::open(dir / name).value();
}

// The blocks leave out different keys and look at what takes their place. The first shows that a
// default token id is still checked against the vocabulary. The second sets ids that fit, so that
// loading gets through and the other defaults can be seen. The last two cover required keys and a
// zero head count.
TEST(LlamaConfigGguf, DefaultsAndTheFilesOwnFacts) {
    tw::ScratchDir dir("llama_gguf");
    using V = tw::GgufValue;
    {
        // No architecture: "llama." keys; kv heads = heads / 4; ffn = 4 × hidden; vocabulary
        // from the token table; the fixed ids do not fit a 1000-token vocabulary.
        const auto w = llama_config_test_gguf(dir, "a.gguf",
                                              {{"llama.embedding_length", V::u32(64)},
                                               {"llama.attention.head_count", V::u32(32)},
                                               {"llama.block_count", V::u32(2)}},
                                              1000);
        auto r = load_llama_config_closure(w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(),
                  "bos_token_id 128000 is outside the vocabulary of 1000 tokens");
    }
    {
        const auto w =
            llama_config_test_gguf(dir, "b.gguf",
                                   {{"llama.embedding_length", V::u32(64)},
                                    {"llama.attention.head_count", V::u32(32)},
                                    {"llama.block_count", V::u32(2)},
                                    {"tokenizer.ggml.bos_token_id", V::u32(1)},
                                    {"tokenizer.ggml.eos_token_id", V::u32(2)},
                                    {"tokenizer.ggml.padding_token_id", V::u32(0)},
                                    {"llama.rope.scaling.type", V::string("llama3")},
                                    {"llama.rope.scaling.original_context_length", V::u32(4096)}},
                                   1000, /*output=*/true);
        auto r = load_llama_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const LlamaConfig& c = **r;
        EXPECT_EQ(c.config_model_type, "llama");
        // Derived values: 32 heads / 4 = 8 key/value heads, 4 × 64 = 256 for the feed-forward
        // width, and 1000 from the rows of the token table. The context length falls back to 2048
        // and, further down, the scaling factor to 1.
        EXPECT_EQ(c.num_key_value_heads, 8u);
        EXPECT_EQ(c.intermediate_size, 256u);
        EXPECT_EQ(c.vocab_size, 1000u);
        EXPECT_EQ(c.max_position_embeddings, 2048u);
        EXPECT_EQ(c.rms_norm_eps, 1e-5f);
        EXPECT_EQ(c.rope_theta, 500000.0f);
        EXPECT_EQ(c.hidden_act, "silu");
        EXPECT_FALSE(c.tie_word_embeddings);
        EXPECT_EQ(c.bos_token_id, 1u);
        // The family's end ids start at 128001, outside a vocabulary of 1000, so the file's own id
        // stands alone.
        EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{2});
        EXPECT_EQ(c.pad_token_id, std::optional<uint32_t>(0));
        ASSERT_TRUE(c.rope_scaling.has_value());
        EXPECT_EQ(c.rope_scaling->factor, 1.0f);
        EXPECT_EQ(c.rope_scaling->original_max_position_embeddings, 4096u);
        EXPECT_EQ(c.architectures, std::vector<std::string>{"LlamaForCausalLM"});
        EXPECT_EQ(c.torch_dtype, std::optional<std::string>("bfloat16"));
    }
    {
        // Required keys in order; "mistral" architecture reads "mistral." keys.
        const auto w = llama_config_test_gguf(dir, "c.gguf",
                                              {{"general.architecture", V::string("mistral")},
                                               {"llama.embedding_length", V::u32(64)}},
                                              10);
        // The length is in the file, but under `llama.`, where this architecture doesn't look. The
        // missing key is reported ahead of the token ids, although the default 128000 would not
        // fit 10 tokens either.
        EXPECT_EQ(load_llama_config_closure(w).error().to_string(), "Missing embedding_length");
        const auto w2 = llama_config_test_gguf(dir, "d.gguf",
                                               {{"general.architecture", V::string("mistral")},
                                                {"mistral.embedding_length", V::u32(64)}},
                                               10);
        // This file and the next add one key at a time, which moves the error on to the next
        // required key.
        EXPECT_EQ(load_llama_config_closure(w2).error().to_string(), "Missing head_count");
        const auto w3 = llama_config_test_gguf(dir, "e.gguf",
                                               {{"general.architecture", V::string("mistral")},
                                                {"mistral.embedding_length", V::u32(64)},
                                                {"mistral.attention.head_count", V::u32(8)}},
                                               10);
        EXPECT_EQ(load_llama_config_closure(w3).error().to_string(), "Missing block_count");
    }
    {
        // Zero heads in a file are a load error, not a division by zero.
        const auto w = llama_config_test_gguf(dir, "f.gguf",
                                              {{"llama.embedding_length", V::u32(64)},
                                               {"llama.attention.head_count", V::u32(0)},
                                               {"llama.block_count", V::u32(2)},
                                               {"tokenizer.ggml.bos_token_id", V::u32(1)},
                                               {"tokenizer.ggml.eos_token_id", V::u32(2)}},
                                              10);
        // The token ids are set to fit 10 tokens, so they can't be what fails. The absent
        // key/value count works out as 0 / 4 = 0 as well, yet the message names the attention
        // heads, which are checked first.
        EXPECT_EQ(load_llama_config_closure(w).error().to_string(),
                  "num_attention_heads must not be zero");
    }
}

// A file names one end id; the family's other end ids stay end ids, so a
// Llama 3 instruct file that says 128009 still stops on end of text (128001)
// as the same model loaded from safetensors does.
TEST(LlamaConfigGguf, TheFilesEndIdJoinsTheFamilysEndIds) {
    tw::ScratchDir dir("llama_gguf_eos");
    using V = tw::GgufValue;
    struct Case {
        const char* name;
        uint32_t vocab;
        uint32_t file_eos;
        std::vector<uint32_t> want;
    };
    // The file's id is merged with those family ids that fit the vocabulary, without repeats. An
    // id that is already in the family's list leaves the list and its order as they are; a foreign
    // one, such as 7, goes in front. With 1000 tokens none of the family's ids fit, and {2} is
    // left.
    const std::vector<Case> cases = {
        {"instruct file", 128256, 128009, {128001, 128008, 128009}},
        {"base file", 128256, 128001, {128001, 128008, 128009}},
        {"another model's id first", 128256, 7, {7, 128001, 128008, 128009}},
        {"small vocabulary keeps the file's id alone", 1000, 2, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name holds the vocabulary size and the end id, so the cases write to different
        // files.
        const auto w = llama_config_test_gguf(
            dir, "eos" + std::to_string(c.vocab) + "_" + std::to_string(c.file_eos) + ".gguf",
            {{"llama.embedding_length", V::u32(64)},
             {"llama.attention.head_count", V::u32(8)},
             {"llama.block_count", V::u32(2)},
             {"general.vocabulary_size", V::u32(c.vocab)},
             {"tokenizer.ggml.bos_token_id", V::u32(1)},
             {"tokenizer.ggml.eos_token_id", V::u32(c.file_eos)}},
            16);
        auto r = load_llama_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // general.vocabulary_size wins over the 16 rows of the token table.
        EXPECT_EQ((*r)->vocab_size, c.vocab);
        EXPECT_EQ((*r)->eos_token_id, c.want);
    }
    // With no family ids to join, the file's id is the whole list.
    EXPECT_EQ(gguf_end_ids(5, {}, 10), std::vector<uint32_t>{5});
    // 12 is dropped because it lies outside a vocabulary of 10, and 9 is already listed, so it
    // isn't added again.
    EXPECT_EQ(gguf_end_ids(9, {3, 9, 12}, 10), (std::vector<uint32_t>{3, 9}));
}

}  // namespace
}  // namespace vemrix
