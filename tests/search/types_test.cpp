/*
 * Checks how chunk metadata flattens into a string map and how a nanosecond count becomes a
 * fixed-width, lower-case hex chunk id.
 */
#include "search/types.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

TEST(ChunkMetadata, MapHoldsSetFieldsAndExtrasWin) {
    ChunkMetadata m;
    EXPECT_TRUE(m.to_map().empty());
    m.source = "docs/a.md";
    m.chunk_index = 1;
    m.total_chunks = 3;
    EXPECT_EQ(m.to_map(),
              (Metadata{{"source", "docs/a.md"}, {"chunk_index", "1"}, {"total_chunks", "3"}}));
    m.sections = {"Intro", "Setup"};
    m.page = 7;
    // Same key as the source field set above; the extra entry must replace its value in the map.
    m.extra["source"] = "x";
    m.extra["lang"] = "en";
    const Metadata got = m.to_map();
    EXPECT_EQ(got.at("sections"), "Intro > Setup");
    EXPECT_EQ(got.at("page"), "7");
    EXPECT_EQ(got.at("source"), "x");
    EXPECT_EQ(got.at("lang"), "en");
}

TEST(ChunkId, Is32HexDigitsOfNanoseconds) {
    // 1,500,000,000 is 0x59682f00, eight digits, so 24 zeros pad it to 32. A 128-bit count cannot
    // need more than 32 digits.
    EXPECT_EQ(chunk_id_from_nanos(1'500'000'000), "00000000000000000000000059682f00");
    EXPECT_EQ(chunk_id_from_nanos(0), std::string(32, '0'));
    unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    EXPECT_EQ(chunk_id_from_nanos(max), std::string(32, 'f'));
    const std::string id = new_chunk_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    Chunk c = Chunk::make("text");
    EXPECT_EQ(c.text, "text");
    EXPECT_EQ(c.id.size(), 32u);
    EXPECT_TRUE(c.metadata.to_map().empty());
}

}  // namespace
}  // namespace vemrix
