/*
 * Checks that a cloned model layout keeps the difference between absent and empty names, and that
 * a RoPE scaling section is read from JSON correctly. Accepted sections go through two readers,
 * one on raw text and one on a parsed value, which have to agree. Refused sections go through the
 * text reader alone, because the messages checked there carry a line and a column. Both entry
 * points return a result around an optional, so a test looks at success first, then presence, then
 * the values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/weights/layout.h"
#include "engine/config/rope_scaling_config.h"

namespace vemrix {
namespace {

TEST(ModelLayout, CloneKeepsPresenceAndEmptyTexts) {
    ModelLayout l;
    l.token_embedding = "wte.weight";
    l.lm_head = "wte.weight";
    DecoderLayout d;
    d.self_attn.q_weight = "h.{}.attn.c_attn.weight[0:768]";
    d.self_attn.k_weight = "";  // present and empty
    d.self_attn.q_bias = "h.{}.attn.c_attn.bias";
    d.ffn.up_weight = "h.{}.mlp.c_fc.weight";
    l.decoder = d;
    const ModelLayout c = l.clone();
    ASSERT_TRUE(c.decoder.has_value());
    EXPECT_FALSE(c.encoder.has_value());
    EXPECT_FALSE(c.decoder->cross_attn.has_value());
    EXPECT_EQ(c.decoder->self_attn.k_weight, "");
    // k_bias was never set, so it has to stay absent in the copy and not turn into an empty
    // string; q_bias below shows that a set one comes through.
    EXPECT_FALSE(c.decoder->self_attn.k_bias.has_value());
    EXPECT_EQ(c.decoder->self_attn.q_bias, std::optional<std::string>("h.{}.attn.c_attn.bias"));
    EXPECT_FALSE(c.decoder->ffn.gate_weight.has_value());
    ModelLayout none;
    const ModelLayout nc = none.clone();
    EXPECT_FALSE(nc.encoder || nc.decoder);
}

struct GoodCase {
    const char* json;
    // False for JSON null: reading succeeds but yields no config, and `want` is then not compared.
    bool present;
    RopeScalingConfig want;
};

// Arguments follow the struct's member order, in which the high frequency factor comes before the
// low one. The array form of a section uses the same order: [3, 4, 1, 100, "llama3"] equals cfg(3,
// 4, 1, 100, "llama3").
RopeScalingConfig cfg(float f, float hi, float lo, uint64_t orig, std::string type,
                      std::optional<std::vector<float>> lf = std::nullopt,
                      std::optional<std::vector<float>> sf = std::nullopt) {
    return RopeScalingConfig{f, hi, lo, orig, std::move(type), std::move(lf), std::move(sf)};
}

TEST(RopeScalingConfig, ReadsSections) {
    // Missing fields read as zero or empty text, and unknown keys are skipped however deeply they
    // nest. `type` and `rope_type` fill the same member. A null list is absent, while [] is a
    // present list without elements.
    const GoodCase cases[] = {
        {"null", false, {}},
        {"  {}  ", true, cfg(0, 0, 0, 0, "")},
        {R"({"type": "linear", "factor": 2})", true, cfg(2, 0, 0, 0, "linear")},
        {R"({"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1, "high_freq_factor": 4,
             "original_max_position_embeddings": 8192})",
         true, cfg(8, 4, 1, 8192, "llama3")},
        {R"({"long_factor": null, "short_factor": []})", true,
         cfg(0, 0, 0, 0, "", std::nullopt, std::vector<float>{})},
        {R"({"type": "longrope", "long_factor": [1, 1.5, 2.25], "extra": {"a": [1, {"b": 2}]}, "x": [null]})",
         true, cfg(0, 0, 0, 0, "longrope", std::vector<float>{1, 1.5f, 2.25f})},
        {R"([3, 4, 1, 100, "llama3"])", true, cfg(3, 4, 1, 100, "llama3")},
        {R"([])", true, cfg(0, 0, 0, 0, "")},
    };
    for (const auto& c : cases) {
        auto r = RopeScalingConfig::deserialize(c.json);
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
        ASSERT_EQ(r->has_value(), c.present) << c.json;
        if (c.present) {
            // The first star takes the optional out of the result and the second takes the config
            // out of the optional, so both asserts above must have passed.
            EXPECT_EQ(**r, c.want) << c.json;
        }
        // The parsed-value form agrees.
        auto v = RopeScalingConfig::from_json(nlohmann::json::parse(c.json));
        ASSERT_TRUE(v.ok()) << c.json;
        EXPECT_EQ(*v, *r);
    }
}

TEST(RopeScalingConfig, RefusesBadSections) {
    // `type` and `rope_type` count as one field, so giving both is a duplicate even when the
    // values match. 8192.0 is refused for an integer field although it is whole, and the
    // eight-item array has one item more than the struct has members.
    struct Bad {
        const char* json;
        const char* starts;
    } cases[] = {
        {R"({"type": "longrope", "rope_type": "longrope"})", "duplicate field `rope_type`"},
        {R"({"factor": 1, "factor": 2})", "duplicate field `factor`"},
        {R"({"original_max_position_embeddings": 8192.0})",
         "invalid type: floating point `8192.0`, expected usize"},
        {R"({"original_max_position_embeddings": -1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"factor": "2"})", "invalid type: string \"2\", expected f32"},
        {R"({"rope_type": 3})", "invalid type: integer `3`, expected a string"},
        {R"({"long_factor": [1, "x"]})", "invalid type: string \"x\", expected f32"},
        {R"("llama3")", "invalid type: string \"llama3\", expected struct RopeScalingConfig"},
        {R"(true)", "invalid type: boolean `true`, expected struct RopeScalingConfig"},
        {R"([1,2,3,4,"a",null,null,8])", "invalid length 8"},
        {"", "EOF while parsing a value"},
        {R"({"factor": 1} x)", ""},
    };
    for (const auto& c : cases) {
        auto r = RopeScalingConfig::deserialize(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        const std::string msg = r.error().to_string();
        // rfind from position 0 can match only at index 0, which makes this a prefix test. An
        // empty prefix accepts any message, leaving just the position checks below.
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << msg;
        EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
        EXPECT_NE(msg.find(" column "), std::string::npos) << msg;
    }
}

TEST(RopeScalingConfig, ErrorPositionsPointIntoTheText) {
    auto r = RopeScalingConfig::deserialize("{\n  \"factor\": 1,\n  \"type\": true\n}");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("at line 3 column"), std::string::npos)
        << r.error().to_string();
    auto d = RopeScalingConfig::deserialize("{\"type\": \"a\",\n\"rope_type\": \"b\"}");
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().to_string().find("at line 2 column"), std::string::npos)
        << d.error().to_string();
}

TEST(RopeScalingConfig, CloneIsDeep) {
    RopeScalingConfig a = cfg(1, 2, 3, 4, "longrope", std::vector<float>{1, 2}, std::nullopt);
    RopeScalingConfig b = a.clone();
    // If the copy shared the list's storage, this third element would show up in b as well.
    a.long_factor->push_back(3);
    a.rope_type = "x";
    EXPECT_EQ(b.long_factor->size(), 2u);
    EXPECT_EQ(b.rope_type, "longrope");
}

}  // namespace
}  // namespace vemrix
