// The sentence encoder's own answers: pooling names, audio refusals, empty
// input, and the error wrappers.
#include "models/sentence_encoder/sentence_encoder.h"

#include <gtest/gtest.h>

#include "engine/model_interfaces/error_wrappers.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

TEST(ParsePoolingStrategy, NamesAndTheirMessage) {
    // An absent name selects the mean, and three spellings lead to LastToken.
    const std::pair<std::optional<std::string_view>, PoolingStrategy> ok[] = {
        {std::nullopt, PoolingStrategy::Mean},
        {"mean", PoolingStrategy::Mean},
        {"max", PoolingStrategy::Max},
        {"cls", PoolingStrategy::Cls},
        {"last", PoolingStrategy::LastToken},
        {"lastToken", PoolingStrategy::LastToken},
        {"last_token", PoolingStrategy::LastToken}};
    for (const auto& [name, want] : ok) EXPECT_EQ(parse_pooling_strategy(name).value(), want);
    // Matching is exact: "Mean" and "CLS" fail on case, and " mean" fails because leading space is
    // not trimmed. The message quotes the input unchanged and lists only the lastToken spelling,
    // although "last" and "last_token" are accepted too.
    for (const char* bad : {"Mean", "CLS", "lasttoken", "", " mean"})
        EXPECT_EQ(parse_pooling_strategy(bad).error().to_string(),
                  std::string("Unknown pooling strategy '") + bad +
                      "'. Supported: mean, cls, max, lastToken");
}

TEST(SentenceEncoderModel, AudioRefusedEmptyInputShortCutsAndWrappersPrefix) {
    auto model = SentenceEncoder::load(testing::encoder_data_dir("minilm"), Device::Cpu, nullptr,
                                       std::nullopt, std::nullopt)
                     .value();
    EXPECT_EQ(model->embed_audio().error().to_string(),
              "Audio embedding not supported for this model");
    EXPECT_EQ(model->embed_audio_batch().error().to_string(),
              "Audio embedding not supported for this model");
    // An empty batch is a success with no rows, not an error.
    EXPECT_TRUE(model->encode_batch({}, EncodeOptions{}).value().empty());
    auto empty = model->encode_batch_hidden({}).value();
    // The hidden width stays 32 even with no texts and no positions, so callers can still read the
    // vector size from the shape.
    EXPECT_EQ(empty.hidden.shape(), (Shape{0, 0, 32}));
    EXPECT_EQ(empty.mask.shape(), (Shape{0, 0}));
    EXPECT_EQ(model->model_hidden_size(), 32u);
    // Every normalised vector has unit length.
    const auto vectors =
        model->encode_batch({"w10 w11", "w12"}, EncodeOptions{true, PoolingStrategy::Max}).value();
    for (const auto& v : vectors) {
        // Sums the squares in double to keep rounding well under the 1e-5 tolerance; a squared
        // length of 1 means a length of 1.
        double s = 0.0;
        for (float x : v) s += static_cast<double>(x) * x;
        EXPECT_NEAR(s, 1.0, 1e-5);
    }
    // Token ids past the vocabulary are not a crash.
    const auto ids = Array<uint32_t>::from_vector({1, 3}, {2, 999, 3});
    // All three positions are marked real, so id 999 takes part as a token and is not hidden as
    // padding.
    const auto mask = Array<uint32_t>::from_vector({1, 3}, {1, 1, 1});
    EXPECT_TRUE(model->get_hidden_states(ids, mask).ok());
    EXPECT_EQ(wrap_tokenization_error(Error("x")).to_string(), "Tokenization failed: x");
    EXPECT_EQ(wrap_decoding_error(Error("y")).to_string(), "Decoding failed: y");
}

TEST(SentenceEncoderModel, EmptySequencesAreNotPooled) {
    // Two texts with zero positions each: the batch is not empty, but there is no token to pool.
    // This differs from the empty batch above, which succeeds.
    HiddenStates empty_seq{ArrayF32::zeros({2, 0, 4}), ArrayF32::zeros({2, 0})};
    for (PoolingStrategy p : {PoolingStrategy::Mean, PoolingStrategy::Max, PoolingStrategy::Cls,
                              PoolingStrategy::LastToken}) {
        // Normalisation is off, so the error has to come from the pooling step, and its text is
        // the same for all four strategies.
        auto r = EncoderModel::pool_and_normalize(empty_seq, EncodeOptions{false, p});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "cannot pool hidden states of a sequence of length 0");
    }
    // The hidden states have three positions per text and the mask has two, so they cannot be
    // paired; only the refusal is checked, not its wording.
    HiddenStates mismatched{ArrayF32::zeros({2, 3, 4}), ArrayF32::zeros({2, 2})};
    EXPECT_FALSE(EncoderModel::pool_and_normalize(mismatched, EncodeOptions{}).ok());
}

}  // namespace
}  // namespace vemrix
