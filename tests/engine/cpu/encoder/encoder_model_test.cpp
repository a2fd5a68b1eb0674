/*
 * Runs the text-to-vector path of EncoderModel on a model of width 32 built in the test: a
 * tokenizer makes ids and masks, an embedding table turns ids into vectors, a small CPU encoder
 * processes them, and pooling leaves one vector per text. The model supplies these parts through
 * overrides, and the base class joins them. Besides the values, the tests check empty batches,
 * ragged or mismatched shapes, tokenizer failures and a model without an encoder.
 */
#include "engine/model_interfaces/encoder_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "engine/layer_weights/embedding_tables.h"
#include "engine/cpu/encoder/transformer_encoder.h"
#include "tiny_encoder.h"

namespace vemrix {
namespace {

using testing::ScratchDir;
using testing::TinyEncoder;

// Words -> ids 1 + (length mod 30); pads every batch to its longest text.
class WordTokenizer final : public EncoderTokenizer {
  public:
    bool pad = true;
    // Mutable because encode_batch is const. The count lets a test prove that an empty batch never
    // reaches the tokenizer.
    mutable int calls = 0;
    Result<std::vector<TokenEncoding>> encode_batch(
        const std::vector<std::string>& texts) const override {
        ++calls;
        std::vector<TokenEncoding> out;
        size_t longest = 0;
        for (const auto& t : texts) {
            // A reserved text that lets a test trigger a tokenizer failure.
            if (t == "!fail") return Error("bad text");
            TokenEncoding e;
            std::istringstream in(t);
            std::string w;
            // Each text starts with id 0, so even an empty one has a token. Words get ids from 1
            // to 30, which stay inside the 32-row embedding table.
            e.ids.push_back(0);
            while (in >> w) e.ids.push_back(uint32_t(1 + w.size() % 30));
            e.attention_mask.assign(e.ids.size(), 1);
            longest = std::max(longest, e.ids.size());
            out.push_back(std::move(e));
        }
        if (pad)
            for (auto& e : out) {
                // Padding uses id 0 as well, so only the mask tells it from the leading token.
                e.attention_mask.resize(longest, 0);
                e.ids.resize(longest, 0);
            }
        return out;
    }
};

class TinyModel final : public EncoderModel {
  public:
    TinyModel(bool with_encoder) : m_({}), dir_("encoder-model") {
        // The files must be on disk before ModelWeights opens the directory.
        m_.write(dir_.path());
        auto w = ModelWeights::open(dir_.path()).value();
        // Without an encoder cpu_encoder_if_any returns null, which drives the error path tested
        // at the end.
        if (with_encoder)
            enc_.emplace(CpuTransformerEncoder::create(w, m_.metadata(), m_.layout()).value());
        emb_.emplace(CpuEmbeddings::from_tables(
                         EmbeddingTable(std::make_shared<const ArrayF32>(
                             ArrayF32::from_vector({32, 32}, testing::random_floats(32 * 32, 11)))),
                         std::nullopt, std::nullopt)
                         .value());
    }
    WordTokenizer tok;
    const CpuEncoder* cpu_encoder_if_any() const override { return enc_ ? &*enc_ : nullptr; }
    Result<ArrayF32> embed_tokens_cpu(const Array<uint32_t>& ids,
                                      const Array<uint32_t>* token_type_ids) const override {
        return emb_->forward(ids, token_type_ids, 0, false);
    }
    const EncoderTokenizer* tokenizer() const override { return &tok; }
    size_t model_hidden_size() const override { return 32; }

  private:
    TinyEncoder m_;
    ScratchDir dir_;
    std::optional<CpuTransformerEncoder> enc_;
    std::optional<CpuEmbeddings> emb_;
};

TEST(EncoderModel, EncodeBatchPoolsNormalisesAndKeepsOrder) {
    TinyModel m(true);
    const std::vector<std::string> texts = {"a short one", "a much longer text than the first",
                                            "x"};
    auto rows = m.encode_batch(texts, {.normalize = true, .pooling = PoolingStrategy::Mean});
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 3u);
    for (const auto& r : *rows) {
        double s = 0;
        for (float v : r) s += double(v) * v;
        EXPECT_NEAR(s, 1.0, 1e-5);
    }
    // Padding does not change a text's vector: alone it gives the same one.
    auto alone = m.encode(texts[0], {.normalize = true, .pooling = PoolingStrategy::Mean});
    ASSERT_TRUE(alone.ok());
    // Alone, this text has 4 ids: the leading one and three words. In the batch it is padded to 8,
    // the length of the second text, so masked positions must not leak into the mean.
    for (size_t i = 0; i < 32; ++i) EXPECT_NEAR((*alone)[i], (*rows)[0][i], 1e-5);
    for (auto s : {PoolingStrategy::Max, PoolingStrategy::Cls, PoolingStrategy::LastToken})
        EXPECT_TRUE(m.encode_batch(texts, {.normalize = false, .pooling = s}).ok());
}

TEST(EncoderModel, EmptyInputUnpaddedBatchesAndFailures) {
    TinyModel m(true);
    auto empty = m.encode_batch_hidden({});
    ASSERT_TRUE(empty.ok());
    // The width is still 32 although there are no texts and no positions.
    EXPECT_EQ(empty->hidden.shape(), (Shape{0, 0, 32}));
    EXPECT_EQ(m.tok.calls, 0);
    EXPECT_TRUE(m.encode_batch({}, {}).value().empty());

    // Encodings of different lengths are an input error.
    m.tok.pad = false;
    // With padding off, the texts give 2 and 4 ids, which cannot form one rectangular array.
    auto ragged = m.encode_batch_hidden({"one", "one two three"});
    ASSERT_FALSE(ragged.ok());
    EXPECT_NE(ragged.error().to_string().find("ShapeError"), std::string::npos);
    m.tok.pad = true;

    auto bad = m.encode_batch_hidden({"!fail"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "Tokenizer failed: bad text");

    // Ids of 2 x 3 with a mask of 2 x 4 must be refused as an error.
    auto mism = m.get_hidden_states(Array<uint32_t>::zeros({2, 3}), Array<uint32_t>::zeros({2, 4}));
    EXPECT_FALSE(mism.ok());

    TinyModel none(false);
    EXPECT_EQ(none.encode("x", {}).error().to_string(),
              "No available CPU or GPU encoder implementation for this model.");
    EXPECT_EQ(none.embed_audio().error().to_string(),
              "Audio embedding not supported for this model");
}

}  // namespace
}  // namespace vemrix
