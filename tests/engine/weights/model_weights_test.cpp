// The weights facade: opening paths, conversions, model-type tests, and the
// stories260k model read from safetensors and from GGUF.
#include "engine/weights/model_weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "engine/base/log.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/weights/gguf_loader.h"
#include "engine/weights/mmap_cache.h"
#include "engine/weights/safetensors_loader.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::GgufValue;
using testing::GgufWriter;
using testing::SafetensorsWriter;
using testing::ScratchDir;

// The tests open model files through ModelWeights and compare the tensors with the values written,
// or with the same model stored in the other format. Most build their files in a ScratchDir, open
// a path, and fetch tensors by name with get_raw, get_array1 or get_array2. loader() gives the
// bytes as the file stores them, which shows where the facade has reordered or copied something.
// Several tests also follow memory: whether a tensor borrows from the mapping, how long it keeps
// the file mapped, and which source pages stay resident. Errors are mostly compared as full text,
// so rewording a message breaks tests here.
const std::filesystem::path kStories = std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "models" / "stories260k";

// Copies a tensor's storage out as plain bytes whatever its element type, so that two tensors can
// be compared bit for bit and not by float equality.
std::vector<uint8_t> weights_storage_bytes(const TypedTensor& t) {
    return std::visit(
        [](const auto& v) -> std::vector<uint8_t> {
            using V = std::decay_t<decltype(v)>;
            // Block-quantized storage is recognized by its blocks member. The branch is chosen at
            // compile time, so as_span() is not required of types that have blocks.
            if constexpr (requires { v.blocks; }) {
                const auto* p = reinterpret_cast<const uint8_t*>(v.blocks.data());
                // The length is the number of blocks times the size of one block, since a block
                // packs many values.
                return std::vector<uint8_t>(p, p + v.blocks.size() * sizeof(v.blocks[0]));
            } else {
                auto span = v.as_span();
                const auto* p = reinterpret_cast<const uint8_t*>(span.data());
                return std::vector<uint8_t>(p, p + span.size_bytes());
                (void)sizeof(V);
            }
        },
        t.storage());
}

TEST(ModelWeights, Stories260kGgufYieldsTheSafetensorsTensorsNameByName) {
    auto st = ModelWeights::open(kStories);
    // Naming the GGUF file directly selects it, while the directory above opens as safetensors.
    auto gg = ModelWeights::open(kStories / "model.gguf");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    ASSERT_TRUE(gg.ok()) << gg.error().to_string();
    EXPECT_FALSE(st->is_gguf());
    EXPECT_TRUE(gg->is_gguf());
    // as_any gives null when the loader is of another type, so the pointer is checked before the
    // shard header is read.
    const auto* loader = st->loader().as_any<SafetensorsLoader>();
    ASSERT_NE(loader, nullptr);
    const std::vector<std::string> names = loader->shards()[0].header.names();
    ASSERT_EQ(names.size(), 47u);
    // Counts the tensors whose bytes in the GGUF file differ from the checkpoint, although the
    // facade returns them equal.
    size_t reordered = 0;
    for (const std::string& name : names) {
        auto a = st->get_raw(name);
        auto b = gg->get_raw(name);
        ASSERT_TRUE(a.ok() && b.ok()) << name;
        EXPECT_EQ(a->dtype(), DType::F32) << name;
        EXPECT_EQ(b->dtype(), DType::F32) << name;
        EXPECT_EQ(a->shape(), b->shape()) << name;
        EXPECT_EQ(weights_storage_bytes(*a), weights_storage_bytes(*b)) << name;
        // The file itself holds the query/key rows interleaved.
        auto raw = gg->loader().get_raw(name);
        ASSERT_TRUE(raw.ok());
        // raw comes from the loader and shows the file's own row order; gg->get_raw above has
        // already put the rows back. A difference here therefore marks a tensor that needed
        // reordering.
        if (std::memcmp(raw->bytes.data(), weights_storage_bytes(*a).data(), raw->bytes.size()) != 0)
            ++reordered;
    }
    EXPECT_EQ(reordered, 10u);  // q and k of 5 layers
    // Tied output matrix.
    auto lm = gg->get_array2("lm_head.weight");
    auto emb = st->get_array2("model.embed_tokens.weight");
    ASSERT_TRUE(lm.ok() && emb.ok());
    EXPECT_EQ(lm->to_vector(), emb->to_vector());
    // The text is compared exactly, so the alphabetical key order and the number forms, such as
    // 0.00001 and 10000.0, are part of what is checked.
    EXPECT_EQ(gg->config_json(),
              "{\"architecture\":\"llama\",\"bos_token_id\":1,\"eos_token_id\":2,\"hidden_size\":64,"
              "\"intermediate_size\":172,\"max_position_embeddings\":512,\"num_attention_heads\":8,"
              "\"num_hidden_layers\":5,\"num_key_value_heads\":4,\"rms_norm_eps\":0.00001,\"rope_scaling\":null,"
              "\"rope_theta\":10000.0,\"vocab_size\":512}");
    EXPECT_EQ(st->config_model_type(), "llama");
    const auto* g = gg->loader().as_any<GgufLoader>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->head_info(), (HeadGeometry{8, 4, 8}));
}

TEST(ModelWeights, ChoosesTheFormatByPathAndContents) {
    ScratchDir dir;
    SafetensorsWriter st;
    st.add_f32("w", {1}, std::vector<float>{1.0f});
    GgufWriter gg;
    // The two writers store different values under the same name, so the value read back tells
    // which file was used.
    gg.add_f32("w", {1}, std::vector<float>{2.0f});

    std::filesystem::create_directory(dir / "both");
    st.write(dir / "both" / "model.safetensors");
    gg.write(dir / "both" / "model.gguf");
    auto both = ModelWeights::open(dir / "both");
    ASSERT_TRUE(both.ok());
    // When a directory holds both formats, safetensors wins.
    EXPECT_FALSE(both->is_gguf());
    EXPECT_EQ(both->config_json(), "{}");  // no config.json

    std::filesystem::create_directory(dir / "gguf");
    gg.write(dir / "gguf" / "weights.gguf");
    testing::write_text(dir / "gguf" / "notes.txt", "x");
    // With no safetensors present, the GGUF file is found by its extension: its name is not
    // model.gguf, and the text file beside it is ignored.
    auto only = ModelWeights::open(dir / "gguf");
    ASSERT_TRUE(only.ok()) << only.error().to_string();
    EXPECT_TRUE(only->is_gguf());
    EXPECT_EQ(only->get_array1("w")->to_vector(), std::vector<float>{2.0f});

    std::filesystem::create_directory(dir / "index");
    // The shard is called s1.safetensors, so this directory has to open without a
    // model.safetensors.
    testing::write_sharded_safetensors(dir / "index", {{"s1.safetensors", st}});
    EXPECT_TRUE(ModelWeights::open(dir / "index").ok());

    gg.write(dir / "CAPS.GGUF");
    std::filesystem::create_directory(dir / "none");
    testing::write_text(dir / "none" / "readme.txt", "x");
    // Four refusals share one message: an extension in capitals, a safetensors file named directly
    // instead of its directory, a directory without weights, and a path that does not exist. The
    // message repeats the path as it was passed in.
    for (const std::filesystem::path& p :
         {dir / "CAPS.GGUF", dir / "both" / "model.safetensors", dir / "none", dir / "missing"}) {
        auto r = ModelWeights::open(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().to_string(), "no supported weight format found at " + p.string());
    }
    // A GGUF file's own errors pass through unchanged.
    testing::write_text(dir / "bad.gguf", "GGMLxxxx");
    // The four bytes G, G, M, L are 47 47 4d 4c, which read as a little-endian number give
    // 0x4c4d4747.
    EXPECT_EQ(ModelWeights::open(dir / "bad.gguf").error().to_string(), "invalid GGUF magic number: 0x4c4d4747");
}

TEST(ModelWeights, ModelTypeTestsReadTheConfigText) {
    ScratchDir dir;
    SafetensorsWriter st;
    st.add_f32("w", {1}, std::vector<float>{1.0f});
    st.write(dir / "model.safetensors");
    struct Case {
        std::string config;
        bool roberta, distilbert, distilroberta, mpnet;
    };
    // Letter case is ignored but the whole name must match, so xlm-roberta and distilroberta do
    // not count as roberta. A model_type that is not a string, or text that is not JSON, answers
    // false to all four tests and does not stop the model from opening.
    const Case cases[] = {
        {R"({"model_type": "RoBERTa"})", true, false, false, false},
        {R"({"model_type": "xlm-roberta"})", false, false, false, false},
        {R"({"model_type": "DistilBERT"})", false, true, false, false},
        {R"({"model_type": "distilroberta"})", false, false, true, false},
        {R"({"model_type": "MPNET"})", false, false, false, true},
        {R"({"model_type": 3})", false, false, false, false},
        {"not json", false, false, false, false},
    };
    for (const Case& c : cases) {
        // The weights file stays the same; each round replaces the configuration and opens the
        // directory again to read it.
        testing::write_text(dir / "config.json", c.config);
        auto w = ModelWeights::open(dir.path());
        ASSERT_TRUE(w.ok());
        // The text comes back exactly as written, even when it cannot be parsed.
        EXPECT_EQ(w->config_json(), c.config);
        EXPECT_EQ(w->is_roberta(), c.roberta) << c.config;
        EXPECT_EQ(w->is_distilbert(), c.distilbert) << c.config;
        EXPECT_EQ(w->is_distilroberta(), c.distilroberta) << c.config;
        EXPECT_EQ(w->is_mpnet(), c.mpnet) << c.config;
    }
    // The byte 0xff cannot occur in UTF-8, so the configuration is replaced by an empty object and
    // opening still succeeds.
    testing::write_file(dir / "config.json", std::vector<uint8_t>{'{', 0xff, '}'});
    EXPECT_EQ(ModelWeights::open(dir.path())->config_json(), "{}");  // not UTF-8
    // A GGUF configuration has no model_type.
    GgufWriter gg;
    gg.add_f32("w", {1}, std::vector<float>{1.0f});
    gg.write(dir / "m.gguf");
    auto g = ModelWeights::open(dir / "m.gguf");
    EXPECT_FALSE(g->config_model_type().has_value());
    EXPECT_FALSE(g->is_roberta() || g->is_distilbert() || g->is_distilroberta() || g->is_mpnet());
}

TEST(ModelWeights, TensorsComeOutOwnedInTheirStoredType) {
    ScratchDir dir;
    SafetensorsWriter st;
    const std::vector<uint32_t> ids{1, 2};
    // These values are exact in half precision and in bfloat16, so after widening to float they
    // can be compared for equality.
    st.add_f16("half", {2, 2}, std::vector<float>{1, 2, 3, 4})
        .add_bf16("brain", {3}, std::vector<float>{1, -1, 0.5f})
        .add_f32("full", {2, 1, 2}, std::vector<float>{1, 2, 3, 4})
        .add_u32("ids", {2}, ids);
    st.write(dir / "model.safetensors");
    auto w = ModelWeights::open(dir.path());
    ASSERT_TRUE(w.ok());
    auto h = w->get_raw("half");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->dtype(), DType::F16);
    EXPECT_EQ(h->shape(), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(w->get_array2("half")->to_vector(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(w->get_array1("brain")->to_vector(), (std::vector<float>{1, -1, 0.5f}));
    EXPECT_EQ(w->get_raw("full")->shape(), (std::vector<size_t>{2, 1, 2}));
    // The U32 tensor does not prevent opening the file; the error comes when it is asked for.
    EXPECT_EQ(w->get_raw("ids").error().to_string(), "unsupported dtype for conversion: U32");
    EXPECT_EQ(w->get_raw("nope").error().to_string(), "tensor 'nope' not found in model");
    EXPECT_EQ(w->get_array1("nope").error().to_string(), "tensor 'nope' not found in model");
    // A failed conversion is prefixed with the tensor's name, whereas the not-found message above
    // already contains it and gets no prefix.
    EXPECT_EQ(w->get_array2("brain").error().to_string(), "failed to load 'brain': Cannot convert rank-1 tensor to Array2");

    // Owned storage outlives the handle and the loader.
    TypedTensor kept = *ModelWeights::open(dir.path())->get_raw("half");
    // The stored shape is 2 by 2, yet to_array1 succeeds and gives the four values in row order.
    // The reverse, a rank-1 tensor as Array2, is refused above.
    EXPECT_EQ(std::move(kept).to_array1()->to_vector(), (std::vector<float>{1, 2, 3, 4}));

    GgufWriter gg;
    gg.add_q6_k("blk.0.ffn_down.weight", 1, 256, testing::random_floats(256, 5));
    gg.write(dir / "q.gguf");
    auto q = ModelWeights::open(dir / "q.gguf");
    // The file stores blk.0.ffn_down.weight, but the lookup and the error both use the checkpoint
    // name.
    EXPECT_EQ(q->get_array1("model.layers.0.mlp.down_proj.weight").error().to_string(),
              "failed to load 'model.layers.0.mlp.down_proj.weight': Cannot convert quantized matrix type Q6_K to "
              "Array1");
    EXPECT_EQ(q->get_array2("model.layers.0.mlp.down_proj.weight")->shape(), (Shape{1, 256}));
}

// Whether `bytes` lie inside the mapping of `file`.
bool inside_mapping(std::span<const uint8_t> bytes, const std::filesystem::path& file) {
    // This relies on the cache: while the weights hold the file mapped, the request returns that
    // same mapping and the addresses can be compared. If nobody held it, a new mapping could lie
    // elsewhere.
    const SharedMapping m = get_or_map_file(file).value();
    // Empty spans are rejected so that a tensor without bytes cannot pass. The end may equal the
    // end of the mapping because it points one past the last byte.
    return !bytes.empty() && bytes.data() >= m->data() &&
           bytes.data() + bytes.size() <= m->data() + m->size();
}

TEST(ModelWeights, TensorsUsedAsStoredAreReadInPlaceFromTheMapping) {
    ScratchDir dir;
    // Large enough to be read in place (64 KiB and more).
    const std::vector<float> v = testing::random_floats(512 * 256, 7);
    SafetensorsWriter st;
    st.add_f32("a", {512, 256}, v).add_bf16("b", {512, 256}, v).add_f16("h", {512, 256}, v);
    st.add_f32("small", {64, 64}, testing::random_floats(64 * 64, 3));
    st.write(dir / "model.safetensors");
    GgufWriter gg;
    // Q4_K is the smallest of these: 512 rows of one 144-byte block each make 72 KiB, still above
    // the 64 KiB limit.
    gg.add_q8_0("blk.0.ffn_up.weight", 512, 256, v)
        .add_q4_k("blk.0.ffn_gate.weight", 512, 256, v)
        .add_q6_k("blk.0.ffn_down.weight", 512, 256, v)
        .add_f16("blk.0.attn_v.weight", {512, 256}, v);
    gg.write(dir / "m.gguf");

    // Taken before either file is opened, so the checks below count just the mappings this test
    // adds.
    const size_t entries = mmap_cache_entry_count();
    // Declared outside the block so that one tensor can outlive both sets of weights.
    std::optional<TypedTensor> kept;
    {
        auto w = ModelWeights::open(dir.path());
        auto g = ModelWeights::open(dir / "m.gguf");
        ASSERT_TRUE(w.ok() && g.ok());
        for (const auto& [weights, file, name] :
             std::initializer_list<std::tuple<ModelWeights*, std::filesystem::path, const char*>>{
                 {&*w, dir / "model.safetensors", "a"},
                 {&*w, dir / "model.safetensors", "b"},
                 {&*w, dir / "model.safetensors", "h"},
                 {&*g, dir / "m.gguf", "model.layers.0.mlp.up_proj.weight"},
                 {&*g, dir / "m.gguf", "model.layers.0.mlp.gate_proj.weight"},
                 {&*g, dir / "m.gguf", "model.layers.0.mlp.down_proj.weight"},
                 {&*g, dir / "m.gguf", "model.layers.0.self_attn.v_proj.weight"}}) {
            auto t = weights->get_raw(name);
            ASSERT_TRUE(t.ok()) << name;
            EXPECT_TRUE(t->is_borrowed()) << name;
            const auto raw = weights->loader().get_raw(name);
            // An equal address, not merely equal content, shows that nothing was copied.
            EXPECT_EQ(t->storage_bytes().data(), raw->bytes.data()) << name;
            EXPECT_EQ(t->storage_bytes().size(), raw->bytes.size()) << name;
            EXPECT_TRUE(inside_mapping(t->storage_bytes(), file)) << name;
        }
        // A widened copy is owned; an F32 array is the stored bytes themselves.
        EXPECT_FALSE(w->get_array2("b")->is_borrowed());
        // The array form of an F32 tensor needs no conversion, so it can go on borrowing, unlike
        // the BF16 one above.
        EXPECT_TRUE(w->get_array2("a")->is_borrowed());
        // A small tensor (16 KiB) is copied.
        EXPECT_FALSE(w->get_raw("small")->is_borrowed());
        EXPECT_EQ(w->get_array2("small")->to_vector(), testing::random_floats(64 * 64, 3));
        kept = *w->get_raw("a");
        // Seven tensors were read, but they come from two files, so the cache has two more
        // entries.
        EXPECT_EQ(mmap_cache_entry_count(), entries + 2);
    }
    // The tensor keeps its file mapped after the weights are gone, and only it.
    EXPECT_EQ(mmap_cache_entry_count(), entries + 1);
    EXPECT_EQ(std::move(*kept).to_array2()->to_vector(), v);
    // Moving out of an optional leaves it engaged. The reset destroys the tensor, so that nothing
    // in this test can still hold the file when the count is checked.
    kept.reset();
    EXPECT_EQ(mmap_cache_entry_count(), entries);
}

TEST(ModelWeights, CopiedTensorsLeaveTheirSourcePagesOutOfTheResidentSet) {
    ScratchDir dir;
    // 1024 rows of a Q4_K query projection (heads of 64 rows, 144 KiB): put
    // back into checkpoint order, so copied; its value projection is not.
    const std::vector<float> q = testing::random_floats(1024 * 256, 8);
    GgufWriter gg;
    gg.llama_geometry("llama", 256, 4, 4);
    gg.add_q4_k("blk.0.attn_q.weight", 1024, 256, q).add_q4_k("blk.0.attn_v.weight", 1024, 256, q);
    gg.add_f32("blk.0.attn_norm.weight", {256}, testing::random_floats(256, 10));
    gg.write(dir / "m.gguf");
    // A misaligned F32 tensor (after a 2-byte one) is copied as well.
    SafetensorsWriter st;
    // The F32 tensor has 256 by 256 values, 256 KiB, well over the in-place limit, so its size is
    // not the reason for the copy.
    st.add_bf16("pad", {1}, std::vector<float>{1})
        .add_f32("odd", {256, 256}, testing::random_floats(256 * 256, 9));
    st.write(dir / "model.safetensors");

    auto g = ModelWeights::open(dir / "m.gguf");
    auto w = ModelWeights::open(dir.path());
    ASSERT_TRUE(g.ok() && w.ok());
    // copied states the expected outcome, and the checks after get_raw branch on it.
    struct Case {
        ModelWeights* weights;
        const char* name;
        bool copied;
    } cases[] = {{&*g, "model.layers.0.self_attn.q_proj.weight", true},
                 {&*g, "model.layers.0.self_attn.v_proj.weight", false},
                 {&*g, "model.layers.0.input_layernorm.weight", true},  // small
                 {&*w, "odd", true}};
    for (const Case& c : cases) {
        // The span points into the mapping that the weights keep alive, so the same addresses can
        // be examined before and after the tensor is fetched.
        const std::span<const uint8_t> source = c.weights->loader().get_raw(c.name)->bytes;
        uint64_t sum = 0;
        for (uint8_t b : source) sum += b;  // every page of it resident now
        // Using the sum in a check keeps the reads from being optimized away; without them the
        // pages might not be resident at all.
        ASSERT_GT(sum, 0u);
        // This must hold before the fetch; otherwise a later zero could mean that the pages were
        // never loaded.
        ASSERT_GE(resident_mapped_bytes(source), source.size()) << c.name;
        auto t = c.weights->get_raw(c.name);
        ASSERT_TRUE(t.ok()) << c.name;
        EXPECT_EQ(t->is_borrowed(), !c.copied) << c.name;
        if (c.copied) {
            // Once copied, the source is no longer needed in memory, so the tensor does not take
            // up room twice.
            EXPECT_EQ(resident_mapped_bytes(source), 0u) << c.name;
        } else {
            // A borrowed tensor is still read from these pages, so fetching it must leave them
            // resident.
            EXPECT_GE(resident_mapped_bytes(source), source.size()) << c.name;
        }
    }
}

TEST(ModelWeights, ConversionErrorsNameTheTensor) {
    // Builds a zero-filled tensor whose byte count is given separately from its shape, so the two
    // can be made to disagree.
    auto raw = [](std::string name, std::vector<size_t> shape, DType dt, size_t bytes) {
        return RawTensor::owned(std::move(name), std::move(shape), dt, std::vector<uint8_t>(bytes, 0));
    };
    // Each case breaks one rule. Three F32 values need 12 bytes, not 8, and three F16 values need
    // 6, not 5. The nine-dimensional tensor has the right 4 bytes, so its rank alone is refused. A
    // row of 40 does not divide into blocks of 32, and two Q4_K rows of 256 need 2 x 144 = 288
    // bytes.
    const std::pair<RawTensor, std::string> cases[] = {
        {raw("d", {3}, DType::F32, 8), "ShapeError/IncompatibleShape: incompatible shapes"},
        {raw("d", {3}, DType::F16, 5), "ShapeError/IncompatibleShape: incompatible shapes"},
        {raw("d", std::vector<size_t>(9, 1), DType::F32, 4), "tensor 'd' has 9 dimensions, more than the 8 supported"},
        {raw("q", {}, DType::Q8_0, 34), "block-quantized tensor 'q' must have 1 or 2 dimensions, its shape is []"},
        {raw("q", {1, 2, 32}, DType::Q8_0, 68),
         "block-quantized tensor 'q' must have 1 or 2 dimensions, its shape is [1, 2, 32]"},
        {raw("q", {2, 40}, DType::Q8_0, 68),
         "block-quantized tensor 'q' has rows of 40 values, not whole Q8_0 blocks of 32"},
        {raw("q", {2, 256}, DType::Q4_K, 144), "tensor 'q' holds 144 bytes but its shape [2, 256] of Q4_K needs 288"},
        {raw("u", {1}, DType::Q5_K, 176), "unsupported dtype for conversion: Q5_K"},
    };
    for (const auto& [r, message] : cases) {
        // convert_raw_dtype is called directly, so the messages come without the prefix that the
        // facade's getters add.
        auto t = convert_raw_dtype(r);
        ASSERT_FALSE(t.ok()) << message;
        EXPECT_EQ(t.error().to_string(), message);
    }
}

TEST(ModelWeights, DebugLoggingPrintsTheGgufTensorListing) {
    ScratchDir dir;
    GgufWriter gg;
    // The tensors are added as b, then a, while the listing is sorted by name. The shape {1, 3} is
    // listed as [3], and its 3 floats make the 12 bytes shown.
    gg.add_f32("b", {2}, std::vector<float>{1, 2}).add_f32("a", {1, 3}, std::vector<float>{1, 2, 3});
    gg.write(dir / "m.gguf");
    ::testing::internal::CaptureStdout();
    { ASSERT_TRUE(ModelWeights::open(dir / "m.gguf").ok()); }
    // The same open prints nothing here, so the listing depends on the logging state that the
    // capture below sets up.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The capture must be in place before the file is opened, because the listing is printed
    // during open.
    log::ScopedCapture cap;
    ::testing::internal::CaptureStdout();
    { ASSERT_TRUE(ModelWeights::open(dir / "m.gguf").ok()); }
    // The listing goes to standard output, which is why it is read from there and not from cap.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "=== GGUF tensors (2 total) ===\n"
              "  a: dtype=F32, shape=[3], size=12 bytes\n"
              "  b: dtype=F32, shape=[2], size=8 bytes\n");
}

TEST(ModelWeights, AFileRewrittenOnDiskIsReadAfreshByTheNextOpen) {
    ScratchDir dir;
    SafetensorsWriter big;
    big.add_f32("w", {64}, testing::random_floats(64, 1)).add_f32("extra", {256}, testing::random_floats(256, 2));
    big.write(dir / "model.safetensors");
    {
        // The inner scope ends this handle before the file is rewritten. Reading a mapped page
        // that lies wholly beyond the end of a shortened file raises SIGBUS.
        auto first = ModelWeights::open(dir.path());
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first->get_array1("w")->to_vector(), testing::random_floats(64, 1));
    }
    // Rewritten in place, shorter: the old mapping would now end past the file.
    SafetensorsWriter small;
    small.add_f32("w", {2}, std::vector<float>{5, 6});
    small.write(dir / "model.safetensors");
    auto second = ModelWeights::open(dir.path());
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(second->get_array1("w")->to_vector(), (std::vector<float>{5, 6}));
    // The list of names must be fresh too: an old header would still offer extra, whose bytes are
    // no longer in the file.
    EXPECT_FALSE(second->loader().contains("extra"));
}

TEST(ModelWeights, HandlesAreSharedAcrossThreads) {
    auto w = ModelWeights::open(kStories / "model.gguf");
    ASSERT_TRUE(w.ok());
    // This matrix is one of those put back into checkpoint order, so the threads below run that
    // conversion at the same time and not just a lookup.
    const auto expect = *w->get_array2("model.layers.3.self_attn.k_proj.weight");
    std::vector<std::thread> threads;
    // The counter is atomic because all four threads increment it.
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([copy = *w, &expect, &same] {
            // Each thread works on its own copy of the handle. expect and same are captured by
            // reference, which is valid because the threads are joined before either goes out of
            // scope.
            for (int k = 0; k < 20; ++k)
                if (copy.get_array2("model.layers.3.self_attn.k_proj.weight")->to_vector() == expect.to_vector()) ++same;
        });
    for (auto& t : threads) t.join();
    // Four threads with 20 reads each give 80; a single differing result would leave the count
    // lower.
    EXPECT_EQ(same.load(), 80);
}

}  // namespace
}  // namespace vemrix
