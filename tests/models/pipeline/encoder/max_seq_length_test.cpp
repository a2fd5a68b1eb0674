// The maximum sequence length: request, sentence_bert_config.json, the
// model's own value, the position capacity, and the log lines.
#include "models/pipeline/encoder/max_seq_length.h"

#include <gtest/gtest.h>

#include "engine/base/log.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

// A nonzero request beats the file's value, so 300 wins over 128, and one above the capacity is an
// error rather than a clamp. A request of 0 resolves like no request. Without a request the file
// comes before the model's own value, and a file value above the capacity is clamped, as when 8192
// becomes 512. A capacity of 0 sets no bound, so 1024 and 900 pass unchanged.
TEST(ResolveMaxSeqLength, OutcomesAndLogLines) {
    struct Row {
        std::optional<size_t> request, file;
        size_t config, capacity;
        std::optional<size_t> want;  // none: the error
        // One debug record is due when the file's value is used and differs from the model's: 256
        // against 512 logs, 512 against 512 does not.
        size_t debug_logs, warn_logs;
    };
    const Row rows[] = {
        {300, 128, 512, 512, 300, 0, 0},
        {512, std::nullopt, 512, 512, 512, 0, 0},
        {600, std::nullopt, 512, 512, std::nullopt, 0, 0},
        {0, std::nullopt, 512, 512, 512, 0, 0},
        {std::nullopt, std::nullopt, 512, 512, 512, 0, 0},
        {std::nullopt, 512, 512, 512, 512, 0, 0},
        {std::nullopt, 256, 512, 512, 256, 1, 0},
        {std::nullopt, 8192, 512, 512, 512, 1, 1},
        {std::nullopt, 1024, 512, 0, 1024, 1, 0},
        {900, std::nullopt, 512, 0, 900, 0, 0},
    };
    for (const Row& r : rows) {
        // Created anew before each call, so the counts below cover this row alone.
        log::ScopedCapture capture;
        auto got = resolve_max_seq_length(r.request, r.file, r.config, r.capacity);
        // The expected text has 600 and 512 written out, so it fits the one failing row; another
        // error row would need its own message.
        if (!r.want) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().to_string(),
                      "max_sequence_length 600 exceeds what this model can represent (512). "
                      "Tokens past 512 would receive no position embedding and the resulting "
                      "vector would be wrong without any error. Use 512 or less.");
            continue;
        }
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, *r.want);
        size_t debug = 0, warn = 0;
        for (const auto& rec : capture.sink().records()) {
            EXPECT_EQ(rec.target, "vemrix_transformers::pipeline::encoder::loader");
            if (rec.level == log::Level::Debug) {
                ++debug;
                // The file's value is reported as read, before clamping: the 8192 row expects 8192
                // here, not 512.
                EXPECT_EQ(rec.message, fmt::format("using max_seq_length {} from "
                                                   "sentence_bert_config.json rather than {} "
                                                   "from the model config",
                                                   *r.file, r.config));
            }
            if (rec.level == log::Level::Warn) {
                ++warn;
                EXPECT_EQ(rec.message,
                          "config declares a sequence length of 8192 but the model can only "
                          "represent 512; clamping. Inputs longer than 512 are truncated.");
            }
        }
        EXPECT_EQ(debug, r.debug_logs);
        EXPECT_EQ(warn, r.warn_logs);
    }
}

TEST(ResolveMaxSeqLength, PositionCapacityLeavesOutTheOffset) {
    EXPECT_EQ(encoder_position_capacity(514, 2).value(), 512u);
    EXPECT_EQ(encoder_position_capacity(512, 0).value(), 512u);
    // An empty table gives 0 instead of wrapping below zero, and the resolver takes 0 as no bound.
    EXPECT_EQ(encoder_position_capacity(0, 2).value(), 0u);
    // Here the offset uses up the whole table. That has to be an error, since a result of 0 would
    // lift the bound.
    EXPECT_FALSE(encoder_position_capacity(2, 2).ok());
}

TEST(SentenceBertConfigFile, OnlyAPositiveMaxSeqLengthCounts) {
    // A bare one-element array is read like the object form. Anything malformed discards the whole
    // file, even when a usable 256 stands beside trailing text, a repeated key or an invalid UTF-8
    // byte in another field.
    const std::pair<const char*, std::optional<size_t>> cases[] = {
        {R"({"max_seq_length": 256, "do_lower_case": false})", 256},
        {R"(  [128]  )", 128},
        {R"({"max_seq_length": null})", std::nullopt},
        {R"({"max_seq_length": 0})", std::nullopt},
        {R"({})", std::nullopt},
        {"", std::nullopt},
        {R"({"max_seq_length": "256"})", std::nullopt},
        {R"({"max_seq_length": 256.5})", std::nullopt},
        {R"({"max_seq_length": -1})", std::nullopt},
        {R"({"max_seq_length": 1, "max_seq_length": 2})", std::nullopt},
        {R"([])", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"({"max_seq_length": 256} trailing)", std::nullopt},
        {"{\"max_seq_length\": 256, \"x\": \"\xff\"}", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        testing::ScratchDir dir("sbert");
        testing::write_text(dir / "sentence_bert_config.json", text);
        EXPECT_EQ(load_encoder_pipeline_config(dir.path()), want) << text;
    }
    testing::ScratchDir none("sbert");
    EXPECT_EQ(load_encoder_pipeline_config(none.path()), std::nullopt);
    // A directory under the file's name counts as no value, just like a missing file.
    std::filesystem::create_directory(none / "sentence_bert_config.json");
    EXPECT_EQ(load_encoder_pipeline_config(none.path()), std::nullopt);
}

}  // namespace
}  // namespace vemrix
