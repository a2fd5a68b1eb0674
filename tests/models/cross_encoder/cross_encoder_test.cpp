// The ms-marco MiniLM cross-encoder layout against its PyTorch reference
// (pairs with token types 0 and 1), and reranking order.
#include "models/cross_encoder/cross_encoder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "engine/base/score_order.h"
#include "models/encoder_configs/minilm_cross_encoder_config.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "support/encoder_reference.h"
#include "support/sanitizer.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

std::unique_ptr<CrossEncoder> load_cross_fixture() {
    auto m = CrossEncoder::load(encoder_data_dir("minilm_cross_encoder"), Device::Cpu, nullptr,
                                std::nullopt, std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return std::move(m).value();
}

std::vector<std::pair<std::string, std::string>> cross_fixture_pairs(const nlohmann::json& ref) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : ref["pairs"]) pairs.emplace_back(p[0], p[1]);
    return pairs;
}

TEST(CrossEncoderReference, ScoresAndHiddenStatesMatchTheReference) {
    const nlohmann::json ref = encoder_reference("minilm_cross_encoder");
    auto model = load_cross_fixture();
    ASSERT_NE(model->config()->as<MiniLMCrossEncoderConfig>(), nullptr);
    const auto pairs = cross_fixture_pairs(ref);

    // The tokenizer gives the second segment type 1, and the types reach the model.
    auto enc = model->text_tokenizer().encode_pair_batch(pairs).value();
    const TokenBatch batch = token_batch_arrays(enc);
    std::vector<float> ids, types;
    for (uint32_t v : batch.ids.to_vector()) ids.push_back(static_cast<float>(v));
    for (uint32_t v : batch.type_ids.to_vector()) types.push_back(static_cast<float>(v));
    EXPECT_EQ(ids, json_floats(ref["ids"]));
    EXPECT_EQ(types, json_floats(ref["type_ids"]));
    EXPECT_EQ(batch.mask.to_vector(), json_floats(ref["mask"]));

    auto hidden = model->forward_cpu(batch.ids, batch.mask, batch.type_ids).value();
    const std::vector<float> mask = json_floats(ref["mask"]);
    const size_t H = ref["hidden"];
    std::vector<float> got, want;
    const auto all = hidden.to_vector();
    const auto ref_h = json_floats(ref["hidden_states"]);
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0.0f)
            for (size_t h = 0; h < H; ++h) {
                got.push_back(all[i * H + h]);
                want.push_back(ref_h[i * H + h]);
            }
    expect_close_rel(got, want, 1e-4, "cross-encoder hidden states");

    auto scores = model->score_pairs(pairs);
    ASSERT_TRUE(scores.ok()) << scores.error().to_string();
    expect_close_rel(*scores, json_floats(ref["scores"]), 1e-4, "cross-encoder scores");

    // One pair alone scores as inside the padded batch.
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_NEAR(model->score_pair(pairs[i].first, pairs[i].second).value(), (*scores)[i], 1e-5);
}

TEST(CrossEncoderReference, RerankOrdersByScoreStablyAndEmptyInputsShortCut) {
    auto model = load_cross_fixture();
    const std::vector<std::string> docs = {"w20 w21 w22 w23", "w31 w32", "w50", "w20 w21 w22 w23"};
    auto ranked = model->rerank("w10 w11", docs).value();
    ASSERT_EQ(ranked.size(), docs.size());
    std::vector<float> scores;
    for (const auto& d : docs) scores.push_back(model->score_pair("w10 w11", d).value());
    for (size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].second, ranked[i].second);
    for (const auto& [index, score] : ranked) EXPECT_NEAR(score, scores[index], 1e-5);
    // Documents 0 and 3 are equal: their input order stays.
    size_t pos0 = 0, pos3 = 0;
    for (size_t i = 0; i < ranked.size(); ++i) {
        if (ranked[i].first == 0) pos0 = i;
        if (ranked[i].first == 3) pos3 = i;
    }
    EXPECT_LT(pos0, pos3);
    EXPECT_TRUE(model->rerank("q", {}).value().empty());
    EXPECT_TRUE(model->score_pairs({}).value().empty());
}

// A head with several outputs scores by its first: the RoBERTa classifier
// read as a cross-encoder (a BERT configuration of type "roberta", weights
// found under "roberta.") scores each pair with logit 0 of the classifier.
TEST(CrossEncoderReference, SeveralLabelsScoreByTheFirstLogit) {
    const auto dir = encoder_data_dir("roberta_classifier");
    auto cross = CrossEncoder::load(dir, Device::Cpu, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(cross.ok()) << cross.error().to_string();
    EXPECT_EQ((*cross)->pipeline().num_labels, 3u);
    EXPECT_EQ((*cross)->pipeline().embeddings.config().position_offset, 2u);
    auto classifier = SequenceClassifier::load(dir, Device::Cpu, nullptr, std::nullopt).value();
    // RoBERTa pairs carry type 0 throughout, so a pair scores as its joined text.
    const float score = (*cross)->score_pair("w10 w11", "w12").value();
    const float logit = classifier->forward({"w10 w11 </s> </s> w12"}).value()[0][0];
    EXPECT_NEAR(score, logit, 1e-5);
}

// Resident memory high-water mark (Linux): reset to the current size, then
// read in bytes; 0 when the kernel offers neither. Under AddressSanitizer
// freed blocks stay resident in its quarantine, so there are no figures.
constexpr bool kCrossRssMeaningful = vemrix::testing::kResidentMemoryMeaningful;

bool cross_reset_peak_rss() {
    if (!kCrossRssMeaningful) return false;
    malloc_trim(0);
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

size_t cross_peak_rss() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Words of the fixture's vocabulary, `bytes` long.
std::string cross_long_text(size_t bytes, unsigned seed) {
    std::string s;
    for (unsigned i = 0; s.size() < bytes; ++i) {
        if (!s.empty()) s.push_back(' ');
        s += "w" + std::to_string(10 + (i * 7 + seed * 13 + i / 5) % 54);
    }
    return s;
}

// Scores of pairs longer than the model's window are the scores of their
// first window, as the full encoding (all overflowing windows combined)
// gives it.
TEST(CrossEncoderReference, LongPairsScoreTheirFirstWindowAsTheFullEncodingDoes) {
    auto model = load_cross_fixture();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {cross_long_text(3000, 1), cross_long_text(5000, 2)},  // both longer than the window
        {cross_long_text(5000, 3), cross_long_text(3000, 4)},
        {"w10 w11", cross_long_text(4000, 5)},
        {cross_long_text(4000, 6), "w12"},
        {"w10 w11", "w20 w21 w22"}};
    auto full = model->text_tokenizer().encode_pair_batch(pairs);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    const TokenBatch batch = token_batch_arrays(*full);
    auto hidden = model->forward_cpu(batch.ids, batch.mask, batch.type_ids).value();
    auto logits = model->pipeline().head->forward(hidden, &batch.mask).value();
    auto scores = model->score_pairs(pairs);
    ASSERT_TRUE(scores.ok()) << scores.error().to_string();
    ASSERT_EQ(scores->size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ((*scores)[i], logits(i, 0)) << "pair " << i;
}

// Memory of scoring follows the model's window, not the texts: a pair of
// 2 MB texts (about 400 000 words each) scores with a peak of a few times
// the texts' size; combining their overflowing windows pairwise took
// gigabytes already for 100 KB texts.
TEST(CrossEncoderReference, LongPairsScoreInMemoryOfTheirOwnSize) {
    auto model = load_cross_fixture();
    const std::string query = cross_long_text(2'000'000, 7);
    const std::string doc = cross_long_text(2'100'000, 8);
    const std::string query_head = query.substr(0, 400);
    const std::string doc_head = doc.substr(0, 400);
    const float head_score = model->score_pair(query_head, doc_head + " w10").value();
    if (!cross_reset_peak_rss() || cross_peak_rss() == 0)
        GTEST_SKIP() << "no resident memory figures here";
    const size_t before = cross_peak_rss();
    auto score = model->score_pair(query, doc);
    const size_t peak = cross_peak_rss();
    ASSERT_TRUE(score.ok()) << score.error().to_string();
    const size_t text_bytes = query.size() + doc.size();
    std::printf("[memory] scoring a pair of %zu bytes: peak grew by %zu bytes\n", text_bytes,
                peak - before);
    // A small multiple of the texts (resident pages also move with the
    // allocator's and the encoder's working buffers).
    EXPECT_LE(peak - before, 3 * text_bytes) << "peak grew by " << (peak - before) << " bytes";
    // Both texts are longer than the window and the document is the longer:
    // the window holds the same tokens as for their heads.
    EXPECT_EQ(*score, head_score);
}

TEST(ScoreOrder, DescendingStableWithNaNLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> s = {0.5f, nan, 2.0f, 0.5f, nan, -1.0f, 2.0f};
    EXPECT_EQ(descending_score_order(s), (std::vector<size_t>{2, 6, 0, 3, 5, 1, 4}));
    EXPECT_TRUE(descending_score_order({}).empty());
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// Encodings of unequal lengths fill zero-padded rows; nothing is read or
// written past a row, also when an encoding's mask or types are short.
TEST(TokenBatchArrays, RowsOfUnequalLengthsAreZeroPadded) {
    const std::vector<TokenEncoding> enc = {
        {{5, 6, 7}, {1, 1, 1}, {0, 0, 1}}, {{8}, {1}, {}}, {{9, 9}, {1}, {1, 1, 1, 1}}};
    const TokenBatch b = token_batch_arrays(enc);
    ASSERT_EQ(b.ids.shape(), (Shape{3, 3}));
    EXPECT_EQ(b.ids.to_vector(), (std::vector<uint32_t>{5, 6, 7, 8, 0, 0, 9, 9, 0}));
    EXPECT_EQ(b.mask.to_vector(), (std::vector<float>{1, 1, 1, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(b.type_ids.to_vector(), (std::vector<uint32_t>{0, 0, 1, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(token_batch_arrays({}).ids.size(), 0u);
}

}  // namespace
}  // namespace vemrix
