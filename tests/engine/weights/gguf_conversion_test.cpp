// Query/key row reordering of GGUF tensors and the GGUF configuration text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/weights/gguf_config.h"
#include "engine/weights/gguf_conversion.h"
#include "engine/weights/model_weights.h"
#include "engine/weights/raw_conversion.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::GgufValue;
using testing::GgufWriter;
using testing::ScratchDir;
namespace ggml = testing::ggml;

// The bytes of rows of `row_bytes` each, stored in the interleaved GGUF order.
std::vector<uint8_t> interleave_rows(const std::vector<uint8_t>& ckpt, size_t rows, size_t h) {
    // Takes the row size from the total, so `rows` must be non-zero and divide the byte count
    // exactly. The same code then serves plain floats and quantized blocks, because whole rows
    // move and their contents are never decoded.
    const size_t row_bytes = ckpt.size() / rows;
    std::vector<uint8_t> out(ckpt.size());
    // Runs the loader's mapping backwards: the loader fills row r from stored row
    // head_row_source(r, h), so checkpoint row r is written there. With h = 64, checkpoint row 1
    // lands in stored row 2 and row 32 in stored row 1. `rows` must be a whole number of heads, or
    // a destination could fall past the end of `out`.
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(out.data() + head_row_source(r, h) * row_bytes, ckpt.data() + r * row_bytes, row_bytes);
    return out;
}

// Gives the stored bytes of `v` for one GGML type id. An id without a case of its own falls
// through to the Q6_K quantizer, so a type added to the tests needs a case here first.
std::vector<uint8_t> encode(uint32_t type, const std::vector<float>& v) {
    switch (type) {
        case ggml::F32: return testing::f32_bytes(v);
        case ggml::F16: return testing::f16_bytes(v);
        case ggml::BF16: return testing::bf16_bytes(v);
        case ggml::Q8_0: return testing::quantize_q8_0(v);
        case ggml::Q4_K: return testing::quantize_q4_k(v);
        default: return testing::quantize_q6_k(v);
    }
}

// Copies out the raw storage of whichever tensor type the variant holds, so a test can compare
// exact bytes with what it wrote. The result is a copy and does not depend on the lifetime of `t`.
std::vector<uint8_t> conversion_storage_bytes(const TypedTensor& t) {
    return std::visit(
        [](const auto& v) -> std::vector<uint8_t> {
            // Types with a `blocks` member are the quantized ones; the rest offer as_span(). The
            // test has to be `if constexpr` inside a generic lambda, since each type has just one
            // of the two and the other branch must not be compiled for it.
            if constexpr (requires { v.blocks; }) {
                const auto* p = reinterpret_cast<const uint8_t*>(v.blocks.data());
                // The sizeof operand is not evaluated, so an empty block list gives an empty
                // vector without touching element 0.
                return std::vector<uint8_t>(p, p + v.blocks.size() * sizeof(v.blocks[0]));
            } else {
                auto span = v.as_span();
                const auto* p = reinterpret_cast<const uint8_t*>(span.data());
                return std::vector<uint8_t>(p, p + span.size_bytes());
            }
        },
        t.storage());
}

// Pins the mapping at the edges of both halves of a head, and past the first head. The other tests
// build their expected rows with head_row_source itself, so an error in the formula could cancel
// out there; these literal values can't.
TEST(QkReorder, HeadRowSourceFollowsTheInterleavedLayout) {
    // h = 64: rows 0..31 from 0, 2, .., 62; rows 32..63 from 1, 3, .., 63; then again from 64.
    EXPECT_EQ(head_row_source(1, 64), 2u);
    EXPECT_EQ(head_row_source(31, 64), 62u);
    // Row 32 is the first of the second half, where the odd rows begin: 2 * (32 - 32) + 1 = 1.
    EXPECT_EQ(head_row_source(32, 64), 1u);
    EXPECT_EQ(head_row_source(63, 64), 63u);
    EXPECT_EQ(head_row_source(64, 64), 64u);
    // Row 97 is row 33 of the second head: 64 + 2 * (33 - 32) + 1 = 67. The head's start has to be
    // added back, or each head would read from the first one.
    EXPECT_EQ(head_row_source(97, 64), 67u);
}

TEST(QkReorder, EveryStoredTypeOfAQueryOrKeyProjectionIsRestoredWithTheModelHeadDim) {
    // Heads of 128 rows: the fixed 64 of the old Q8_0 rule would scramble these.
    const uint32_t types[] = {ggml::F32, ggml::F16, ggml::BF16, ggml::Q8_0, ggml::Q4_K, ggml::Q6_K};
    // 256 rows are two heads of 128. 256 columns make a row exactly one Q4_K or Q6_K block, or
    // eight Q8_0 blocks of 32 values, so no block spans two rows and rows can move as bytes.
    const size_t rows = 256, cols = 256, h = 128;
    for (uint32_t type : types) {
        const auto values = testing::random_floats(rows * cols, 100 + type);
        const auto ckpt = encode(type, values);
        // add_tensor takes dimensions as stored, row length first, hence {cols, rows}; the loaded
        // shape checked below is {rows, cols}.
        GgufWriter g;
        g.llama_geometry("llama", 256, 2, 2);  // head_dim 128
        g.add_tensor("blk.0.attn_q.weight", type, {cols, rows}, interleave_rows(ckpt, rows, h));
        g.add_tensor("blk.0.attn_k.weight", type, {cols, rows}, interleave_rows(ckpt, rows, h));
        // The value projection is written in checkpoint order, so a loader that reordered every
        // attention tensor would fail on it.
        g.add_tensor("blk.0.attn_v.weight", type, {cols, rows}, ckpt);
        ScratchDir dir;
        g.write(dir / "m.gguf");
        auto w = ModelWeights::open(dir / "m.gguf");
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        // The query tensor is asked for by its checkpoint name and by its GGUF name; both must
        // give restored rows, so the reorder can't depend on which spelling the caller used.
        for (const char* name : {"model.layers.0.self_attn.q_proj.weight", "model.layers.0.self_attn.k_proj.weight",
                                 "blk.0.attn_q.weight", "model.layers.0.self_attn.v_proj.weight"}) {
            auto t = w->get_raw(name);
            ASSERT_TRUE(t.ok()) << t.error().to_string();
            EXPECT_EQ(t->shape(), (std::vector<size_t>{rows, cols}));
            // Compares bytes, not decoded floats: quantized blocks have to move unchanged, and a
            // decode and re-encode on the way would show here.
            EXPECT_EQ(conversion_storage_bytes(*t), ckpt) << "type " << type << " " << name;
        }
    }
}

// The tensor name and the geometry both ask for a reorder here, and only the architecture speaks
// against it. Q8_0 with 128 rows matters most, as that shape is reordered in heads of 64 even when
// no geometry is known.
TEST(QkReorder, ArchitecturesWithoutInterleavedHeadsKeepTheirRows) {
    const size_t rows = 128, cols = 64;
    const auto values = testing::random_floats(rows * cols, 7);
    for (uint32_t type : {ggml::F32, ggml::Q8_0}) {
        const auto ckpt = encode(type, values);
        for (const char* arch : {"qwen2", "phi3"}) {
            GgufWriter g;
            // Width 128 over 2 heads gives heads of 64, so the 128 rows are two whole heads and a
            // wrong reorder would succeed quietly instead of failing.
            g.llama_geometry(arch, 128, 2, 2);
            g.add_tensor("blk.0.attn_q.weight", type, {cols, rows}, ckpt);
            ScratchDir dir;
            g.write(dir / "m.gguf");
            auto w = ModelWeights::open(dir / "m.gguf");
            ASSERT_TRUE(w.ok()) << w.error().to_string();
            auto t = w->get_raw("model.layers.0.self_attn.q_proj.weight");
            ASSERT_TRUE(t.ok()) << t.error().to_string();
            EXPECT_EQ(conversion_storage_bytes(*t), ckpt) << arch << " type " << type;
        }
    }
    EXPECT_TRUE(gguf_architecture_interleaves_qk("llama"));
    EXPECT_TRUE(gguf_architecture_interleaves_qk(""));
    EXPECT_FALSE(gguf_architecture_interleaves_qk("qwen2"));
}

// One call of reorder_quantized_qk_blocks. `geometry` is what the caller knows about the heads and
// `head` is the size the rows must be regrouped by; they differ for Q8_0, which can be reordered
// without a geometry.
struct RawCase {
    const char* what;
    DType dtype;
    size_t rows;
    std::string name;
    std::optional<HeadGeometry> geometry;
    std::optional<size_t> head;  // expected head size of the reorder, none = file order
};

// Three things decide together: the name, the dtype and whether a geometry is given. Without a
// geometry the types tried here keep file order, except Q8_0, which falls back to heads of 64 at
// 128 rows but not at 32 or 8193. A given geometry wins over that fallback, as the 128-wide case
// shows.
TEST(QkReorder, WhenRowsAreReorderedAndWhenNot) {
    // The fields are heads, key/value heads and rows per head, so two heads of 64 match the
    // 128-row cases.
    const HeadGeometry g64{2, 2, 64};
    const std::vector<RawCase> cases = {
        {"Q4_K q with geometry", DType::Q4_K, 128, "model.layers.0.self_attn.q_proj.weight", g64, 64},
        {"Q4_K v keeps order", DType::Q4_K, 128, "model.layers.0.self_attn.v_proj.weight", g64, std::nullopt},
        {"Q4_K attn_v keeps order", DType::Q4_K, 128, "blk.0.attn_v.weight", g64, std::nullopt},
        {"Q4_K without geometry", DType::Q4_K, 128, "blk.0.attn_q.weight", std::nullopt, std::nullopt},
        {"Q6_K k without geometry", DType::Q6_K, 128, "blk.0.attn_k.weight", std::nullopt, std::nullopt},
        {"Q6_K k with geometry", DType::Q6_K, 128, "blk.0.attn_k.weight", g64, 64},
        {"Q8_0 32 rows without geometry", DType::Q8_0, 32, "blk.0.attn_k.weight", std::nullopt, std::nullopt},
        {"Q8_0 8193 rows without geometry", DType::Q8_0, 8193, "blk.0.attn_k.weight", std::nullopt, std::nullopt},
        {"Q8_0 128 rows without geometry", DType::Q8_0, 128, "blk.0.attn_k.weight", std::nullopt, 64},
        {"Q8_0 with 128-wide heads", DType::Q8_0, 256, "blk.0.attn_q.weight", HeadGeometry{2, 2, 128}, 128},
        {"F32 q with geometry", DType::F32, 16, "model.layers.1.self_attn.q_proj.weight", HeadGeometry{2, 1, 8}, 8},
        {"F16 q without geometry", DType::F16, 16, "blk.0.attn_q.weight", std::nullopt, std::nullopt},
        {"BF16 fused qkv", DType::BF16, 24, "blk.0.attn_qkv.weight", HeadGeometry{3, 3, 8}, 8},
    };
    for (const RawCase& c : cases) {
        // One quantized block per row: 32 values for Q8_0 and 256 for the K types. The plain float
        // types use 256 as well.
        const size_t cols = c.dtype == DType::Q8_0 ? 32 : 256;
        // Bytes per row for that width: 34, 144 and 210 are single-block sizes, while F32 takes
        // 1024 and the 16-bit floats 512. All are even, which the two-byte fill below relies on.
        const size_t row_bytes = c.dtype == DType::Q8_0   ? 34
                                 : c.dtype == DType::Q4_K ? 144
                                 : c.dtype == DType::Q6_K ? 210
                                 : c.dtype == DType::F32  ? cols * 4
                                                          : cols * 2;
        std::vector<uint8_t> bytes(c.rows * row_bytes);
        for (size_t r = 0; r < c.rows; ++r)
            for (size_t i = 0; i < row_bytes; i += 2) {  // row id in every 16-bit word keeps f16 scales finite
                // Low byte first, then the high byte cut to six bits. The largest id, 8192, is
                // 0x2000 and survives the mask, so every row stays distinct and a misplaced one
                // can't match by accident.
                bytes[r * row_bytes + i] = static_cast<uint8_t>(r);
                bytes[r * row_bytes + i + 1] = static_cast<uint8_t>(r >> 8) & 0x3f;
            }
        // `bytes` is passed without a move because it is the reference for the comparison below.
        RawTensor raw = RawTensor::owned(c.name, {c.rows, cols}, c.dtype, bytes);
        auto t = reorder_quantized_qk_blocks(raw, c.geometry);
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().to_string();
        const auto out = conversion_storage_bytes(*t);
        ASSERT_EQ(out.size(), bytes.size()) << c.what;
        for (size_t r = 0; r < c.rows; ++r) {
            // Row r of the result must equal this row of the input: for heads of 8, row 4 comes
            // from row 1. Without an expected head size the row has to stay where it was.
            const size_t src = c.head ? head_row_source(r, *c.head) : r;
            ASSERT_EQ(std::memcmp(out.data() + r * row_bytes, bytes.data() + src * row_bytes, row_bytes), 0)
                << c.what << " row " << r;
        }
    }
}

TEST(QkReorder, DebugMessagesNameTheTensor) {
    // Must exist before the calls, since it only collects what is logged while it is alive.
    log::ScopedCapture cap;
    std::vector<uint8_t> q8(32 * 34, 0);
    (void)reorder_quantized_qk_blocks(RawTensor::owned("blk.0.attn_q.weight", {32, 32}, DType::Q8_0, q8), std::nullopt);
    // The message appears even though 32 rows without a geometry stay in file order, so it tells
    // that the Q8_0 path was entered, not that rows moved.
    EXPECT_EQ(cap.sink().count_containing("reordering Q8_0 blocks for 'blk.0.attn_q.weight' [32, 32]"), 1u);
    std::vector<uint8_t> q4(128 * 144, 0);
    (void)reorder_quantized_qk_blocks(RawTensor::owned("x.q_proj", {128, 256}, DType::Q4_K, q4), HeadGeometry{2, 2, 64});
    EXPECT_EQ(cap.sink().count_containing("reordering Q4_K blocks for 'x.q_proj' [128, 256] with head_dim=64"), 1u);
    // Checked on every captured record: the target is a fixed string that doesn't follow the C++
    // namespace, so log filters depend on this exact spelling.
    for (const auto& r : cap.sink().records()) EXPECT_EQ(r.target, "vemrix_transformers::weights::gguf_conversion");
}

TEST(QkReorder, FailuresNameTheTensor) {
    // The dtype is refused whatever the name, as plain 'w' shows. The row errors are for
    // projections: 12 rows leave 4 over after a head of 8, and 96 rows leave 32 over after the
    // fallback head of 64.
    const std::pair<RawTensor, std::string> cases[] = {
        {RawTensor::owned("blk.0.attn_q.weight", {3}, DType::U32, std::vector<uint8_t>(12)),
         "unsupported dtype U32 for tensor 'blk.0.attn_q.weight'"},
        {RawTensor::owned("w", {1, 256}, DType::Q5_K, std::vector<uint8_t>(176)), "unsupported dtype Q5_K for tensor 'w'"},
        {RawTensor::owned("blk.0.attn_q.weight", {12, 4}, DType::F32, std::vector<uint8_t>(192)),
         "cannot restore the head row order of 'blk.0.attn_q.weight': its 12 rows are not whole heads of an even size 8"},
        {RawTensor::owned("blk.0.attn_k.weight", {96, 32}, DType::Q8_0, std::vector<uint8_t>(96 * 34)),
         "cannot restore the head row order of 'blk.0.attn_k.weight': its 96 rows are not whole heads of an even size 64"},
    };
    for (const auto& [raw, message] : cases) {
        // Only the F32 case gets a geometry, with heads of 8. The Q8_0 case has to go without one
        // to reach the fallback size of 64 named in its message.
        const std::optional<HeadGeometry> geometry =
            raw.dtype == DType::F32 ? std::optional<HeadGeometry>(HeadGeometry{1, 1, 8}) : std::nullopt;
        auto t = reorder_quantized_qk_blocks(raw, geometry);
        ASSERT_FALSE(t.ok()) << message;
        EXPECT_EQ(t.error().to_string(), message);
    }
    // A head size of zero must come back as an ordinary error, before anything divides by it.
    auto zero = reorder_quantized_qk_blocks(RawTensor::owned("q_proj", {2, 1}, DType::F32, std::vector<uint8_t>(8)),
                                            HeadGeometry{1, 1, 0});
    EXPECT_EQ(zero.error().to_string(),
              "cannot restore the head row order of 'q_proj': its 2 rows are not whole heads of an even size 0");
}

// The match works on part of the name, so both naming schemes and a bare "k_proj" count, as does
// the fused qkv. It is case-sensitive, and sharing the "attn_" prefix is not enough.
TEST(QkReorder, ProjectionNames) {
    for (const char* yes : {"model.layers.3.self_attn.q_proj.weight", "blk.3.attn_k.weight", "blk.3.attn_qkv.weight",
                            "k_proj"})
        EXPECT_TRUE(is_qk_projection(yes)) << yes;
    for (const char* no : {"model.layers.3.self_attn.v_proj.weight", "blk.3.attn_v.weight", "blk.3.attn_output.weight",
                           "Q_PROJ", "attn_norm"})
        EXPECT_FALSE(is_qk_projection(no)) << no;
}

// ---- configuration text ----

std::string config_of(const GgufWriter& g) {
    // Goes through the real loader from memory, so the tests cover how metadata is decoded as well
    // as how it is written out.
    auto l = GgufLoader::from_mapping(MappedFile::from_bytes(g.bytes()));
    EXPECT_TRUE(l.ok()) << l.error().to_string();
    auto text = gguf_metadata_to_config(**l);
    EXPECT_TRUE(text.ok());
    return *text;
}

// Compares the whole text, which fixes the alphabetical key order and the lack of spaces too.
// Missing values are written as null instead of being left out; only the architecture, the epsilon
// and the rope base have defaults.
TEST(GgufConfig, NoMetadataGivesTheDefaults) {
    EXPECT_EQ(config_of(GgufWriter()),
              "{\"architecture\":\"llama\",\"bos_token_id\":null,\"eos_token_id\":null,\"hidden_size\":null,"
              "\"intermediate_size\":null,\"max_position_embeddings\":null,\"num_attention_heads\":null,"
              "\"num_hidden_layers\":null,\"num_key_value_heads\":null,\"rms_norm_eps\":0.00001,"
              "\"rope_scaling\":null,\"rope_theta\":10000.0,\"vocab_size\":null}");
}

// Integer fields refuse floats, negative numbers and numeric strings, and become null. A 64-bit
// value keeps its low 32 bits, so 2^32 + 5 blocks read as 5. A float field does accept an integer,
// so 1000000 becomes 1000000.0. The llama.* width is ignored because the file says qwen2.
TEST(GgufConfig, KeysFollowTheArchitectureAndReadingsRefuseOtherKinds) {
    GgufWriter g;
    g.set("general.architecture", GgufValue::string("qwen2"))
        .set("qwen2.embedding_length", GgufValue::u32(896))
        .set("qwen2.feed_forward_length", GgufValue::f32(896.5f))
        .set("qwen2.block_count", GgufValue::u64((1ull << 32) + 5))
        .set("qwen2.attention.head_count", GgufValue::i32(-3))
        .set("qwen2.attention.head_count_kv", GgufValue::string("2"))
        .set("qwen2.context_length", GgufValue::i64(32768))
        .set("qwen2.vocab_size", GgufValue::u32(151936))
        .set("qwen2.rope.freq_base", GgufValue::u32(1000000))
        .set("qwen2.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f))
        .set("tokenizer.ggml.bos_token_id", GgufValue::u32(151643))
        .set("tokenizer.ggml.eos_token_id", GgufValue::u16(7))
        .set("llama.embedding_length", GgufValue::u32(1));
    const std::string text = config_of(g);
    EXPECT_EQ(text,
              "{\"architecture\":\"qwen2\",\"bos_token_id\":151643,\"eos_token_id\":7,\"hidden_size\":896,"
              "\"intermediate_size\":null,\"max_position_embeddings\":32768,\"num_attention_heads\":null,"
              "\"num_hidden_layers\":5,\"num_key_value_heads\":null,\"rms_norm_eps\":0.000001,"
              "\"rope_scaling\":null,\"rope_theta\":1000000.0,\"vocab_size\":151936}");
    const auto j = nlohmann::json::parse(text);
    // The decimal text must parse back to the very same float, not just a close one.
    EXPECT_EQ(j["rms_norm_eps"].get<float>(), 1e-6f);

    // An architecture that isn't a string counts as absent, so both the name and the key prefix
    // fall back to llama.
    GgufWriter numeric_arch;
    numeric_arch.set("general.architecture", GgufValue::u32(5)).set("llama.embedding_length", GgufValue::u32(64));
    EXPECT_EQ(nlohmann::json::parse(config_of(numeric_arch))["hidden_size"], 64);
    EXPECT_EQ(nlohmann::json::parse(config_of(numeric_arch))["architecture"], "llama");
}

// Without a size key the vocabulary is counted from the token list or from the rows of the
// embedding table.
TEST(GgufConfig, VocabularyIsTheFilesOwn) {
    GgufWriter tokens;
    tokens.set("general.architecture", GgufValue::string("qwen2"))
        .set("tokenizer.ggml.tokens", GgufValue::array(testing::GgufType::String, {GgufValue::string("a"), GgufValue::string("b"),
                                                                          GgufValue::string("c")}));
    EXPECT_EQ(nlohmann::json::parse(config_of(tokens))["vocab_size"], 3);
    GgufWriter rows;
    rows.set("general.architecture", GgufValue::string("qwen2"))
        .add_f32("token_embd.weight", {5, 2}, std::vector<float>(10, 0.0f));
    EXPECT_EQ(nlohmann::json::parse(config_of(rows))["vocab_size"], 5);
    // Added to the same writer, so the explicit key and the 5 embedding rows now disagree, and the
    // key wins.
    rows.set("general.vocabulary_size", GgufValue::u32(7));
    EXPECT_EQ(nlohmann::json::parse(config_of(rows))["vocab_size"], 7);
    // No architecture is set, so the llama prefix applies by default. This is one of two accepted
    // spellings of the original context length; the next test uses the other.
    GgufWriter scaled;
    scaled.set("llama.rope.scaling.type", GgufValue::string("llama3"))
        .set("llama.rope.scaling.original_context_length", GgufValue::u32(4096));
    EXPECT_EQ(nlohmann::json::parse(config_of(scaled))["rope_scaling"]["original_max_position_embeddings"], 4096);
}

TEST(GgufConfig, RopeScalingNeedsItsTypeAndTakesDefaults) {
    GgufWriter g;
    g.set("general.architecture", GgufValue::string("llama"))
        .set("llama.rope.scaling.type", GgufValue::string("llama3"))
        .set("llama.rope.freq_base", GgufValue::f32(500000.0f));
    // Parsing and dumping again sorts the keys, so this checks the values only. The raw text is
    // searched below to cover order and number format.
    EXPECT_EQ(nlohmann::json::parse(config_of(g))["rope_scaling"].dump(),
              R"({"factor":32.0,"high_freq_factor":4.0,"low_freq_factor":1.0,"original_max_position_embeddings":8192,"rope_type":"llama3"})");
    EXPECT_NE(config_of(g).find(
                  "\"rope_scaling\":{\"factor\":32.0,\"high_freq_factor\":4.0,\"low_freq_factor\":1.0,"
                  "\"original_max_position_embeddings\":8192,\"rope_type\":\"llama3\"},\"rope_theta\":500000.0,"),
              std::string::npos);
    g.set("llama.rope.scaling.factor", GgufValue::f32(8.0f)).set("llama.rope.scaling.orig_ctx_len", GgufValue::u32(4096));
    EXPECT_EQ(nlohmann::json::parse(config_of(g))["rope_scaling"]["factor"], 8.0);
    EXPECT_EQ(nlohmann::json::parse(config_of(g))["rope_scaling"]["original_max_position_embeddings"], 4096);

    // A factor alone does not switch scaling on: without the type the whole object is null.
    GgufWriter no_type;
    no_type.set("llama.rope.scaling.factor", GgufValue::f32(8.0f));
    EXPECT_TRUE(nlohmann::json::parse(config_of(no_type))["rope_scaling"].is_null());

    // A quote and a byte that is not valid UTF-8. The quote must be escaped and the 0xff replaced
    // by U+FFFD, whose UTF-8 form is EF BF BD, or the text would not be valid JSON.
    GgufWriter odd_arch;
    odd_arch.set("general.architecture", GgufValue::string("we\"ird\xff"));
    const std::string text = config_of(odd_arch);
    EXPECT_EQ(text.rfind("{\"architecture\":\"we\\\"ird\xEF\xBF\xBD\",", 0), 0u) << text;
    EXPECT_EQ(config_of(odd_arch), text);  // the same every time
}

// The digits are the fewest that still name the same float: 123456789 is stored as 123456792, and
// 12345679 followed by a zero is enough to find it again. Whole numbers in plain form keep a ".0";
// 1e-7 and 1e13 already use an exponent.
TEST(GgufConfig, FloatsAreWrittenInTheirShortestText) {
    const std::pair<float, const char*> cases[] = {
        {10000.0f, "10000.0"}, {1e-5f, "0.00001"},  {1e-6f, "0.000001"},   {1e-7f, "1e-7"},
        {0.5f, "0.5"},         {-2.25f, "-2.25"},   {0.0f, "0.0"},         {1.5e20f, "1.5e20"},
        {1e13f, "1e13"},       {123456789.0f, "123456790.0"}, {3.4028235e38f, "3.4028235e38"},
        {1.17549435e-38f, "1.1754944e-38"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(f32_json_text(v), text);
    // JSON has no infinity or NaN, so both become null.
    EXPECT_EQ(f32_json_text(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(f32_json_text(std::nanf("")), "null");
    for (float v : testing::random_floats(2000, 9, -1e6f, 1e6f)) {
        // The two factors bring values of up to 1e6 down to 1e-3 and up to 1e18, so plain and
        // exponent forms are both tried.
        for (float x : {v, v * 1e-9f, v * 1e12f}) {
            const std::string t = f32_json_text(x);
            EXPECT_EQ(std::strtof(t.c_str(), nullptr), x) << t;
            EXPECT_TRUE(nlohmann::json::accept(t)) << t;
        }
    }
}

}  // namespace
}  // namespace vemrix
