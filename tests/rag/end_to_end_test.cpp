// A folder of markdown and text files goes through the loader, a deterministic
// stand-in embedder and the writer; every search mode finds the expected document.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "rag/document_loader.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag_test_util.h"
#include "search/bm25.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::spit;
using testing_util::TempDir;

// Hashes each keyword term into one of `dim` buckets and L2-normalises: texts
// that share words get similar vectors.
std::vector<float> stand_in_embed(std::string_view text, size_t dim) {
    std::vector<float> v(dim, 0.0f);
    for (const auto& t : bm25_tokenize(text)) {
        // 32-bit FNV-1a with wrapping unsigned arithmetic puts a term in the same bucket on every
        // run and platform, which std::hash does not promise. Reading bytes as unsigned char keeps
        // values above 127 from being sign-extended.
        uint32_t h = 2166136261u;
        for (unsigned char c : t) h = (h ^ c) * 16777619u;
        // Repeated terms add up, and different terms that share a bucket are merged, so similarity
        // is only approximate.
        v[h % dim] += 1.0f;
    }
    float n = 0.0f;
    for (float x : v) n += x * x;
    n = std::sqrt(n);
    // A text without terms keeps its all-zero vector; dividing by the zero norm would fill it with
    // NaN.
    if (n > 0.0f)
        for (float& x : v) x /= n;
    return v;
}

TEST(EndToEnd, FolderToHybridSearch) {
    TempDir dir;
    const fs::path docs = dir / "docs";
    fs::create_directories(docs / "sub");
    spit(docs / "volcano.md",
         "---\ntitle: Volcanoes\n---\n# Volcanoes\n\nA volcano erupts when magma rises through the "
         "crust.\n\n"
         "## Lava\n\nLava flows can reach a thousand degrees. See [the "
         "survey](https://usgs.gov).\n");
    spit(docs / "bread.txt",
         "Baking bread needs flour, water, salt and yeast. Knead the dough and let it rise.");
    spit(docs / "sub" / "ocean.md",
         "# Oceans\n\n![wave](wave.png)\n\nThe ocean covers most of the planet. Tides follow the "
         "moon.\n");
    spit(docs / "sub" / "garden.md",
         "# Garden\n\nTomatoes need sun and water. Prune them weekly.\n");
    for (int i = 0; i < 12; ++i)
        spit(docs / "sub" / fmt::format("filler{}.txt", i),
             fmt::format("Filler note {} about nothing much.", i));

    LoaderConfig lc;
    lc.quiet = true;
    // bread.txt is 81 characters, one over this size, so its query words can fall into different
    // chunks.
    lc.chunk_size = 80;
    lc.chunk_overlap = 10;
    DocumentLoader loader(lc);
    IndexConfig ic;
    // Must match the 64 passed to stand_in_embed for documents and queries alike.
    ic.dimension = 64;
    ic.max_docs_per_segment = 4;
    ic.embedding_model = std::string("stand-in");
    auto writer = IndexWriter::create(dir / "index", ic);
    ASSERT_TRUE(writer.ok());
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(docs))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration order is unspecified; sorting fixes the order of adding, and with it
    // which documents share a segment.
    std::sort(files.begin(), files.end());
    size_t total = 0;
    for (const auto& f : files) {
        auto chunks = loader.split_file(f);
        ASSERT_TRUE(chunks.ok()) << chunks.error().to_string();
        for (const auto& c : *chunks) {
            // The metadata carries the source path, by which the checks below tell which file a
            // hit came from.
            ASSERT_TRUE(writer->add(c.text, stand_in_embed(c.text, 64), c.metadata.to_map()).ok());
            ++total;
        }
    }
    // Writes out the documents still waiting in a partly filled segment, so it has to come before
    // the reader opens.
    ASSERT_TRUE(writer->commit().ok());

    auto reader = IndexReader::open(dir / "index");
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->total_docs(), total);
    // Four named files and twelve fillers give at least sixteen chunks, which at four documents to
    // a segment need four segments.
    EXPECT_GE(reader->segment_count(), 4u);

    struct Query {
        const char* text;
        const char* file;
    };
    const Query queries[] = {
        {"magma erupts volcano", "volcano.md"},
        {"knead dough yeast", "bread.txt"},
        {"tides moon ocean", "ocean.md"},
        {"prune tomatoes", "garden.md"},
    };
    for (const auto& q : queries) {
        const auto v = stand_in_embed(q.text, 64);
        for (auto mode : {SearchMode::Hybrid, SearchMode::Keyword, SearchMode::Semantic}) {
            auto hits = reader->search(mode, q.text, v, 3);
            // An empty result must stop the test here, since hits[0] is read next.
            ASSERT_FALSE(hits.empty()) << q.text;
            EXPECT_TRUE(hits[0].metadata.at("source").ends_with(q.file))
                << q.text << " mode " << static_cast<int>(mode) << " got "
                << hits[0].metadata.at("source");
        }
    }
    // The cleaned text is what was stored: no front matter or link targets.
    auto hits =
        reader->search_hybrid("lava flows degrees", stand_in_embed("lava flows degrees", 64), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text.find("usgs"), std::string::npos);
    EXPECT_EQ(hits[0].text.find("title:"), std::string::npos);
    // A source filter keeps only the markdown files under sub/.
    const MetadataFilter only_sub = MetadataFilter().add_pattern("**/sub/*.md");
    // bread.txt also mentions water but fails the pattern. ocean.md passes the pattern without
    // containing the word, and the loop below expects it to be absent too.
    auto filtered =
        reader->search_hybrid_filtered("water", stand_in_embed("water", 64), 5, only_sub);
    // Without this, the loop would pass on an empty result.
    ASSERT_FALSE(filtered.empty());
    for (auto& h : filtered) EXPECT_TRUE(h.metadata.at("source").ends_with("garden.md"));
}

}  // namespace
}  // namespace vemrix
