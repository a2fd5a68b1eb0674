/*
 * Checks how a model's generation_config.json becomes generation settings. The text is parsed
 * strictly into a set of defaults, which are then turned into a generation config with the model's
 * context length. Loading from disk adds a softer rule: a missing file is silent, a bad one logs a
 * warning, and both give no defaults, so the caller carries on.
 */
#include "engine/config/generation_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base/log.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

TEST(HFGenerationDefaults, ReadsTheEightKeys) {
    auto empty = HFGenerationDefaults::from_json("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, HFGenerationDefaults{});
    EXPECT_FALSE(empty->do_sample);
    EXPECT_EQ(empty->temperature, 1.0f);

    // Unknown keys are ignored and names are case-sensitive, so "Temperature": 3 leaves 0.7 in
    // place. A null max_length counts as not given.
    auto r = HFGenerationDefaults::from_json(R"({"bos_token_id": 151643, "do_sample": true,
        "eos_token_id": [151645, 151643], "pad_token_id": 151643, "repetition_penalty": 1.1,
        "temperature": 0.7, "top_k": 20, "top_p": 0.8, "transformers_version": "4.37.0",
        "Temperature": 3, "max_new_tokens": 512, "max_length": null})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->do_sample);
    EXPECT_EQ(r->temperature, 0.7f);
    EXPECT_EQ(r->top_k, std::optional<uint64_t>(20));
    EXPECT_EQ(r->top_p, std::optional<float>(0.8f));
    EXPECT_EQ(r->repetition_penalty, std::optional<float>(1.1f));
    EXPECT_EQ(r->max_new_tokens, std::optional<uint64_t>(512));
    EXPECT_FALSE(r->max_length.has_value());

    // The file gives no max_length, so the 32768 passed in is used.
    const GenerationConfig g = r->to_generation_config(32768);
    ASSERT_TRUE(std::holds_alternative<Sample>(g.strategy));
    const Sample& s = std::get<Sample>(g.strategy);
    EXPECT_EQ(s.top_k, std::optional<size_t>(20));
    EXPECT_EQ(s.top_p, std::optional<float>(0.8f));
    EXPECT_FALSE(s.min_p.has_value());
    EXPECT_EQ(s.temperature, 0.7f);
    EXPECT_EQ(g.max_new_tokens, std::optional<size_t>(512));
    EXPECT_EQ(g.max_length, 32768u);
    EXPECT_EQ(g.repetition_penalty, 1.1f);
    EXPECT_EQ(g.no_repeat_ngram_size, 0u);
    EXPECT_TRUE(g.add_bos);

    // Without do_sample the strategy is greedy, and an unset repetition penalty becomes the
    // neutral 1.0.
    const GenerationConfig greedy = HFGenerationDefaults{}.to_generation_config(512);
    EXPECT_TRUE(std::holds_alternative<Greedy>(greedy.strategy));
    EXPECT_EQ(greedy.max_length, 512u);
    EXPECT_EQ(greedy.repetition_penalty, 1.0f);

    // An array is read by position, do_sample first and temperature second; fields past its end
    // keep their defaults.
    auto arr = HFGenerationDefaults::from_json("[true, 0.5]");
    ASSERT_TRUE(arr.ok());
    EXPECT_TRUE(arr->do_sample);
    EXPECT_EQ(arr->temperature, 0.5f);
}

TEST(HFGenerationDefaults, MalformedTextsAreRefused) {
    // Temperature is not optional, so null is refused, while top_p accepts it below. An integer
    // field takes neither 50.0 nor -1. Repeated keys, text after the object and a ninth array
    // element are errors too.
    const char* cases[] = {
        R"({"temperature": null})",
        R"({"top_k": 50.0})",
        R"({"max_new_tokens": -1})",
        R"({"top_k": 1, "top_k": 1})",
        R"({"do_sample": "yes"})",
        R"({} {})",
        R"("text")",
        "",
        R"([true, 1, null, null, null, null, null, null, 9])",
    };
    for (const char* text : cases) EXPECT_FALSE(HFGenerationDefaults::from_json(text).ok()) << text;
    EXPECT_EQ(HFGenerationDefaults::from_json("3").error().to_string(),
              "invalid type: integer `3`, expected struct HFGenerationDefaults at line 1 column 1");
    EXPECT_TRUE(HFGenerationDefaults::from_json(R"({"top_p": null})").ok());
}

TEST(HFGenerationDefaults, LoadLooksBesideTheModelAndWarnsOnBadFiles) {
    tw::ScratchDir dir("generation_defaults");
    // The record counts below add up over the whole test, from 0 to 3, so the order of the steps
    // matters.
    log::ScopedCapture cap(log::Level::Warn);
    // No file: none, silently.
    EXPECT_FALSE(HFGenerationDefaults::load(dir.path()).has_value());
    EXPECT_FALSE(HFGenerationDefaults::load(dir / "missing" / "model").has_value());
    EXPECT_EQ(cap.sink().records().size(), 0u);

    tw::write_text(dir / "generation_config.json", R"({"do_sample": true, "top_k": 40})");
    // This file only has to exist: given a file, load() looks in the directory that holds it.
    tw::write_text(dir / "model.gguf", "not read here");
    auto from_dir = HFGenerationDefaults::load(dir.path());
    ASSERT_TRUE(from_dir.has_value());
    EXPECT_EQ(from_dir->top_k, std::optional<uint64_t>(40));
    auto from_file = HFGenerationDefaults::load(dir / "model.gguf");  // the file's directory
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(*from_file, *from_dir);

    // A malformed file: a warning naming it and the problem, then the built-in defaults.
    tw::write_text(dir / "generation_config.json", "{\"temperature\": null}");
    EXPECT_FALSE(HFGenerationDefaults::load(dir.path()).has_value());
    ASSERT_EQ(cap.sink().records().size(), 1u);
    const log::Record rec = cap.sink().records().front();
    EXPECT_EQ(rec.level, log::Level::Warn);
    EXPECT_NE(rec.message.find("generation_config.json"), std::string::npos) << rec.message;
    // Column 20 is the last letter of null, where the parser has read the whole value.
    EXPECT_NE(rec.message.find("invalid type: null, expected f32 at line 1 column 20"),
              std::string::npos)
        << rec.message;

    // The byte 0xff is not valid UTF-8, and the file is refused although the key "x" would be
    // ignored.
    tw::write_text(dir / "generation_config.json", "{\"x\": \"\xff\"}");
    EXPECT_FALSE(HFGenerationDefaults::load(dir.path()).has_value());
    EXPECT_EQ(cap.sink().records().size(), 2u);
    std::filesystem::remove(dir / "generation_config.json");
    // A directory of that name exists but cannot be read as a file, so it warns, unlike a missing
    // file. The old file has to be removed first to free the name.
    std::filesystem::create_directory(dir / "generation_config.json");
    EXPECT_FALSE(HFGenerationDefaults::load(dir.path()).has_value());
    EXPECT_EQ(cap.sink().records().size(), 3u);
}

}  // namespace
}  // namespace vemrix
