// GGUF header decoding, tensor lookup, metadata getters and every failure message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/base/log.h"
#include "engine/weights/gguf_loader.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::GgufType;
using testing::GgufValue;
using testing::GgufWriter;
using testing::ScratchDir;
namespace ggml = testing::ggml;

// Decodes from memory, so malformed headers need no files on disk.
Result<std::unique_ptr<GgufLoader>> open_bytes(const std::vector<uint8_t>& bytes) {
    return GgufLoader::from_mapping(MappedFile::from_bytes(bytes));
}

// A successful open returns a marker text instead of asking for an error that isn't there, so a
// case that wrongly opens shows up as a plain string mismatch.
std::string open_error(const std::vector<uint8_t>& bytes) {
    auto r = open_bytes(bytes);
    return r.ok() ? std::string("(opened)") : r.error().to_string();
}

// Little-endian byte building for hand-made headers.
struct Raw {
    std::vector<uint8_t> b;
    // Starts with the four magic bytes, so offsets in the expected messages count from them: the
    // version is at 4 and the tensor count at 8.
    Raw() : b(4) { std::memcpy(b.data(), "GGUF", 4); }
    template <typename T>
    Raw& n(T v) {
        // Remembers the old end before growing, then copies the value in. The template argument
        // sets the field's width, which is why callers spell it out: a plain literal would be
        // written as an int of the wrong size.
        const size_t at = b.size();
        b.resize(at + sizeof(T));
        std::memcpy(b.data() + at, &v, sizeof(T));
        return *this;
    }
    // A GGUF string is a 64-bit length followed by the bytes, with no terminator, so s("k") adds 9
    // bytes.
    Raw& s(std::string_view text) {
        n<uint64_t>(text.size());
        b.insert(b.end(), text.begin(), text.end());
        return *this;
    }
};

// The prefix and the rest of the name are translated separately. An unlisted suffix such as the
// o_proj bias still gets "blk.3.", and the layer part needn't be a number. Names without a suffix
// after the layer, with another prefix or in other letter case come back unchanged.
TEST(GgufNames, CheckpointNamesTranslateByTheFixedTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"lm_head.weight", "output.weight"},
        {"model.norm.weight", "output_norm.weight"},
        {"model.embed_tokens.weight", "token_embd.weight"},
        {"model.layers.12.self_attn.o_proj.weight", "blk.12.attn_output.weight"},
        {"model.layers.0.self_attn.q_proj.weight", "blk.0.attn_q.weight"},
        {"model.layers.1.self_attn.k_proj.weight", "blk.1.attn_k.weight"},
        {"model.layers.2.self_attn.v_proj.weight", "blk.2.attn_v.weight"},
        {"model.layers.3.input_layernorm.weight", "blk.3.attn_norm.weight"},
        {"model.layers.4.post_attention_layernorm.weight", "blk.4.ffn_norm.weight"},
        {"model.layers.5.mlp.gate_proj.weight", "blk.5.ffn_gate.weight"},
        {"model.layers.6.mlp.up_proj.weight", "blk.6.ffn_up.weight"},
        {"model.layers.7.mlp.down_proj.weight", "blk.7.ffn_down.weight"},
        {"model.layers.3.self_attn.q_proj.bias", "blk.3.attn_q.bias"},
        {"model.layers.3.self_attn.k_proj.bias", "blk.3.attn_k.bias"},
        {"model.layers.3.self_attn.v_proj.bias", "blk.3.attn_v.bias"},
        {"model.layers.8.self_attn.qkv_proj.weight", "blk.8.attn_qkv.weight"},
        {"model.layers.9.mlp.gate_up_proj.weight", "blk.9.ffn_up.weight"},
        {"model.layers.3.self_attn.o_proj.bias", "blk.3.self_attn.o_proj.bias"},
        {"model.layers.x.mlp.up_proj.weight", "blk.x.ffn_up.weight"},
        {"model.layers.7", "model.layers.7"},
        {"model.layers.", "model.layers."},
        {"encoder.layer.0.weight", "encoder.layer.0.weight"},
        {"Model.norm.weight", "Model.norm.weight"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hf_to_gguf_name(in), out) << in;
}

TEST(GgufLoader, ReadsTensorsOfEveryVersionWithShapesOutermostFirst) {
    const std::vector<float> w = testing::random_floats(6 * 4, 1);
    const std::vector<float> col = testing::random_floats(5, 2);
    // Each version is written and read with the same content, so differences in header layout
    // between them must not be visible to callers.
    for (uint32_t version : {1u, 2u, 3u}) {
        GgufWriter g(version);
        g.set("general.architecture", GgufValue::string("llama"));
        // add_f32 takes its shape outermost first, while add_tensor below takes dimensions as
        // stored, innermost first.
        g.add_f32("blk.0.attn_v.weight", {6, 4}, w);
        g.add_tensor("column", ggml::F32, {5, 1}, testing::f32_bytes(col));  // [5, 1] as stored
        g.add_tensor("one_by_one", ggml::F32, {1, 1}, testing::f32_bytes(std::vector<float>{7.0f}));
        g.add_tensor("single", ggml::F32, {1}, testing::f32_bytes(std::vector<float>{8.0f}));
        auto l = open_bytes(g.bytes());
        ASSERT_TRUE(l.ok()) << l.error().to_string();
        EXPECT_EQ((*l)->version(), version);
        EXPECT_EQ((*l)->architecture(), "llama");
        auto t = (*l)->get_raw("model.layers.0.self_attn.v_proj.weight");
        ASSERT_TRUE(t.ok()) << t.error().to_string();
        // The tensor carries the name that was asked for, not the translated one it is stored
        // under.
        EXPECT_EQ(t->name, "model.layers.0.self_attn.v_proj.weight");
        EXPECT_EQ(t->shape, (std::vector<size_t>{6, 4}));
        EXPECT_EQ(t->dtype, DType::F32);
        // The size is asserted first because the memcmp below reads that many bytes from `w` as
        // well.
        ASSERT_EQ(t->bytes.size(), w.size() * 4);
        EXPECT_EQ(std::memcmp(t->bytes.data(), w.data(), t->bytes.size()), 0);
        // Dimensions of size one are dropped from two-dimensional tensors, so 5 by 1 becomes [5]
        // and 1 by 1 becomes an empty shape. A tensor stored with a single dimension keeps it, as
        // "single" shows.
        EXPECT_EQ((*l)->get_raw("column")->shape, (std::vector<size_t>{5}));
        EXPECT_EQ((*l)->get_raw("one_by_one")->shape, (std::vector<size_t>{}));
        EXPECT_EQ((*l)->get_raw("single")->shape, (std::vector<size_t>{1}));
    }
}

TEST(GgufLoader, DataSectionIsTheAlignedHeaderEndEvenWhenPaddingAddsUpPast32Bytes) {
    // Q6_K rows of one block are 210 bytes: each tensor is followed by 14 (or,
    // at alignment 64, 46) bytes of padding, more than 32 bytes in all.
    for (uint32_t alignment : {0u, 64u}) {
        GgufWriter g;
        // Zero stands for leaving the key out, which must give the default alignment of 32.
        if (alignment) g.alignment(alignment);
        std::vector<std::vector<uint8_t>> expect;
        for (int i = 0; i < 4; ++i) {
            // A different seed for each tensor, so reading a neighbour's bytes can't pass.
            const auto values = testing::random_floats(256, 10 + i);
            g.add_q6_k("t" + std::to_string(i), 1, 256, values);
            expect.push_back(testing::quantize_q6_k(values));
        }
        const auto file = g.bytes();
        auto l = open_bytes(file);
        ASSERT_TRUE(l.ok()) << l.error().to_string();
        // The start must come from the end of the header, rounded up. Working back from the file
        // size by the tensor sizes alone would be off by the padding, 4 * 14 = 56 bytes at
        // alignment 32 if the last tensor is padded too.
        EXPECT_EQ((*l)->data_offset(), g.data_offset());
        EXPECT_EQ((*l)->data_offset() % (alignment ? alignment : 32), 0u);
        for (int i = 0; i < 4; ++i) {
            auto t = (*l)->get_raw("t" + std::to_string(i));
            ASSERT_TRUE(t.ok());
            EXPECT_EQ(std::vector<uint8_t>(t->bytes.begin(), t->bytes.end()), expect[i]) << "tensor " << i;
        }
    }
}

TEST(GgufLoader, MissingOutputFallsBackToTiedEmbeddings) {
    GgufWriter g;
    g.add_f32("token_embd.weight", {3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
    auto l = open_bytes(g.bytes());
    ASSERT_TRUE(l.ok());
    // Set up before the read, since the fallback message is logged by get_raw and not on opening.
    log::ScopedCapture cap;
    auto t = (*l)->get_raw("lm_head.weight");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->name, "lm_head.weight");
    EXPECT_EQ(t->shape, (std::vector<size_t>{3, 2}));
    EXPECT_EQ(cap.sink().count_containing("lm_head not found, using tied embeddings"), 1u);
    // contains() doesn't apply the fallback: it answers for the output tensor itself, although
    // get_raw has just succeeded with that name. Callers can use it to tell tied weights from
    // separate ones.
    EXPECT_FALSE((*l)->contains("lm_head.weight"));
    EXPECT_TRUE((*l)->contains("model.embed_tokens.weight"));

    // With neither tensor present, the error names the embedding table, the last one tried, and
    // not "output.weight". Other missing names have no fallback and show their own translation.
    GgufWriter none;
    none.add_f32("other", {1}, std::vector<float>{1});
    auto l2 = open_bytes(none.bytes());
    auto missing = (*l2)->get_raw("lm_head.weight");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "tensor 'lm_head.weight' (translated to 'token_embd.weight') not found");
    EXPECT_EQ((*l2)->get_raw("model.layers.2.mlp.up_proj.weight").error().to_string(),
              "tensor 'model.layers.2.mlp.up_proj.weight' (translated to 'blk.2.ffn_up.weight') not found");
}

// A type the engine can't read must not stop the file from opening; only reading that tensor
// fails. The listing still gives its size, 36 bytes, and is sorted by name: "q40" was added first
// but comes last.
TEST(GgufLoader, UnsupportedTypesAreListedAsUnknownAndRefusedOnRead) {
    GgufWriter g;
    g.add_tensor("q40", ggml::Q4_0, {32, 2}, std::vector<uint8_t>(36, 0));
    g.add_q8_0("blk.0.ffn_up.weight", 2, 32, testing::random_floats(64, 3));
    auto l = open_bytes(g.bytes());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->get_raw("q40").error().to_string(), "unsupported GGML type ID 2");
    EXPECT_EQ((*l)->tensor_list_text(),
              "=== GGUF tensors (2 total) ===\n"
              "  blk.0.ffn_up.weight: dtype=Q8_0, shape=[2, 32], size=68 bytes\n"
              "  q40: dtype=Unknown(2), shape=[2, 32], size=36 bytes\n");
}

TEST(GgufLoader, MetadataOfEveryTypeReadsThroughTheGetters) {
    GgufWriter g;
    g.set("u8", GgufValue::u8(200))
        .set("i8", GgufValue::i8(-5))
        .set("u16", GgufValue::u16(60000))
        .set("i16", GgufValue::i16(-300))
        .set("u32", GgufValue::u32(4000000000u))
        .set("i32", GgufValue::i32(-7))
        .set("i32pos", GgufValue::i32(7))
        .set("u64", GgufValue::u64(4294967297ull))
        .set("i64", GgufValue::i64(-1))
        .set("f32", GgufValue::f32(1.5f))
        .set("f64", GgufValue::f64(10000.0))
        .set("int_as_float", GgufValue::u32(10000))
        .set("huge", GgufValue::f64(1e300))
        .set("bool", GgufValue::boolean(true))
        .set("str", GgufValue::string("hello"))
        .set("arr", GgufValue::array(GgufType::String, {GgufValue::string("a"), GgufValue::string("b")}))
        .set("ints", GgufValue::array(GgufType::I32, {GgufValue::i32(1), GgufValue::i32(-2)}));
    auto l = open_bytes(g.bytes());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    const GgufLoader& x = **l;
    EXPECT_EQ(x.get_u32("u8"), 200u);
    EXPECT_EQ(x.get_u32("u16"), 60000u);
    EXPECT_EQ(x.get_u32("u32"), 4000000000u);
    EXPECT_EQ(x.get_u32("i32pos"), 7u);
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1 instead of failing.
    EXPECT_EQ(x.get_u32("u64"), 1u);  // low 32 bits
    // A signed type is no obstacle in itself, as "i32pos" reads above; the negative value is.
    // Floats and booleans are refused whatever they hold, and a missing key gives the same empty
    // result as a wrong kind.
    for (const char* k : {"i8", "i16", "i32", "i64", "f32", "f64", "bool", "str", "arr", "missing"})
        EXPECT_FALSE(x.get_u32(k).has_value()) << k;
    EXPECT_EQ(x.get_f32("f32"), 1.5f);
    EXPECT_EQ(x.get_f32("f64"), 10000.0f);
    // Float reads are more lenient than integer reads: any integer converts, negative ones
    // included, but strings and booleans do not.
    EXPECT_EQ(x.get_f32("int_as_float"), 10000.0f);
    EXPECT_EQ(x.get_f32("i8"), -5.0f);
    // 1e300 is beyond the float range and reads as infinity, not as a missing value, so a caller
    // that needs a finite number has to check for it.
    EXPECT_EQ(x.get_f32("huge"), std::numeric_limits<float>::infinity());
    EXPECT_FALSE(x.get_f32("str").has_value());
    EXPECT_FALSE(x.get_f32("bool").has_value());
    EXPECT_EQ(x.get_string("str"), "hello");
    EXPECT_FALSE(x.get_string("u8").has_value());
    EXPECT_EQ(x.metadata().at("arr"), nlohmann::json({"a", "b"}));
    EXPECT_EQ(x.metadata().at("ints"), nlohmann::json({1, -2}));
    EXPECT_EQ(x.metadata().at("bool"), nlohmann::json(true));
    EXPECT_TRUE(x.is_gguf());
    EXPECT_EQ(x.architecture(), "llama");  // no "general.architecture": a Llama file
}

TEST(GgufLoader, HeadInfoNeedsAllThreeKeysAndNonZeroHeads) {
    GgufWriter g;
    g.llama_geometry("qwen2", 896, 14, 2);
    // The head size is derived, not stored: 896 / 14 = 64.
    EXPECT_EQ((*open_bytes(g.bytes()))->head_info(), (HeadGeometry{14, 2, 64}));
    // The key/value head count is left out. It is not assumed equal to the head count, so there is
    // no geometry at all.
    GgufWriter no_kv;
    no_kv.set("general.architecture", GgufValue::string("llama"))
        .set("llama.embedding_length", GgufValue::u32(64))
        .set("llama.attention.head_count", GgufValue::u32(8));
    EXPECT_FALSE((*open_bytes(no_kv.bytes()))->head_info().has_value());
    // Zero heads would mean dividing the width by zero, so the result is empty, as for a missing
    // key.
    GgufWriter zero;
    zero.llama_geometry("llama", 64, 0, 0);
    EXPECT_FALSE((*open_bytes(zero.bytes()))->head_info().has_value());
}

TEST(GgufLoader, OpenGgufFromDiskReportsFileAndMagicErrors) {
    ScratchDir dir;
    // The path appears in quotes, as the message prints it.
    EXPECT_EQ(open_gguf(dir / "missing.gguf").error().message(),
              "failed to open GGUF file: \"" + (dir / "missing.gguf").string() + "\"");
    // Three bytes, one fewer than the magic needs, so this must be reported as a failed read and
    // not as a wrong magic.
    testing::write_text(dir / "short.gguf", "GGU");
    EXPECT_EQ(open_gguf(dir / "short.gguf").error().message(), "failed to read GGUF magic number");
    testing::write_text(dir / "ggml.gguf", "GGMLxxxxxxxxxxxx");
    // The number is the four bytes read as a little-endian integer: 'G' 47, 'G' 47, 'M' 4d, 'L' 4c
    // gives 0x4c4d4747.
    EXPECT_EQ(open_gguf(dir / "ggml.gguf").error().to_string(), "invalid GGUF magic number: 0x4c4d4747");
    GgufWriter ok;
    ok.add_f32("a", {2}, std::vector<float>{1, 2});
    ok.write(dir / "ok.gguf");
    log::ScopedCapture cap;
    auto l = open_gguf(dir / "ok.gguf");
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // Two floats are 8 bytes, which round to 0.0 MB.
    EXPECT_EQ(cap.sink().count_containing("loaded GGUF model: 1 tensors, 0.0 MB data, architecture: llama"), 1u);
}

// Opening doesn't check tensor ranges; get_raw does, one tensor at a time. A file with one bad
// entry therefore opens, and its other tensors stay readable.
TEST(GgufLoader, TensorRangesOutsideTheFileAreErrorsNamingTheTensor) {
    GgufWriter g;
    g.add_f32("blk.0.attn_norm.weight", {4}, std::vector<float>{1, 2, 3, 4});
    g.add_f32("far", {4}, std::vector<float>{1, 2, 3, 4});
    g.add_f32("wrap", {4}, std::vector<float>{1, 2, 3, 4});
    g.override_offset("far", 1000);
    // This offset plus the 16 bytes of the tensor wraps around 2^64 to 11. A check that simply
    // compared the sum with the file size would accept it.
    g.override_offset("wrap", std::numeric_limits<uint64_t>::max() - 4);
    auto l = open_bytes(g.bytes());
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE((*l)->get_raw("model.layers.0.input_layernorm.weight").ok());
    EXPECT_EQ((*l)->get_raw("far").error().to_string(), "tensor 'far' points outside file bounds");
    EXPECT_EQ((*l)->get_raw("wrap").error().to_string(), "tensor 'wrap' points outside file bounds");

    // A file cut short inside its last tensor.
    auto bytes = g.bytes();
    GgufWriter cut;
    // 64 floats take 256 bytes, a multiple of the alignment, so the last byte of the file belongs
    // to the tensor and not to padding. Removing it leaves the tensor one byte short.
    cut.add_f32("x", {64}, testing::random_floats(64, 4));
    auto cut_bytes = cut.bytes();
    cut_bytes.resize(cut_bytes.size() - 1);
    auto lc = open_bytes(cut_bytes);
    ASSERT_TRUE(lc.ok());
    EXPECT_EQ((*lc)->get_raw("x").error().to_string(), "tensor 'x' points outside file bounds");
}

// One malformed file and the full error text expected for it; `what` only labels a failed
// comparison.
struct GgufHeaderCase {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
};

// The messages are compared whole, spelling included, so rewording one in the decoder has to be
// matched here. Hand-built bytes are used where a writer would not produce the damage.
TEST(GgufLoader, EveryHeaderFailureHasItsMessage) {
    // Prefix of failures found while decoding. A short or unknown magic is reported without it,
    // but a reversed one is recognised as big-endian and has it.
    const std::string p = "failed to decode GGUF header: ";
    std::vector<GgufHeaderCase> cases;
    {
        GgufWriter g;
        g.big_endian().add_f32("a", {1}, std::vector<float>{1});
        cases.push_back({"big-endian header", g.bytes(), p + "big-endian GGUF files are not supported"});
    }
    cases.push_back({"reversed magic", {'F', 'U', 'G', 'G', 3, 0, 0, 0},
                     p + "big-endian GGUF files are not supported"});
    cases.push_back({"short magic", {'G', 'G'}, "failed to read GGUF magic number: failed to fill whole buffer"});
    cases.push_back({"wrong magic", {'G', 'G', 'M', 'L', 1, 0, 0, 0}, "invalid GGUF magic number: 0x4c4d4747"});
    cases.push_back({"version 4", Raw().n<uint32_t>(4).n<uint64_t>(0).n<uint64_t>(0).b,
                     p + "invalid version 4, only support version: 1 | 2 | 3"});
    // The bytes end right after the version, so it has to be judged before the counts are read;
    // otherwise this would be an end-of-file error.
    cases.push_back({"version 0", Raw().n<uint32_t>(0).b, p + "invalid version 0, only support version: 1 | 2 | 3"});
    // Magic and version take 8 bytes, and only half of the 64-bit tensor count follows.
    cases.push_back({"truncated counts", Raw().n<uint32_t>(3).n<uint32_t>(0).b,
                     p + "unexpected end of file reading the tensor count at offset 8: 8 bytes needed, 4 remain"});
    // Counts are compared with the bytes left before any entry is read, so a huge count can't lead
    // to a huge allocation. The tensor count comes first in the header and the metadata count
    // second.
    cases.push_back({"kv count too large", Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1ull << 60).b,
                     p + "metadata count 1152921504606846976 is more than the remaining 0 bytes can hold"});
    cases.push_back({"tensor count too large", Raw().n<uint32_t>(3).n<uint64_t>(1000).n<uint64_t>(0).b,
                     p + "tensor count 1000 is more than the remaining 0 bytes can hold"});
    // Only 8 bytes follow the length, yet the error is about the maximum, so the limit is tested
    // before the remaining bytes are.
    cases.push_back({"string too long",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).n<uint64_t>((1ull << 30) + 1).n<uint32_t>(0).n<uint32_t>(0).b,
                     p + "string length 1073741825 exceeds maximum of 1073741824 bytes"});
    // A length below the maximum that still runs past the end. Magic 4, version 4, two counts of 8
    // and the key length of 8 put the key at offset 32.
    cases.push_back({"string past the end",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).n<uint64_t>(100).n<uint64_t>(0).b,
                     p + "unexpected end of file reading a metadata key at offset 32: 100 bytes needed, 8 remain"});
    cases.push_back({"unknown value type",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).s("k").n<uint32_t>(13).n<uint32_t>(0).b,
                     p + "unsupport metadata value type"});
    // Type 9 marks an array; as an item type it is refused even with zero items, under a message
    // of its own.
    cases.push_back({"array of arrays",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).s("k").n<uint32_t>(9).n<uint32_t>(9).n<uint64_t>(0).b,
                     p + "Unsupport item value type: Array"});
    cases.push_back({"array item type unknown",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).s("k").n<uint32_t>(9).n<uint32_t>(77).n<uint64_t>(0).b,
                     p + "unsupport metadata value type"});
    // The item count is checked against the 4 bytes left, like the header counts, before items are
    // read.
    cases.push_back({"array count too large",
                     Raw().n<uint32_t>(3).n<uint64_t>(0).n<uint64_t>(1).s("k").n<uint32_t>(9).n<uint32_t>(4).n<uint64_t>(1000).n<uint32_t>(0).b,
                     p + "array of 1000 items is more than the remaining 4 bytes can hold"});
    {
        GgufWriter g;
        g.add_tensor("five", ggml::F32, {1, 1, 1, 1, 1}, {});
        cases.push_back({"five dimensions", g.bytes(), p + "tensor 'five' has 5 dimensions, exceeds maximum of 4"});
    }
    {
        GgufWriter g;
        g.add_tensor("odd", 5, {4}, {});
        cases.push_back({"retired type id", g.bytes(), p + "invalid GGML type"});
    }
    {
        GgufWriter g;
        // 2^32 * 2^32 is already 2^64, one more than fits, so the product must be checked at each
        // step.
        g.add_tensor("big", ggml::F32, {1ull << 32, 1ull << 32, 2}, {});
        cases.push_back({"parameter overflow", g.bytes(),
                         p + "tensor 'big' parameter count overflows u64: shape=[4294967296, 4294967296, 2]"});
    }
    {
        GgufWriter g;
        // 2^63 values still fit in 64 bits, but at 4 bytes each the size does not, so the byte
        // size needs a check of its own.
        g.add_tensor("wide", ggml::F32, {1ull << 32, 1ull << 31}, {});
        cases.push_back({"byte size overflow", g.bytes(),
                         p + "tensor 'wide' byte size overflows u64: shape=[4294967296, 2147483648]"});
    }
    {
        GgufWriter g;
        // Each tensor has 2^63 values, which passes alone, and the sum reaches 2^64 at the second.
        // F32 would not get this far, since the byte size check would refuse the first tensor.
        g.add_tensor("a", 24, {1ull << 32, 1ull << 31}, {});
        g.add_tensor("b", 24, {1ull << 32, 1ull << 31}, {});
        cases.push_back({"total overflow", g.bytes(), p + "total parameter count overflows u64"});
    }
    {
        GgufWriter g;
        // The first stored dimension is the row length, and it must be whole blocks by itself,
        // because a block can't continue into the next row.
        g.add_tensor("ragged", ggml::Q8_0, {33, 2}, {});
        cases.push_back({"row not whole blocks", g.bytes(),
                         p + "tensor 'ragged' row length 33 is not a multiple of the 32 values of a Q8_0 block"});
    }
    {
        GgufWriter g;
        // 48 is 32 + 16, a multiple of 16 but not a power of two.
        g.set("general.alignment", GgufValue::u32(48));
        cases.push_back({"alignment not a power of two", g.bytes(),
                         p + "general.alignment must be a power of two, found 48"});
        GgufWriter s;
        // Even a string that spells a valid alignment is refused, and the quotes in the message
        // show which kind was found.
        s.set("general.alignment", GgufValue::string("32"));
        cases.push_back({"alignment not a number", s.bytes(),
                         p + "general.alignment must be a power of two, found \"32\""});
    }
    {
        GgufWriter g;
        g.set("k", GgufValue::string("value"));
        auto b = g.bytes();
        // The value starts at 24 + 8 + 1 + 4 + 8 = 45: fixed header, key length, key, type and
        // value length. With no tensors the file ends at the value, so dropping 2 of its 5 bytes
        // leaves 3.
        b.resize(b.size() - 2);
        cases.push_back({"value cut short", b,
                         p + "unexpected end of file reading a string value at offset 45: 5 bytes needed, 3 remain"});
    }
    for (const GgufHeaderCase& c : cases) EXPECT_EQ(open_error(c.bytes), c.message) << c.what;
}

}  // namespace
}  // namespace vemrix
