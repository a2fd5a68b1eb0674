/*
 * Checks how the loader turns one file on disk into chunks, and what it writes to stderr while
 * doing so. Each test puts its files in a fresh TempDir, builds a loader through the shared config
 * helper and captures stderr around split_file. The result holds either chunks or an error, so
 * ok() is asserted before either is read.
 */
#include "rag/document_loader.h"

#include <gtest/gtest.h>

#include "rag_test_util.h"

namespace vemrix {
namespace {

using testing_util::spit;
using testing_util::TempDir;

LoaderConfig config(bool quiet, uint64_t chunk_size = 512, uint64_t overlap = 50) {
    LoaderConfig c;
    c.quiet = quiet;
    c.chunk_size = chunk_size;
    c.chunk_overlap = overlap;
    return c;
}

TEST(DocumentLoader, EmptyFilePrintsBothLines) {
    TempDir dir;
    const auto p = dir / "empty.md";
    spit(p, "");
    DocumentLoader loader(config(false));
    ::testing::internal::CaptureStderr();
    auto chunks = loader.split_file(p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(chunks.ok());
    EXPECT_TRUE(chunks->empty());
    EXPECT_EQ(err, "Splitting file: " + p.string() + " (Size: 0 bytes)\n  -> Generated 0 chunks\n");
}

TEST(DocumentLoader, UnreadableFilesFailSilently) {
    TempDir dir;
    spit(dir / "bad.md", "ok \xff\xfe bytes");
    DocumentLoader loader(config(false));
    ::testing::internal::CaptureStderr();
    auto bad = loader.split_file(dir / "bad.md");
    auto missing = loader.split_file(dir / "missing.md");
    // The loader is not quiet here, so empty stderr means the size line may only be printed once
    // the file has been read and found to be UTF-8.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos);
}

TEST(DocumentLoader, ChunksCarrySourcePositionAndCount) {
    TempDir dir;
    std::string text =
        "# One\n\nfirst part of the text.\n\n# Two\n\nsecond part here.\n\n# Three\n\nthird part.";
    const auto p = dir / "a.md";
    spit(p, text);
    DocumentLoader loader(config(true, 30, 0));
    ::testing::internal::CaptureStderr();
    auto chunks = loader.split_file(p);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(chunks.ok());
    // The sections are 30, 24 and 20 characters long, so at size 30 no two of them fit in one
    // chunk.
    ASSERT_EQ(chunks->size(), 3u);
    EXPECT_EQ((*chunks)[1].metadata.to_map(),
              (Metadata{{"source", p.string()}, {"chunk_index", "1"}, {"total_chunks", "3"}}));
    EXPECT_EQ((*chunks)[2].text, "# Three\n\nthird part.");
    for (const auto& c : *chunks) {
        EXPECT_EQ(c.id.size(), 32u);
        EXPECT_FALSE(c.text.empty());
    }
    // An overlap equal to the chunk size is refused at construction, before a file is read.
    EXPECT_THROW(DocumentLoader(config(true, 10, 10)), InvariantError);
}

}  // namespace
}  // namespace vemrix
