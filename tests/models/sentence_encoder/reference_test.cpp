// The sentence encoders against independent PyTorch forwards of the published
// architectures (tests/data/encoders/make_reference.py): BERT as
// all-MiniLM-L6-v2 stores it, nomic-bert and MPNet.
#include <gtest/gtest.h>

#include "models/sentence_encoder/sentence_encoder.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// The parameter is the checkpoint's name, which selects both the model directory and the reference
// JSON.
class SentenceReferenceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SentenceReferenceTest, HiddenStatesAndEveryPoolingMatchTheReference) {
    const std::string name = GetParam();
    const nlohmann::json ref = encoder_reference(name);
    // The CPU load passes no GPU context.
    auto model = SentenceEncoder::load(encoder_data_dir(name), Device::Cpu, nullptr, std::nullopt,
                                       std::nullopt);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    const auto texts = ref["texts"].get<std::vector<std::string>>();

    auto states = (*model)->encode_batch_hidden(texts);
    ASSERT_TRUE(states.ok()) << states.error().to_string();
    const size_t B = ref["batch"], S = ref["seq"], H = ref["hidden"];
    // Asserted rather than expected because the loop below indexes the flat values by B, S and H.
    ASSERT_EQ(states->hidden.shape(), (Shape{B, S, H}));
    const std::vector<float> mask = json_floats(ref["mask"]);
    // The mask must equal the reference's exactly, since it decides which rows are compared below.
    EXPECT_EQ(states->mask.to_vector(), mask);
    // Padded positions are not part of any output: compare the real tokens.
    const std::vector<float> want = json_floats(ref["hidden_states"]);
    const std::vector<float> got = states->hidden.to_vector();
    std::vector<float> got_real, want_real;
    // i counts positions across the whole batch, and the H values of position i start at i * H.
    // With S = 4 and H = 32, token 2 of text 1 is i = 6 and covers values 192 to 223. Filtering
    // both sides with the same mask keeps the rows paired.
    for (size_t i = 0; i < B * S; ++i)
        if (mask[i] != 0.0f)
            for (size_t h = 0; h < H; ++h) {
                got_real.push_back(got[i * H + h]);
                want_real.push_back(want[i * H + h]);
            }
    expect_close_rel(got_real, want_real, 1e-4, name + " hidden states");

    // The keys are the names used under "pooled" in the reference JSON, so they must match that
    // file.
    const std::pair<const char*, PoolingStrategy> poolings[] = {
        {"mean", PoolingStrategy::Mean},
        {"max", PoolingStrategy::Max},
        {"cls", PoolingStrategy::Cls},
        {"last_token", PoolingStrategy::LastToken}};
    for (auto [key, strategy] : poolings)
        for (bool normalize : {false, true}) {
            // Encodes the texts anew for each of the eight combinations of strategy and
            // normalisation.
            auto rows = (*model)->encode_batch(texts, EncodeOptions{normalize, strategy});
            ASSERT_TRUE(rows.ok()) << rows.error().to_string();
            // Rows are joined in text order to match the flat list stored in the reference.
            std::vector<float> flat;
            for (const auto& r : *rows) flat.insert(flat.end(), r.begin(), r.end());
            // For the cls strategy this gives "cls" without normalisation and "cls_normalized"
            // with it.
            const std::string k = std::string(key) + (normalize ? "_normalized" : "");
            expect_close_rel(flat, json_floats(ref["pooled"][k]), 2e-5, name + " " + k);
        }
}

INSTANTIATE_TEST_SUITE_P(PublishedLayouts, SentenceReferenceTest,
                         ::testing::Values("minilm", "nomic", "mpnet"));

// A text padded inside a batch gives the vector it gets alone.
TEST(SentenceEncoderBatching, PaddedTextMatchesItsUnpaddedVector) {
    for (const char* name : {"minilm", "mpnet", "nomic"}) {
        auto model = SentenceEncoder::load(encoder_data_dir(name), Device::Cpu, nullptr,
                                           std::nullopt, std::nullopt)
                         .value();
        const auto texts = encoder_reference(name)["texts"].get<std::vector<std::string>>();
        // Each strategy could let padding in differently: a mean by counting it, a maximum by
        // picking from it, and the last token by taking a padded position.
        for (PoolingStrategy p : {PoolingStrategy::Mean, PoolingStrategy::Max, PoolingStrategy::Cls,
                                  PoolingStrategy::LastToken}) {
            const EncodeOptions opt{true, p};
            // Both sides come from the same model, so the tolerance of 2e-6 is a tenth of the one
            // used against the PyTorch values.
            auto batch = model->encode_batch(texts, opt).value();
            for (size_t i = 0; i < texts.size(); ++i)
                expect_close_rel(model->encode(texts[i], opt).value(), batch[i], 2e-6,
                                 std::string(name) + " text " + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace vemrix
