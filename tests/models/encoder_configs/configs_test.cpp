// Encoder configuration records over the published config.json files of the
// catalogue's encoders, dispatch by model_type, label maps and the reading
// rules' messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "models/pipeline/encoder/build_encoder.h"
#include "models/pipeline/encoder/config_dispatch.h"
#include "models/pipeline/encoder/max_seq_length.h"
#include "models/encoder_configs/bert_config.h"
#include "models/encoder_configs/distilbert_config.h"
#include "models/encoder_configs/labels.h"
#include "models/encoder_configs/mpnet_config.h"
#include "models/encoder_configs/minilm_cross_encoder_config.h"
#include "models/encoder_configs/roberta_config.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::ScratchDir;

// Copies the whole file through its stream buffer, unparsed, so the readers meet the published
// text byte for byte. A file that can't be opened gives an empty string instead of an error here,
// and the failure surfaces only when the text is used.
std::string configs_published(const std::string& file) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "configs" / "encoders" / file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A weights handle over a one-tensor file with this configuration text.
ModelWeights configs_weights(const ScratchDir& dir, const std::string& config) {
    // The {2, 2} shape below needs exactly these four values. The tests look only at what the
    // configuration text yields, so the tensor's name and contents don't matter.
    const std::vector<float> v(4, 0.0f);
    // Both files go into the directory before it is opened, because open receives only the path
    // and has to find them there.
    testing::SafetensorsWriter().add_f32("unused", {2, 2}, v).write(dir / "model.safetensors");
    testing::write_text(dir / "config.json", config);
    return ModelWeights::open(dir.path()).value();
}

// Picks which of the three load functions reads a case. The same text can give a different record
// through each, so the choice is part of the expectation.
enum class Loader { Sentence, Classifier, Cross };

// One row of expectations. The rows below fill it by position, so a field added or moved here must
// be added or moved in every row. Neighbouring uint64_t fields would swap without a compile error.
struct PublishedCase {
    const char* file;
    Loader loader;
    const char* model_type;
    // heads is compared with both the attention head count and the key/value head count. In each
    // row heads times head_dim equals hidden, for instance 12 * 32 = 384.
    uint64_t hidden, layers, heads, head_dim, inter, max_positions, offset;
    size_t longest_input;  // positions the table serves after the offset
    Activation activation;
    // Unset means the record must report no rotary base at all, which is different from reporting
    // a default one.
    std::optional<float> rope_theta;
    const char* token_embedding;
    std::vector<std::string> labels;  // empty: none
    // Kept apart from labels because an absent count is expected as nullopt, not as 0.
    std::optional<uint64_t> num_labels;
};

class PublishedConfigTest : public ::testing::TestWithParam<PublishedCase> {};

// Puts the published text in a scratch directory, loads it through the row's loader and compares
// the resulting record field by field. Only the common ModelConfig interface is used, so one body
// serves every configuration class.
TEST_P(PublishedConfigTest, DispatchesAndReadsThePublishedShape) {
    const PublishedCase& c = GetParam();
    ScratchDir dir("cfg");
    const ModelWeights w = configs_weights(dir, configs_published(c.file));
    // Anything other than Sentence or Classifier goes to the cross-encoder loader, so a new Loader
    // value needs its own branch here.
    auto read = c.loader == Loader::Sentence     ? load_sentence_encoder_config(w)
                : c.loader == Loader::Classifier ? load_classifier_config(w)
                                                 : load_cross_encoder_config(w);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // The record is owned by read, so this reference is valid only while read lives.
    const ModelConfig& cfg = **read;
    // This is the name the chosen record reports, which need not be the spelling in the file: the
    // dispatch test below shows "xlm-roberta" being reported as "bert".
    EXPECT_EQ(cfg.model_type(), c.model_type);
    const ModelMetadata m = cfg.metadata();
    EXPECT_EQ(m.hidden_size, c.hidden);
    EXPECT_EQ(m.num_layers, c.layers);
    EXPECT_EQ(m.num_attention_heads, c.heads);
    // The same expected number as the line above: these encoders don't share key/value heads
    // between query heads.
    EXPECT_EQ(m.num_kv_heads, c.heads);
    EXPECT_EQ(m.head_dim, c.head_dim);
    EXPECT_EQ(m.intermediate_size, c.inter);
    EXPECT_EQ(cfg.intermediate_size(), c.inter);
    EXPECT_EQ(m.max_position_embeddings, c.max_positions);
    EXPECT_EQ(m.position_offset, c.offset);
    // The capacity is what remains of the position table once the offset is taken off: 514 - 2 =
    // 512 and 8194 - 2 = 8192, while an offset of 0 leaves 512 as it is.
    EXPECT_EQ(encoder_position_capacity(m.max_position_embeddings, m.position_offset).value(),
              c.longest_input);
    EXPECT_EQ(m.activation, c.activation);
    EXPECT_EQ(m.rope_theta, c.rope_theta);
    EXPECT_FALSE(m.is_prenorm);
    EXPECT_FALSE(m.use_rms_norm);
    EXPECT_TRUE(check_encoder_heads(m).ok());
    const ModelLayout layout = cfg.layout();
    ASSERT_TRUE(layout.encoder.has_value());
    EXPECT_FALSE(layout.decoder.has_value());
    EXPECT_EQ(layout.token_embedding, c.token_embedding);
    // A row without labels expects a null pointer, not a pointer to an empty list. The other
    // branch asserts the pointer first because the next check dereferences it.
    if (c.labels.empty()) {
        EXPECT_EQ(cfg.id2label(), nullptr);
    } else {
        ASSERT_NE(cfg.id2label(), nullptr);
        EXPECT_EQ(*cfg.id2label(), c.labels);
    }
    EXPECT_EQ(cfg.num_labels(), c.num_labels);
    EXPECT_FALSE(cfg.is_multi_label());
}

// Each row becomes its own test, so one failing configuration doesn't hide the others. The rows
// with an offset of 2 give max_positions two higher than longest_input, and the one row with a
// rope_theta is also the only one with Silu.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, PublishedConfigTest,
    ::testing::Values(PublishedCase{"all-minilm-l6-v2.json",
                                    Loader::Sentence,
                                    "bert",
                                    384,
                                    6,
                                    12,
                                    32,
                                    1536,
                                    512,
                                    0,
                                    512,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "embeddings.word_embeddings.weight",
                                    {},
                                    std::nullopt},
                      PublishedCase{"nomic-embed-text-v1.5.json",
                                    Loader::Sentence,
                                    "nomic_bert",
                                    768,
                                    12,
                                    12,
                                    64,
                                    3072,
                                    8192,
                                    0,
                                    8192,
                                    Activation::Silu,
                                    1000.0f,
                                    "embeddings.word_embeddings.weight",
                                    {},
                                    std::nullopt},
                      PublishedCase{"bge-m3.json",
                                    Loader::Sentence,
                                    "bert",
                                    1024,
                                    24,
                                    16,
                                    64,
                                    4096,
                                    8194,
                                    2,
                                    8192,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "embeddings.word_embeddings.weight",
                                    {},
                                    std::nullopt},
                      PublishedCase{"all-mpnet-base-v2.json",
                                    Loader::Sentence,
                                    "mpnet",
                                    768,
                                    12,
                                    12,
                                    64,
                                    3072,
                                    514,
                                    2,
                                    512,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "embeddings.word_embeddings.weight",
                                    {},
                                    std::nullopt},
                      PublishedCase{"ms-marco-minilm-l-6-v2.json",
                                    Loader::Cross,
                                    "bert_cross_encoder",
                                    384,
                                    6,
                                    12,
                                    32,
                                    1536,
                                    512,
                                    0,
                                    512,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "bert.embeddings.word_embeddings.weight",
                                    {"LABEL_0"},
                                    1},
                      PublishedCase{"distilbert-base-uncased-finetuned-sst-2-english.json",
                                    Loader::Classifier,
                                    "distilbert",
                                    768,
                                    6,
                                    12,
                                    64,
                                    3072,
                                    512,
                                    0,
                                    512,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "distilbert.embeddings.word_embeddings.weight",
                                    {"NEGATIVE", "POSITIVE"},
                                    2},
                      PublishedCase{"twitter-roberta-base-sentiment-latest.json",
                                    Loader::Classifier,
                                    "roberta",
                                    768,
                                    12,
                                    12,
                                    64,
                                    3072,
                                    514,
                                    2,
                                    512,
                                    Activation::Gelu,
                                    std::nullopt,
                                    "roberta.embeddings.word_embeddings.weight",
                                    {"Negative", "Neutral", "Positive"},
                                    3}),
    [](const auto& info) {
        // Builds the test's name from the file name, since GoogleTest accepts only letters, digits
        // and underscores there: "all-minilm-l6-v2.json" becomes "all_minilm_l6_v2".
        std::string n = info.param.file;
        // The cut is at the first dot, so "nomic-embed-text-v1.5.json" is reduced to
        // "nomic-embed-text-v1". Two files differing only after their first dot would get the same
        // name, and names must be unique within the suite.
        n = n.substr(0, n.find('.'));
        // The cast to unsigned char matters because isalnum is undefined for negative values,
        // which a plain char can hold.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Holds every field constant except model_type, so any difference in the record's type comes from
// dispatch alone. Each text goes through both the sentence and the classifier loader.
TEST(EncoderConfigDispatch, ByModelTypeIgnoringCaseWithoutSubstrings) {
    // Carries two sets of names, such as "hidden_size" beside "dim" and "num_hidden_layers" beside
    // "n_layers", so the same text satisfies whichever configuration class is chosen and no row
    // fails on a missing field.
    const char* base =
        R"("hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
           "intermediate_size": 16, "hidden_act": "gelu", "max_position_embeddings": 20,
           "vocab_size": 10, "layer_norm_eps": 1e-5, "type_vocab_size": 1,
           "activation": "gelu", "dim": 8, "hidden_dim": 16, "n_layers": 1, "n_heads": 2)";
    // model_type is a raw JSON value with its quotes included, which lets a row insert null as
    // well as a string.
    struct Row {
        const char* model_type;
        const char* sentence;
        const char* classifier;
    };
    // Names are matched whole: "xlm-roberta" contains "roberta" and "mpnet-base" contains "mpnet",
    // yet both fall through to bert, as null does. "mpnet" has its own record only as a sentence
    // encoder, and the classifier loader reads it as bert.
    const Row rows[] = {{"\"DistilBERT\"", "distilbert", "distilbert"},
                        {"\"distilroberta\"", "roberta", "roberta"},
                        {"\"RoBERTa\"", "roberta", "roberta"},
                        {"\"xlm-roberta\"", "bert", "bert"},
                        {"\"camembert\"", "bert", "bert"},
                        {"\"mpnet\"", "mpnet", "bert"},
                        {"\"MPNet\"", "mpnet", "bert"},
                        {"\"mpnet-base\"", "bert", "bert"},
                        {"null", "bert", "bert"}};
    for (const Row& r : rows) {
        ScratchDir dir("dispatch");
        const ModelWeights w = configs_weights(
            dir, std::string("{") + base + ", \"model_type\": " + r.model_type + "}");
        auto s = load_sentence_encoder_config(w);
        ASSERT_TRUE(s.ok()) << r.model_type << ": " << s.error().to_string();
        EXPECT_EQ((*s)->model_type(), r.sentence) << r.model_type;
        auto c = load_classifier_config(w);
        ASSERT_TRUE(c.ok()) << r.model_type << ": " << c.error().to_string();
        EXPECT_EQ((*c)->model_type(), r.classifier) << r.model_type;
    }
}

// Two nearly equal texts differ in the case of the marker. The first carries "ms-marco-MiniLM" in
// its name field and gets the cross-encoder record although model_type says "bert". The second
// spells it "MS-MARCO-MiniLM" and gets the plain record, so this match is case-sensitive, unlike
// model_type dispatch.
TEST(EncoderConfigDispatch, CrossEncoderMarkerAnywhereInTheText) {
    // "relu" is the probe: the two record types treat it differently, so the activation shows
    // which reader handled the text.
    const std::string fields =
        R"("hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
           "intermediate_size": 16, "hidden_act": "relu", "max_position_embeddings": 20,
           "vocab_size": 10, "layer_norm_eps": 1e-5, "type_vocab_size": 2)";
    ScratchDir a("cross"), b("cross");
    // The weights handle is a temporary that is gone after this statement, while the record is
    // still read below. The record therefore has to own whatever it keeps from the text.
    auto minilm = load_cross_encoder_config(configs_weights(
        a, "{" + fields +
               R"(, "name": "cross-encoder/ms-marco-MiniLM-L-12-v2", "model_type": "bert"})"));
    ASSERT_TRUE(minilm.ok()) << minilm.error().to_string();
    EXPECT_EQ((*minilm)->model_type(), "bert_cross_encoder");
    EXPECT_EQ((*minilm)->num_labels(), 1u);                         // default, not derived
    EXPECT_EQ((*minilm)->metadata().activation, Activation::Gelu);  // "relu" is not read here
    auto bert = load_cross_encoder_config(
        configs_weights(b, "{" + fields + R"(, "name": "cross-encoder/MS-MARCO-MiniLM"})"));
    ASSERT_TRUE(bert.ok()) << bert.error().to_string();
    EXPECT_EQ((*bert)->model_type(), "bert");
    EXPECT_EQ((*bert)->metadata().activation, Activation::Relu);
}

// Checks which error wins and how it is worded. Several texts break more than one rule, so the
// expected message also fixes the order in which the rules apply.
TEST(EncoderConfigReaders, MessagesOfTheReadingRules) {
    struct Case {
        std::string text;
        const char* starts_with;
    };
    // Two spellings of one field count as a duplicate, reported under a single name: "n_embd"
    // beside "hidden_size" is a second `hidden_size`. Duplicates and wrong types are reported
    // before missing fields, as the first row shows by lacking nearly everything else. A null for
    // qkv_proj_bias is an error although leaving the field out is allowed, and 8.0 isn't accepted
    // as an integer.
    const Case bert[] = {
        {R"({"hidden_size": 384, "n_embd": 384})", "duplicate field `hidden_size`"},
        {R"({"hidden_act": "gelu", "activation_function": "gelu"})",
         "duplicate field `activation_function`"},
        {R"({"n_embd": 8, "n_layer": 1, "n_head": 2, "vocab_size": 4, "layer_norm_epsilon": 1e-5})",
         "missing field `intermediate_size`"},
        {R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
             "intermediate_size": 4, "vocab_size": 4})",
         "missing field `layer_norm_eps`"},
        {R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
             "intermediate_size": 4, "vocab_size": 4, "layer_norm_eps": 1e-5,
             "qkv_proj_bias": null})",
         "invalid type: null, expected a boolean"},
        {R"({"hidden_size": 8.0})", "invalid type: floating point `8.0`, expected usize"},
        {R"({"id2label": {"0": 5}})", "invalid type: integer `5`, expected a string"},
        {R"("bert")", "invalid type: string \"bert\", expected struct BertConfig"},
        {R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
             "intermediate_size": 4, "vocab_size": 4, "layer_norm_eps": 1e-5} x)",
         "trailing characters"},
        {"  ", "EOF while parsing a value"},
    };
    for (const Case& c : bert) {
        auto r = BertConfig::deserialize(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The rest of the message, which includes the position in the text, is left open.
        EXPECT_EQ(r.error().to_string().rfind(c.starts_with, 0), 0u)
            << c.text << " -> " << r.error().to_string();
        // Every message must carry a position, including those for a missing field, which has no
        // place of its own in the text.
        EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
    }
    // The epsilon is given here only as "layer_norm_epsilon", which this reader doesn't take for
    // layer_norm_eps, so the field counts as missing.
    auto mpnet = MpnetConfig::deserialize(
        R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
            "intermediate_size": 4, "hidden_act": "gelu", "max_position_embeddings": 20,
            "vocab_size": 4, "layer_norm_epsilon": 1e-5})");
    ASSERT_FALSE(mpnet.ok());
    EXPECT_EQ(mpnet.error().to_string().rfind("missing field `layer_norm_eps`", 0), 0u);
    // The same key written twice is refused instead of the last value winning, and this is
    // reported ahead of the other fields the text lacks. Label maps behave differently: there a
    // repeated key is accepted.
    auto distil = DistilBertConfig::deserialize(R"({"dim": 8, "dim": 8})");
    ASSERT_FALSE(distil.ok());
    EXPECT_EQ(distil.error().to_string().rfind("duplicate field `dim`", 0), 0u);
    // type_vocab_size is required here, whereas BertConfig loads without it, as the base text of
    // the next test shows.
    auto roberta = RobertaConfig::deserialize(
        R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
            "intermediate_size": 4, "hidden_act": "gelu", "max_position_embeddings": 20,
            "vocab_size": 4, "layer_norm_eps": 1e-5})");
    ASSERT_FALSE(roberta.ok());
    EXPECT_EQ(roberta.error().to_string().rfind("missing field `type_vocab_size`", 0), 0u);
    // Leaving num_labels out gives the default of 1, as the marker test checks, but an explicit
    // null is a type error and doesn't select that default.
    auto cross = MiniLMCrossEncoderConfig::deserialize(
        R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
            "intermediate_size": 4, "hidden_act": "gelu", "max_position_embeddings": 20,
            "type_vocab_size": 2, "vocab_size": 4, "layer_norm_eps": 1e-5, "num_labels": null})");
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.error().to_string().rfind("invalid type: null", 0), 0u);
}

// Checks values the reader works out or fills in instead of copying. Each call adds a few fields
// to one minimal text, so the expectation depends on those fields alone.
TEST(EncoderConfigReaders, BertDerivedFacts) {
    const std::string base = R"("hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
                                "vocab_size": 4, "layer_norm_eps": 1e-5)";
    // The base leaves out intermediate_size, which is required, so each caller has to supply it.
    // extra can't be empty either, because a comma is always written before it.
    auto with = [&](const std::string& extra) {
        return BertConfig::deserialize("{" + base + ", " + extra + "}").value();
    };
    // Zero stands for "not given" and is replaced by four times the hidden size: 4 * 8 = 32.
    EXPECT_EQ(with(R"("intermediate_size": 0)").metadata().intermediate_size, 32u);
    // With both names present, the 2048 from n_positions is expected over the 512. Unlike the
    // aliases of the hidden size, the two don't count as a duplicate field.
    EXPECT_EQ(with(R"("intermediate_size": 4, "max_position_embeddings": 512, "n_positions": 2048)")
                  .metadata()
                  .max_position_embeddings,
              2048u);
    EXPECT_EQ(with(R"("intermediate_size": 4)").metadata().max_position_embeddings, 512u);
    // Activation names are case-sensitive: "relu" gives Relu in the marker test, but "RELU" isn't
    // recognised and falls back to Gelu without an error.
    EXPECT_EQ(with(R"("intermediate_size": 4, "hidden_act": "RELU")").metadata().activation,
              Activation::Gelu);
    EXPECT_EQ(with(R"("intermediate_size": 4, "hidden_act": "gelu_new")").metadata().activation,
              Activation::GeluNew);
    EXPECT_EQ(with(R"("intermediate_size": 4, "rotary_emb_base": 50000.0)").metadata().rope_theta,
              50000.0f);
    // A rotary fraction alone is enough to turn on rotary positions, with 10000 as the base. With
    // neither rotary field the published bert rows expect no base.
    EXPECT_EQ(with(R"("intermediate_size": 4, "rotary_emb_fraction": 1.0)").metadata().rope_theta,
              10000.0f);
    // Layout variants: nomic, "bert."-prefixed (labels or num_labels), plain.
    const BertConfig nomic = with(R"("intermediate_size": 4, "model_type": "nomic_bert")");
    const ModelLayout nl = nomic.layout();
    // Query and key name the same tensor because the projections are stored fused in one weight.
    // Code that loads this layout has to take its part of that tensor, not treat it as the query
    // alone. The {} holds the place of the layer number.
    EXPECT_EQ(nl.encoder->self_attn.q_weight, nl.encoder->self_attn.k_weight);
    EXPECT_EQ(nl.encoder->self_attn.q_weight, "encoder.layers.{}.attn.Wqkv.weight");
    // Positions aren't looked up in a learned table for this layout, so naming one would make a
    // loader search for a tensor the layout doesn't have.
    EXPECT_FALSE(nl.encoder->position_embedding.has_value());
    EXPECT_FALSE(nl.encoder->self_attn.q_bias.has_value());
    // The published model activates fc12: it is the gate.
    EXPECT_EQ(nl.encoder->ffn.gate_weight, "encoder.layers.{}.mlp.fc12.weight");
    EXPECT_EQ(nl.encoder->ffn.up_weight, "encoder.layers.{}.mlp.fc11.weight");
    EXPECT_EQ(nl.lm_head, nl.token_embedding);
    // The record compares model_type exactly, so the upper-case spelling is reported as plain
    // "bert".
    EXPECT_EQ(with(R"("intermediate_size": 4, "model_type": "NOMIC_BERT")").model_type(), "bert");
    // num_labels in the text selects the "bert."-prefixed tensor names, yet the check after this
    // one shows num_labels() still reports nothing. The field affects the layout without counting
    // as a label map.
    EXPECT_EQ(with(R"("intermediate_size": 4, "num_labels": 1)").layout().token_embedding,
              "bert.embeddings.word_embeddings.weight");
    EXPECT_EQ(with(R"("intermediate_size": 4, "num_labels": 1)").num_labels(), std::nullopt);
    // label2id on its own doesn't select the prefixed names.
    EXPECT_EQ(with(R"("intermediate_size": 4, "label2id": {"a": 0})").layout().token_embedding,
              "embeddings.word_embeddings.weight");
    // Out-of-order keys, a key that isn't a number and a gap in one map. "x" is dropped, and the
    // highest index, 10, sets the length to 11. The explicit num_labels of 5 stays in the field
    // although the list is longer.
    const BertConfig labelled =
        with(R"("intermediate_size": 4, "id2label": {"1": "B", "0": "A", "x": "C", "10": "D"},
                "num_labels": 5)");
    EXPECT_EQ(labelled.fields.num_labels, 5u);
    ASSERT_NE(labelled.id2label(), nullptr);
    // Index 10 keeps its place: gaps are named so no label moves to another logit.
    const std::vector<std::string> want = {"A",       "B",       "LABEL_2", "LABEL_3",
                                           "LABEL_4", "LABEL_5", "LABEL_6", "LABEL_7",
                                           "LABEL_8", "LABEL_9", "D"};
    EXPECT_EQ(*labelled.id2label(), want);
    // The offset follows the model_type text even though such a model is read by the bert record,
    // so dropping that text would shift every position by two.
    EXPECT_EQ(
        with(R"("intermediate_size": 4, "model_type": "xlm-roberta")").metadata().position_offset,
        2u);
    EXPECT_TRUE(with(R"("intermediate_size": 4, "problem_type": "multi_label_classification")")
                    .is_multi_label());
}

// With a hidden size of 10, 0 heads can't be divided by and 3 leaves a remainder of 1. Both texts
// must still deserialize, and the error comes from the separate head check.
TEST(EncoderConfigReaders, ZeroOrNonDividingHeadsAreLoadErrorsNotDivisions) {
    const std::string base = R"("hidden_size": 10, "num_hidden_layers": 1, "intermediate_size": 4,
                                "vocab_size": 4, "layer_norm_eps": 1e-5)";
    for (const char* heads : {"0", "3"}) {
        auto c = BertConfig::deserialize("{" + base + ", \"num_attention_heads\": " + heads + "}");
        // metadata() is called on the next line before the heads have been checked, so it must not
        // divide by a head count of zero.
        ASSERT_TRUE(c.ok());
        EXPECT_FALSE(check_encoder_heads(c->metadata()).ok()) << heads;
    }
}

// Here an empty want means a label list that exists but has no entries, unlike PublishedCase,
// where empty labels mean no list.
struct LabelCase {
    const char* id2label;
    std::vector<std::string> want;
};

// Runs each map through a full configuration record and through read_label_maps, and expects the
// same list from both, so a change to the key rules in one path alone fails here.
TEST(LabelMaps, KeysIndicesGapsAndDuplicates) {
    // A key counts if it is decimal digits with an optional plus sign: "+1" and "01" both mean 1,
    // while "-1", " 1", "1.0", "" and "+" are dropped. When several keys give one index the last
    // in the text wins, so "1", "01", "+1" leave "plus-one". Keys 9 and 10 alone produce eleven
    // entries, with 0 to 8 filled by generated names.
    const LabelCase cases[] = {
        {R"({"0": "neg", "1": "pos"})", {"neg", "pos"}},
        {R"({"1": "b", "0": "a"})", {"a", "b"}},
        {R"({"10": "k", "9": "j"})",
         {"LABEL_0", "LABEL_1", "LABEL_2", "LABEL_3", "LABEL_4", "LABEL_5", "LABEL_6", "LABEL_7",
          "LABEL_8", "j", "k"}},
        {R"({"0": "neg", "2": "pos"})", {"neg", "LABEL_1", "pos"}},
        {R"({"x": "a"})", {}},
        {R"({})", {}},
        {R"({"-1": "x", "0": "a", " 1": "s", "1.0": "f", "": "e", "+": "p"})", {"a"}},
        {R"({"+1": "b", "0": "a"})", {"a", "b"}},
        {R"({"1": "one", "01": "zero-one", "+1": "plus-one", "0": "a"})", {"a", "plus-one"}},
        {R"({"0": "a", "0": "b"})", {"b"}},
        {R"({"18446744073709551616": "big", "0": "a"})", {"a"}},
    };
    for (const LabelCase& c : cases) {
        auto cfg = RobertaConfig::deserialize(
            std::string(R"({"hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
                "intermediate_size": 4, "hidden_act": "gelu", "max_position_embeddings": 20,
                "vocab_size": 4, "layer_norm_eps": 1e-5, "type_vocab_size": 1, "id2label": )") +
            c.id2label + "}");
        ASSERT_TRUE(cfg.ok()) << c.id2label << ": " << cfg.error().to_string();
        ASSERT_NE(cfg->id2label(), nullptr);
        EXPECT_EQ(*cfg->id2label(), c.want) << c.id2label;
        // A map with no usable key yields a count of 0, not an absent one. The text has no
        // num_labels, so the field checked next is filled from the list's length.
        EXPECT_EQ(cfg->num_labels(), c.want.size());
        EXPECT_EQ(cfg->fields.num_labels, c.want.size());
        // The classifier's own reading of the text agrees.
        EXPECT_EQ(read_label_maps(std::string("{\"id2label\": ") + c.id2label + "}"), c.want)
            << c.id2label;
    }
    // The largest 64-bit value still parses and the next one is refused instead of wrapping to 0,
    // where it would overwrite the first label.
    EXPECT_EQ(parse_label_index("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_label_index("18446744073709551616"), std::nullopt);
    // An id2label that isn't an object, like text that isn't JSON, gives no list at all. That is
    // distinct from the empty list returned for {}.
    EXPECT_EQ(read_label_maps(R"({"id2label": [1, 2]})"), std::nullopt);
    EXPECT_EQ(read_label_maps("not json"), std::nullopt);
    // A value that isn't a string is replaced by the generated name, so "b" stays at index 1.
    // BertConfig is stricter and rejects the same kind of value with a type error.
    EXPECT_EQ(read_label_maps(R"({"id2label": {"0": 5, "1": "b"}})"),
              (std::vector<std::string>{"LABEL_0", "b"}));
}

}  // namespace
}  // namespace vemrix
