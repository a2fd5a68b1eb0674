// Indexer and searcher over a real tiny encoder fetched from the loopback hub.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/embedder/embedder_embedding.h"
#include "api/embedder/embedder_builder.h"
#include "api/indexer/indexer.h"
#include "api/searcher/searcher.h"
#include "support/encoder_reference.h"
#include "support/fake_text_models.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// Takes one model key through the whole chain: download from the local hub, indexing of three
// notes, an append, then a search in the three modes with an embedder built from the same key and
// cache.
TEST(IndexerEndToEnd, CatalogueKeyIndexesAndSearches) {
    testing::TinyHub hub;
    hub.serve_encoder(ModelType::MiniLML6V2, testing::encoder_data_dir("minilm"));
    testing::ScratchDir dir("indexer_e2e");
    const char* notes[] = {"# Foxes\n\nThe quick brown fox jumps over the lazy dog.",
                           "# Rust\n\nThe borrow checker keeps references valid.",
                           "# Cooking\n\nBake the apple pie for forty minutes."};
    fs::create_directories(dir / "docs");
    for (int i = 0; i < 3; ++i)
        testing::write_text(dir / "docs" / ("n" + std::to_string(i) + ".md"), notes[i]);

    IndexerBuilder b("minilm-l6-v2");
    b.cache_dir = hub.cache_root();
    b.quiet = true;
    // Two chunks per batch against three notes leaves a last batch that is not full, which shapes
    // the stage sequence checked below.
    b.batch_size = 2;
    std::vector<uint32_t> stages;
    b.progress = [&](const IndexProgress& p) { stages.push_back(static_cast<uint32_t>(p.stage)); };
    ::testing::internal::CaptureStderr();
    auto built = std::move(b).build();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const Indexer& ix = *built;
    EXPECT_EQ(ix.model_name(), "minilm-l6-v2");
    const std::string idx = (dir / "index").string();
    auto stats = ix.create(idx, {(dir / "docs").string()}, false);
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ(stats->documents_indexed, 3u);
    EXPECT_EQ(stats->dimension, ix.dimension());
    // Stage 0 is discovery. The first two notes load (1, 1) and fill a batch (2), the third loads
    // (1) and the leftover chunk is embedded (2), then the run finalizes (4). Embedding therefore
    // starts before all the files are read.
    EXPECT_EQ(stages, (std::vector<uint32_t>{0, 1, 1, 2, 1, 2, 4}));
    // The file is already in the index; an append does not replace it but adds its chunk as a
    // further document.
    auto added = ix.add(idx, {(dir / "docs/n1.md").string()});
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, 1u);

    // Queries have to be embedded by the model that produced the stored vectors, so the key and
    // cache folder are the same as for the indexer.
    EmbedderBuilder eb("minilm-l6-v2");
    eb.cache_dir = fs::path(hub.cache_root());
    eb.quiet = true;
    auto embedder = std::move(eb).build();
    ASSERT_TRUE(embedder.ok());
    SearcherBuilder sb("minilm-l6-v2");
    // The embedder is real but the reranker is a fake, which makes the first hit predictable in
    // each mode.
    const Searcher s = std::move(sb).build_with(
        std::make_shared<EmbedderEmbedding>(std::move(embedder).value()),
        std::make_shared<testing::FakeReranker>());
    for (SearchMode mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        SearchOptions o;
        o.mode = mode;
        o.top_k = 2;
        // The indexed files all end in .md, so the filter is exercised without taking any of them
        // away.
        o.filter = MetadataFilter().add_pattern("**/*.md");
        auto hits = s.search_with_options(idx, "borrow checker references", o);
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        ASSERT_FALSE(hits->empty());
        EXPECT_LE(hits->size(), 2u);
        // The word-overlap reranker puts the Rust note first.
        EXPECT_NE(hits->front().text.find("borrow"), std::string::npos);
        // The same options are used again with a threshold that no hit reaches; the outcome is an
        // empty list and not an error.
        o.threshold = 100.0f;
        EXPECT_TRUE(s.search_with_options(idx, "borrow", o)->empty());
    }
}

// The key is rejected while the embedder is being built, and the indexer reports that under its
// own error kind. Searching for the text at position 0 with rfind is a prefix test.
TEST(IndexerEndToEnd, UnknownKeyIsAnEmbedderFailure) {
    testing::TinyHub hub;
    IndexerBuilder b("no-such-model");
    b.cache_dir = hub.cache_root();
    auto built = std::move(b).build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), IndexerErrorKind::EmbedderLoad);
    EXPECT_EQ(built.error().to_string().rfind("Failed to load embedder: ", 0), 0u);
}

}  // namespace
}  // namespace vemrix
