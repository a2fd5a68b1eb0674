// The test-side writers: quantizers agree with the engine's dequantizers, and
// the fuzz seed corpora are written from them on request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/tensor/dequantize.h"
#include "engine/weights/gguf_loader.h"
#include "engine/weights/safetensors_loader.h"
#include "engine/weights/weight_index.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::GgufType;
using testing::GgufValue;
using testing::GgufWriter;
using testing::SafetensorsWriter;

// Decodes a packed array of blocks one at a time into kBlockValues<B> floats each. Bytes after the
// last whole block are dropped by the integer division. A block type without a branch below would
// leave its output at zero, so a new type needs its own line.
template <typename B>
std::vector<float> dequantize_all(const std::vector<uint8_t>& bytes) {
    constexpr size_t V = kBlockValues<B>;
    std::vector<float> out(bytes.size() / sizeof(B) * V);
    for (size_t b = 0; b < bytes.size() / sizeof(B); ++b) {
        B blk;
        // Copying into a local block avoids reading a B through a byte pointer that may not be
        // aligned for it.
        std::memcpy(&blk, bytes.data() + b * sizeof(B), sizeof(B));
        std::span<float> dst(out.data() + b * V, V);
        if constexpr (std::is_same_v<B, BlockQ8_0>) dequantize_q8_0(blk, dst);
        if constexpr (std::is_same_v<B, BlockQ4_K>) dequantize_q4_k(blk, dst);
        if constexpr (std::is_same_v<B, BlockQ6_K>) dequantize_q6_k(blk, dst);
    }
    return out;
}

// The error allowed is rel times the largest magnitude in the whole input, not in each value: with
// a maximum of 3 and rel 0.01, every value may be off by 0.03. Small values are thus not held to a
// relative error that block quantization cannot give them.
template <typename B>
void expect_round_trip(const std::vector<uint8_t>& bytes, const std::vector<float>& x, float rel) {
    // Pins the packed size first, so that y has as many values as x and the loop below stays in
    // range. x must fill whole blocks. A failed ASSERT leaves just this helper, and the calling
    // test goes on.
    ASSERT_EQ(bytes.size(), x.size() / kBlockValues<B> * sizeof(B));
    const auto y = dequantize_all<B>(bytes);
    float amax = 0;
    for (float v : x) amax = std::max(amax, std::fabs(v));
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], rel * amax) << i;
}

TEST(WeightWriters, QuantizersRoundTripThroughTheEngineDequantizers) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto x = testing::random_floats(1024, seed, -2.0f, 3.0f);
        // The tolerance grows as the bits per value shrink: 0.01 for 8 bits, 0.03 for 6 and 0.1
        // for 4.
        expect_round_trip<BlockQ8_0>(testing::quantize_q8_0(x), x, 0.01f);
        expect_round_trip<BlockQ4_K>(testing::quantize_q4_k(x), x, 0.1f);
        expect_round_trip<BlockQ6_K>(testing::quantize_q6_k(x), x, 0.03f);
    }
    // An all-zero block has no range to derive a scale from, so a quantizer dividing by it would
    // produce NaN. The exact comparison catches that, since NaN equals nothing.
    const std::vector<float> zeros(256, 0.0f);
    for (float v : dequantize_all<BlockQ4_K>(testing::quantize_q4_k(zeros))) EXPECT_EQ(v, 0.0f);
    for (float v : dequantize_all<BlockQ6_K>(testing::quantize_q6_k(zeros))) EXPECT_EQ(v, 0.0f);
}

// Writes small seed files for the fuzz targets into $VEMRIX_WRITE_FUZZ_SEEDS
// (fuzz/corpus when run by hand); without it, checks that the seeds load.
TEST(WeightWriters, FuzzSeedsLoad) {
    // Each list pairs a file name with its bytes. The seeds are built in memory, checked with the
    // engine's own parsers, and written out only at the end.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> gguf, st, index;
    {
        GgufWriter g;
        g.llama_geometry("llama", 64, 2, 1)
            .set("tokenizer.ggml.tokens", GgufValue::array(GgufType::String, {GgufValue::string("a"), GgufValue::string("b")}))
            .set("llama.rope.freq_base", GgufValue::f32(10000.0f))
            .set("llama.rope.scaling.type", GgufValue::string("llama3"))
            .add_f32("blk.0.attn_q.weight", {64, 2}, testing::random_floats(128, 1))
            .add_f16("blk.0.attn_k.weight", {32, 2}, testing::random_floats(64, 2))
            .add_bf16("output_norm.weight", {2}, testing::random_floats(2, 3));
        gguf.emplace_back("dense_v3.gguf", g.bytes());
    }
    {
        // The quantized seed, with its own alignment setting. Row lengths are whole blocks and the
        // value counts match the dimensions, as in 2 x 256 = 512 for the Q4_K tensor.
        GgufWriter g(2);
        g.llama_geometry("llama", 64, 1, 1).alignment(64);
        g.add_q8_0("blk.0.attn_q.weight", 64, 32, testing::random_floats(64 * 32, 4))
            .add_q4_k("blk.0.attn_k.weight", 2, 256, testing::random_floats(512, 5))
            .add_q6_k("token_embd.weight", 1, 256, testing::random_floats(256, 6));
        gguf.emplace_back("quant_v2.gguf", g.bytes());
    }
    {
        // Spreads metadata over integers of 8 to 64 bits in both signs, a double, a boolean and an
        // array, with one small tensor so that the file is not metadata alone.
        GgufWriter g(1);
        g.set("u8", GgufValue::u8(1)).set("i8", GgufValue::i8(-1)).set("u16", GgufValue::u16(2))
            .set("i16", GgufValue::i16(-2)).set("u32", GgufValue::u32(3)).set("i32", GgufValue::i32(-3))
            .set("u64", GgufValue::u64(4)).set("i64", GgufValue::i64(-4)).set("f64", GgufValue::f64(0.5))
            .set("b", GgufValue::boolean(true)).set("arr", GgufValue::array(GgufType::U8, {GgufValue::u8(9)}));
        g.add_f32("x", {2}, std::vector<float>{1, 2});
        gguf.emplace_back("metadata_v1.gguf", g.bytes());
    }
    {
        SafetensorsWriter w;
        const std::vector<uint32_t> ids{7};
        w.metadata("format", "pt")
            .add_f32("a", {2, 2}, std::vector<float>{1, 2, 3, 4})
            .add_f16("b", {2}, std::vector<float>{1, 2})
            .add_bf16("c", {1}, std::vector<float>{1})
            .add_u32("d", {1}, ids)
            .add_raw("e", "I64", {1}, std::vector<uint8_t>(8, 0));
        st.emplace_back("mixed.safetensors", w.bytes());
        // A writer with nothing added still has to give a file that loads, as the check below
        // requires.
        SafetensorsWriter empty;
        st.emplace_back("empty.safetensors", empty.bytes());
    }
    // Added empty and filled through back() in the next block. It has to stay first, because the
    // parse check below reads index[0].
    index.emplace_back("two_shards.json",
                       std::vector<uint8_t>{});
    {
        const std::string t = testing::weight_index_json(
            {{"a", "model-00001-of-00002.safetensors"}, {"b", "model-00002-of-00002.safetensors"}});
        index.back().second.assign(t.begin(), t.end());
        // Holds a name that leads out of the directory and a value that is not a string. It is
        // stored as a seed, and no result is asserted for it.
        const std::string u = R"({"weight_map": {"x": "../up.safetensors", "y": 3}})";
        index.emplace_back("outside.json", std::vector<uint8_t>(u.begin(), u.end()));
    }

    // The bytes are parsed from memory, so the default run creates no files.
    for (const auto& [name, bytes] : gguf)
        EXPECT_TRUE(GgufLoader::from_mapping(MappedFile::from_bytes(bytes)).ok()) << name;
    for (const auto& [name, bytes] : st)
        EXPECT_TRUE(SafetensorsShard::from_mapping(MappedFile::from_bytes(bytes), name).ok()) << name;
    EXPECT_TRUE(parse_weight_index(std::string(index[0].second.begin(), index[0].second.end())).ok());

    // The checks above are EXPECTs and do not end the test, so with the variable set the seeds are
    // written even if one of them failed to load.
    if (const char* out = std::getenv("VEMRIX_WRITE_FUZZ_SEEDS")) {
        const std::filesystem::path root(out);
        // The lists go in as pointers, which avoids copying them; they share one type, so the
        // three pairs can form a single braced list.
        for (const auto& [dir, files] : {std::pair{"gguf", &gguf}, std::pair{"safetensors", &st},
                                         std::pair{"weights_index", &index}}) {
            std::filesystem::create_directories(root / dir);
            for (const auto& [name, bytes] : *files) testing::write_file(root / dir / name, bytes);
        }
    }
}

}  // namespace
}  // namespace vemrix
