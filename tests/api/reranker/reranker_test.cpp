// The reranker end to end: a catalogue key against the loopback hub, scores
// like the reference, ranking, limits and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/reranker/reranker_builder.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;

// The whole road in one test: the default builder picks the model, fetches it from the local hub
// and loads it, and the scores are then compared with stored reference values.
TEST(RerankerEndToEnd, KeyDownloadsLoadsScoresAndRanks) {
    testing::TinyHub hub;
    hub.serve_encoder(ModelType::MiniLML6V2CrossEncoder, encoder_data_dir("minilm_cross_encoder"));
    RerankerBuilder b;
    // The hub's own cache folder keeps the downloaded files out of the user's real cache.
    b.cache_dir = hub.cache_root();
    b.quiet = true;
    // build() is called on an rvalue, so the builder is spent afterwards.
    auto r = std::move(b).build();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->model_name(), "minilm-l6-v2-cross-encoder");
    const auto ref = encoder_reference("minilm_cross_encoder");
    const auto scores = ref["scores"].get<std::vector<float>>();
    for (size_t i = 0; i < scores.size(); ++i) {
        auto s =
            r->score(ref["pairs"][i][0].get<std::string>(), ref["pairs"][i][1].get<std::string>());
        ASSERT_TRUE(s.ok());
        // A small tolerance allows for floating-point differences from the reference.
        EXPECT_NEAR(*s, scores[i], 1e-4f);
    }
    const std::string q = "w10 w11";
    // Entries 0 and 2 are the same text and so should score the same, which makes the order of
    // ties visible in the ranking.
    const std::vector<std::string> docs = {"w20 w21 w22 w23", "w31 w32", "w20 w21 w22 w23", "w50"};
    auto ranked = r->rerank(q, docs);
    ASSERT_TRUE(ranked.ok());
    ASSERT_EQ(ranked->size(), 4u);
    for (size_t i = 1; i < ranked->size(); ++i)
        EXPECT_GE((*ranked)[i - 1].score, (*ranked)[i].score);
    // The same text twice: two entries, input order kept.
    std::vector<size_t> twins;
    for (const auto& x : *ranked) {
        EXPECT_EQ(x.document, docs[x.index]);
        // Collected in ranked order, so the expected {0, 2} fails if the tie is turned round,
        // wherever the pair lands.
        if (x.index == 0 || x.index == 2) twins.push_back(x.index);
    }
    EXPECT_EQ(twins, (std::vector<size_t>{0, 2}));
    auto top = r->rerank_top_k(q, docs, 2);
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(top->size(), 2u);
    // Zero is a valid count that gives an empty list, ten is more than the four documents and
    // returns them all, and an empty document list is not an error.
    EXPECT_TRUE(r->rerank_top_k(q, docs, 0)->empty());
    EXPECT_EQ(r->rerank_top_k(q, docs, 10)->size(), 4u);
    EXPECT_TRUE(r->rerank(q, {})->empty());
}

TEST(RerankerEndToEnd, DirectoryRoadAndFailures) {
    RerankerBuilder dir;
    // A local directory is used instead of a key, so no hub is needed.
    dir.model_path = encoder_data_dir("minilm_cross_encoder");
    ::testing::internal::CaptureStderr();
    auto r = std::move(dir).build();
    // quiet is left unset here, so one progress line is expected on stderr and nothing else.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "Loading reranker from " + encoder_data_dir("minilm_cross_encoder").string() + "...\n");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // With no catalogue entry behind it, the model is named after its directory and has no model
    // type.
    EXPECT_EQ(r->model_name(), "minilm_cross_encoder");
    EXPECT_FALSE(r->model_type().has_value());

    // The key is in the catalogue but its architecture is unsuitable, a verdict that needs no
    // model files.
    RerankerBuilder gpt("gpt2");
    auto refused = std::move(gpt).build();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Model 'gpt2' cannot be used for reranking: Architecture 'GPT' is not suitable for "
              "cross-encoding. Reranking requires BERT-style encoder models.");
    RerankerBuilder missing;
    missing.model_path = "/nonexistent/vemrix-model";
    auto gone = std::move(missing).build();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().to_string(), "Model path not found: /nonexistent/vemrix-model");
    // A missing path has its own message and maps to status 4 for the New call.
    EXPECT_EQ(to_int(gone.error().status_code(RerankerCall::New)), 4);
}

}  // namespace
}  // namespace vemrix
