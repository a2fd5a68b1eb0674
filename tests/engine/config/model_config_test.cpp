/*
 * Checks the getters a model configuration inherits when it supplies just its metadata, layout and
 * type name. Calls go through a reference to the base class, and a counter in the test record
 * shows how often the metadata gets built along the way. The remaining tests cover the multi-label
 * decision, which rests on the problem type text, and the independence of copied metadata.
 */
#include "engine/config/model_config.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

// A configuration that counts its metadata calls and carries a problem type.
class ModelConfigTestRecord final : public ModelConfig {
  public:
    std::optional<std::string> problem;
    // Mutable because metadata() is const and still has to count.
    mutable int metadata_calls = 0;

    ModelMetadata metadata() const override {
        ++metadata_calls;
        ModelMetadata m;
        m.hidden_size = 384;
        m.num_layers = 6;
        m.num_attention_heads = 12;
        m.num_kv_heads = 12;
        m.vocab_size = 30522;
        m.max_position_embeddings = 512;
        m.norm_eps = 1e-12f;
        m.activation = Activation::Gelu;
        // Nonzero, so the 0 expected from the default intermediate_size getter cannot have come
        // from this record.
        m.intermediate_size = 1536;
        m.problem_type = problem;
        return m;
    }
    ModelLayout layout() const override { return {}; }
    std::string_view model_type() const override { return "test"; }
};

TEST(ModelConfig, GettersDefaultToOneMetadataField) {
    ModelConfigTestRecord c;
    const ModelConfig& mc = c;
    EXPECT_EQ(mc.vocab_size(), 30522u);
    EXPECT_EQ(mc.num_attention_heads(), 12u);
    EXPECT_EQ(mc.num_heads(), mc.num_attention_heads());
    EXPECT_EQ(mc.max_position_embeddings(), 512u);
    EXPECT_EQ(mc.hidden_size(), 384u);
    EXPECT_EQ(mc.num_layers(), 6u);
    EXPECT_EQ(mc.layer_norm_eps(), 1e-12f);
    EXPECT_EQ(mc.activation(), Activation::Gelu);
    // One build per getter call: num_heads and num_attention_heads on the same line add two, the
    // other seven calls one each. A getter that built the metadata twice, or kept a stored copy,
    // would change the total.
    EXPECT_EQ(c.metadata_calls, 9);
    // intermediate_size answers 0 by default without building metadata.
    EXPECT_EQ(mc.intermediate_size(), 0u);
    EXPECT_EQ(c.metadata_calls, 9);
    EXPECT_EQ(mc.id2label(), nullptr);
    EXPECT_FALSE(mc.num_labels().has_value());
    EXPECT_FALSE(mc.default_flag_a() || mc.default_flag_b());
    EXPECT_EQ(mc.as<ModelConfigTestRecord>(), &c);
}

// The text has to match exactly: a capital letter or a trailing space is enough to make the answer
// false, and so is an absent type.
TEST(ModelConfig, MultiLabelOnlyForTheExactProblemType) {
    struct Case {
        std::optional<std::string> problem;
        bool want;
    } cases[] = {
        {std::nullopt, false},
        {"multi_label_classification", true},
        {"Multi_label_classification", false},
        {"multi_label_classification ", false},
        {"single_label_classification", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ModelConfigTestRecord r;
        r.problem = c.problem;
        EXPECT_EQ(static_cast<const ModelConfig&>(r).is_multi_label(), c.want)
            << c.problem.value_or("<none>");
    }
}

TEST(ModelMetadata, CopiesAreDeep) {
    ModelMetadata a;
    a.rope_scaling = RopeScalingConfig{};
    a.rope_scaling->long_factor = std::vector<float>{1, 2};
    a.problem_type = "x";
    // Taken before a changes again, so b must keep two list elements and the text "x".
    ModelMetadata b = a;
    a.rope_scaling->long_factor->push_back(3);
    a.problem_type = "y";
    EXPECT_EQ(b.rope_scaling->long_factor->size(), 2u);
    EXPECT_EQ(b.problem_type, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace vemrix
