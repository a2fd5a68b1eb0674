// SearcherBuilder::build over the loopback hub: the embedder and the
// reranker are resolved by catalogue key, downloaded and loaded.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/indexer/indexer.h"
#include "api/searcher/searcher.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// The indexer and the searcher are built from the same embedder key and share one cache folder, so
// index and query vectors come from the same model.
TEST(SearcherHub, BuildsFromCatalogueKeysAndSearchesWithRerank) {
    testing::TinyHub hub;
    // Both models must be on offer before the builders run, because build() resolves and downloads
    // them.
    hub.serve_encoder(ModelType::MiniLML6V2, testing::encoder_data_dir("minilm"));
    hub.serve_encoder(ModelType::MiniLML6V2CrossEncoder,
                      testing::encoder_data_dir("minilm_cross_encoder"));
    testing::ScratchDir dir("searcher_hub");
    fs::create_directories(dir / "docs");
    // Four notes on unrelated subjects, one of them holding all three words of the query used
    // below.
    const char* notes[] = {"# Foxes\n\nThe quick brown fox jumps over the lazy dog.",
                           "# Rust\n\nThe borrow checker keeps references valid.",
                           "# Cooking\n\nBake the apple pie for forty minutes.",
                           "# Rivers\n\nThe river carries stones to the sea."};
    for (int i = 0; i < 4; ++i)
        testing::write_text(dir / "docs" / ("n" + std::to_string(i) + ".md"), notes[i]);

    ::testing::internal::CaptureStderr();
    IndexerBuilder ib("minilm-l6-v2");
    ib.cache_dir = hub.cache_root();
    ib.quiet = true;
    auto indexer = std::move(ib).build();
    // quiet is not set on this builder, so whatever it prints while loading lands in the capture
    // opened above and stays out of the test log.
    SearcherBuilder sb("minilm-l6-v2");
    sb.cache_dir = hub.cache_root();
    sb.reranker("minilm-l6-v2-cross-encoder");
    // Differs from the general default of 10, so the size checks below show that the builder's
    // value reaches the search.
    sb.default_top_k = 3;
    auto built = std::move(sb).build();
    ::testing::internal::GetCapturedStderr();
    // Both results are checked after the capture has ended. A fatal assertion in between would
    // leave the function with stderr still redirected.
    ASSERT_TRUE(indexer.ok()) << indexer.error().to_string();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const std::string idx = (dir / "index").string();
    ASSERT_TRUE(indexer->create(idx, {(dir / "docs").string()}, false).ok());

    const Searcher& s = *built;
    EXPECT_EQ(s.model_name(), "minilm-l6-v2");
    EXPECT_EQ(s.reranker_model_name(), "minilm-l6-v2-cross-encoder");
    EXPECT_EQ(s.default_top_k(), 3u);
    for (SearchMode mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        SearchOptions o;
        o.mode = mode;
        // The options set just the mode, so the count falls back to the searcher's default of 3
        // and reranking stays on.
        auto reranked = s.search_with_options(idx, "borrow checker references", o);
        ASSERT_TRUE(reranked.ok()) << reranked.error().to_string();
        ASSERT_FALSE(reranked->empty());
        EXPECT_LE(reranked->size(), 3u);
        // Rerank scores, best first.
        for (size_t i = 1; i < reranked->size(); ++i)
            EXPECT_GE((*reranked)[i - 1].score, (*reranked)[i].score);
        // The same options without reranking return the index's own scores.
        o.rerank = false;
        auto plain = s.search_with_options(idx, "borrow checker references", o);
        ASSERT_TRUE(plain.ok());
        ASSERT_FALSE(plain->empty());
        if (mode == SearchMode::Hybrid) {
            // Plain hybrid scores stay at or below 2/61, about 0.0328, with a little room for
            // rounding.
            for (const SearchHit& h : *plain) EXPECT_LE(h.score, 2.0f / 61.0f + 1e-6f);
        }
    }
}

// Only the embedder is served by this hub. The first case must still blame the embedder, although
// the cross-encoder is not on offer either. The second case needs the embedder to load before the
// reranker's failure can be the one reported.
TEST(SearcherHub, LoadFailuresNameTheModelThatFailed) {
    testing::TinyHub hub;
    hub.serve_encoder(ModelType::MiniLML6V2, testing::encoder_data_dir("minilm"));
    struct Case {
        const char* embedder;
        const char* reranker;
        SearcherErrorKind kind;
        const char* prefix;
    };
    const Case cases[] = {
        {"no-such-model", "minilm-l6-v2-cross-encoder", SearcherErrorKind::EmbedderLoad,
         "Failed to load embedder: "},
        {"minilm-l6-v2", "no-such-reranker", SearcherErrorKind::RerankerLoad,
         "Failed to load reranker: "},
    };
    for (const Case& c : cases) {
        SearcherBuilder sb(c.embedder);
        sb.cache_dir = hub.cache_root();
        sb.reranker(c.reranker);
        ::testing::internal::CaptureStderr();
        auto built = std::move(sb).build();
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(built.ok()) << c.embedder;
        // The kind and the prefix tell the two models apart, while the status code is LoadFailed
        // for both.
        EXPECT_EQ(built.error().kind(), c.kind);
        EXPECT_EQ(built.error().to_string().rfind(c.prefix, 0), 0u) << built.error().to_string();
        EXPECT_EQ(built.error().status_code(SearcherCall::New), StatusCode::LoadFailed);
    }
}

}  // namespace
}  // namespace vemrix
