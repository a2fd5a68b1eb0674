/*
 * Checks the CPU transformer encoder against the double-precision reference in TinyEncoder. A test
 * builds a small checkpoint, writes it to a scratch directory, loads it through ModelWeights and
 * compares the encoder's routes (allocating, noalloc and grouped) with the reference on the same
 * random input. Further tests compare results bit for bit across thread counts and batch
 * neighbours, measure what loading allocates, and provoke load errors and broken preconditions.
 * Lengths on both sides of 64 recur because the noalloc route changes its method there.
 */
#include "engine/cpu/encoder/transformer_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/base/alloc_stats.h"
#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "tiny_encoder.h"

namespace vemrix {
namespace {

using testing::ScratchDir;
using testing::TinyConfig;
using testing::TinyEncoder;

// Keeps the checkpoint directory for as long as the encoder loaded from it. enc is declared last
// and so is destroyed first.
struct Loaded {
    TinyEncoder model;
    std::unique_ptr<ScratchDir> dir;
    // Empty when creation failed, so check it before use.
    std::optional<CpuTransformerEncoder> enc;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed create is
// reported here and leaves enc empty for the caller to test.
Loaded load(TinyConfig cfg) {
    Loaded l{TinyEncoder(cfg), std::make_unique<ScratchDir>("encoder"), std::nullopt};
    l.model.write(l.dir->path());
    auto w = ModelWeights::open(l.dir->path());
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    auto e = CpuTransformerEncoder::create(*w, l.model.metadata(), l.model.layout());
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().to_string());
    if (e.ok()) l.enc.emplace(std::move(*e));
    return l;
}

// Hidden states of B sequences; row b has `lengths[b]` real tokens, the rest padding.
struct Input {
    ArrayF32 hidden, mask;
    // The same hidden states and mask in the types the reference takes. A test that edits mask
    // afterwards must refresh md too.
    std::vector<double> hd;
    std::vector<float> md;
};

// lengths needs B entries, none above S. Padded positions get random values like real ones, so a
// route that lets a masked key through gives a different result. The same arguments give the same
// input again, which the tests use to see whether a call changed it.
Input make_input(size_t B, size_t S, size_t W, const std::vector<size_t>& lengths, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Input in{ArrayF32::uninit({B, S, W}), ArrayF32::zeros({B, S}), {}, {}};
    in.hidden.for_each([&](float& x) { x = u(rng); });
    for (size_t b = 0; b < B; ++b)
        for (size_t p = 0; p < lengths[b]; ++p) in.mask(b, p) = 1.0f;
    for (float x : in.hidden.to_vector()) in.hd.push_back(x);
    in.md = in.mask.to_vector();
    return in;
}

// Largest absolute difference over all elements, padded positions included. A size mismatch fails
// the test, and the loop then stops at the shorter of the two.
double max_diff(const ArrayF32& a, const std::vector<double>& b) {
    const auto v = a.to_vector();
    EXPECT_EQ(v.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < v.size() && i < b.size(); ++i)
        m = std::max(m, std::abs(double(v[i]) - b[i]));
    return m;
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. Post-norm with RMS is not listed, because the noalloc route run for each entry
// stops on it; it has a test of its own at the end.
const TinyConfig kConfigs[] = {
    {.name = "bert_separate_postnorm"},
    {.name = "fused_postnorm", .hidden = 48, .fused = true},
    {.name = "separate_prenorm", .hidden = 64, .heads = 4, .prenorm = true},
    {.name = "bf16_separate", .bf16 = true},
    {.name = "bf16_fused_prenorm", .fused = true, .prenorm = true, .bf16 = true},
    {.name = "nomic_swiglu_rope_fused",
     .fused = true,
     .swiglu = true,
     .rope = true,
     .qkv_bias = false},
    {.name = "prenorm_rms", .prenorm = true, .rms = true},
    {.name = "t5_bias", .t5 = true},
};

class EncoderVsReference : public ::testing::TestWithParam<TinyConfig> {};

TEST_P(EncoderVsReference, ForwardAndNoallocMatchPlainReference) {
    Loaded l = load(GetParam());
    ASSERT_TRUE(l.enc);
    // Goes through the base interface, so the virtual calls are covered as well.
    const CpuEncoder& enc = *l.enc;
    const size_t W = GetParam().hidden;
    // 63, 64 and 65 surround the switch in method, and 5 is a plain short input whose padded row
    // keeps 2 tokens.
    for (size_t S : {5, 63, 64, 65}) {
        SCOPED_TRACE("seq " + std::to_string(S));
        // A full row, a padded row, and a short one.
        const Input in = make_input(3, S, W, {S, S - 3, 2}, uint32_t(S));
        // No row is fully padded here, so the uniform flag makes no difference and one reference
        // serves both routes.
        const auto ref = l.model.forward(in.hd, in.md, 3, S, true);
        auto y = enc.forward(in.hidden, in.mask);
        ASSERT_TRUE(y.ok()) << y.error().to_string();
        EXPECT_LT(max_diff(*y, ref), 2e-5);
        EncoderBuffers buf = enc.create_buffers(3, S);
        auto z = enc.forward_layers_noalloc(in.hidden, in.mask, buf);
        ASSERT_TRUE(z.ok()) << z.error().to_string();
        EXPECT_LT(max_diff(*z, ref), 2e-5);
        // Only the scores route (short sequences or a position bias) grows the score array.
        if (S < 64 || GetParam().t5)
            EXPECT_EQ(buf.scores.shape(), (Shape{3, GetParam().heads, S, S}));
        else
            EXPECT_EQ(buf.scores.size(), 0u);
        EXPECT_EQ(in.hidden.to_vector(),
                  make_input(3, S, W, {S, S - 3, 2}, uint32_t(S)).hidden.to_vector())
            << "input changed";
    }
}

// The grouped route runs exactly the f32 BERT-style layouts (fused or separate
// projections, post- or pre-norm LayerNorm); where it runs, run_layers takes
// it and matches the reference (fully padded rows get zero attention).
TEST_P(EncoderVsReference, GroupedRouteWhereItRunsMatchesPlainReference) {
    Loaded l = load(GetParam());
    ASSERT_TRUE(l.enc);
    const TinyConfig& c = GetParam();
    // Any of these flags rules the grouped route out; fused, prenorm and hidden do not.
    const bool groups = !c.bf16 && !c.swiglu && !c.rope && !c.rms && !c.t5;
    EXPECT_EQ(l.enc->runs_in_groups(), groups);
    const size_t W = c.hidden;
    for (size_t S : {5, 63, 64, 65}) {
        SCOPED_TRACE("seq " + std::to_string(S));
        // The last row has no real token, which is why the reference below is asked for zero
        // weights instead of uniform ones.
        const Input in = make_input(3, S, W, {S, S - 3, 0}, uint32_t(S));
        auto y = l.enc->run_layers(in.hidden, in.mask);
        ASSERT_TRUE(y.ok()) << y.error().to_string();
        EXPECT_LT(max_diff(*y, l.model.forward(in.hd, in.md, 3, S, false)), 2e-5);
        if (groups) {
            // The grouped call writes its result into the array it is given, so it gets a copy and
            // in.hidden stays intact for the check below. The result must equal that of run_layers
            // exactly, not within a tolerance.
            const ArrayF32 x = in.hidden.to_owned();
            ASSERT_TRUE(l.enc->forward_layers_grouped(x, in.mask).ok());
            EXPECT_EQ(x.to_vector(), y->to_vector());
        } else {
            EXPECT_THROW((void)l.enc->forward_layers_grouped(in.hidden.to_owned(), in.mask),
                         InvariantError);
        }
        EXPECT_EQ(in.hidden.to_vector(),
                  make_input(3, S, W, {S, S - 3, 0}, uint32_t(S)).hidden.to_vector())
            << "input changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncoderVsReference, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// The two entry points differ on purpose for a row without real tokens, so each is compared with
// its own reference. Lengths 7 and 70 take the noalloc route through both of its methods.
TEST(CpuTransformerEncoder, FullyPaddedRowIsZeroAttentionOnNoallocAndUniformOnForward) {
    Loaded l = load({.name = "x"});
    const size_t W = 32;
    for (size_t S : {7, 70}) {
        const Input in = make_input(2, S, W, {S, 0}, 3);
        auto y = l.enc->forward(in.hidden, in.mask);
        ASSERT_TRUE(y.ok());
        EXPECT_LT(max_diff(*y, l.model.forward(in.hd, in.md, 2, S, true)), 2e-5);
        EncoderBuffers buf = l.enc->create_buffers(2, S);
        auto z = l.enc->forward_layers_noalloc(in.hidden, in.mask, buf);
        ASSERT_TRUE(z.ok());
        EXPECT_LT(max_diff(*z, l.model.forward(in.hd, in.md, 2, S, false)), 2e-5);
        // Dividing by a zero sum of weights would show up here as NaN.
        for (float v : z->to_vector()) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(CpuTransformerEncoder, HalfMaskValueKeepsTheKey) {
    Loaded l = load({.name = "x"});
    Input in = make_input(1, 9, 32, {9}, 5);
    // The reference keeps every key whose mask is not zero, so 0.5 has to act exactly like 1. md
    // is copied again to carry the edit over.
    in.mask(0, 4) = 0.5f;
    in.md = in.mask.to_vector();
    EncoderBuffers buf = l.enc->create_buffers(1, 9);
    auto z = l.enc->forward_layers_noalloc(in.hidden, in.mask, buf);
    ASSERT_TRUE(z.ok());
    EXPECT_LT(max_diff(*z, l.model.forward(in.hd, in.md, 1, 9, false)), 2e-5);
}

// Each run makes its own buffers, so nothing carries over from one thread count to the next, and
// the outputs are compared for exact equality.
TEST(CpuTransformerEncoder, ResultDoesNotDependOnThreadCount) {
    Loaded l = load({.name = "x", .fused = true});
    const Input in = make_input(3, 65, 32, {65, 40, 1}, 9);
    auto run = [&](size_t threads) {
        return pool::with_threads(threads, [&] {
            EncoderBuffers buf = l.enc->create_buffers(3, 65);
            return l.enc->forward_layers_noalloc(in.hidden, in.mask, buf).value().to_vector();
        });
    };
    EXPECT_EQ(run(1), run(4));
}

// The grouped route computes every sequence on its own: the same bits on one
// thread and on four (groups of several sequences, and one sequence split
// over the threads), and for a sequence alone as inside the batch.
TEST(CpuTransformerEncoder, GroupedSequencesDoNotDependOnThreadsOrNeighbours) {
    Loaded l = load({.name = "x", .fused = true});
    ASSERT_TRUE(l.enc->runs_in_groups());
    const size_t B = 9, S = 70, W = 32;
    // Nine rows are more than the four threads, and the lengths include an empty row, a single
    // token, full rows and values around 64.
    const Input in = make_input(B, S, W, {70, 40, 1, 70, 0, 69, 3, 64, 65}, 11);
    auto run = [&](size_t threads) {
        return pool::with_threads(
            threads, [&] { return l.enc->run_layers(in.hidden, in.mask).value().to_vector(); });
    };
    const auto one = run(1);
    EXPECT_EQ(one, run(4));
    // Picks a full row, the one-token row and the 65-token row. Run alone, row b must match the
    // batch result from offset b * S * W on, for row 2 from 2 * 70 * 32 = 4480.
    for (size_t b : {0u, 2u, 8u}) {
        const ArrayF32 h = in.hidden.slice_axis(0, b, b + 1).to_owned();
        const ArrayF32 m = in.mask.slice_axis(0, b, b + 1).to_owned();
        for (size_t threads : {1u, 4u}) {
            const auto alone = pool::with_threads(
                threads, [&] { return l.enc->run_layers(h, m).value().to_vector(); });
            ASSERT_EQ(alone.size(), S * W);
            for (size_t i = 0; i < S * W; ++i)
                ASSERT_EQ(alone[i], one[b * S * W + i]) << "sequence " << b << " at " << i;
        }
    }
}

// Dense f32 weights are read in place: loading packs nothing (the heap does
// not grow by the weights), a short input reads them as they lie and a long
// one packs each layer's for its call only, with the same values as ever.
TEST(CpuTransformerEncoder, DenseWeightsAreReadInPlaceAndPackedOnlyForACall) {
    const TinyConfig cfg{.name = "x", .hidden = 128, .heads = 4, .inter = 512, .fused = true};
    // Counts both layers' matrices without biases and norms: 2 * 196608 floats, or 1572864 bytes.
    const size_t matrix_bytes = cfg.layers * (3 * 128 * 128 + 128 * 128 + 2 * 128 * 512) * sizeof(float);
    TinyEncoder model(cfg);
    ScratchDir dir("encoder_in_place");
    model.write(dir.path());
    auto w = ModelWeights::open(dir.path());
    ASSERT_TRUE(w.ok());
    // Taken after the file is opened, so only what create() keeps is measured.
    const uint64_t before = CountingAllocator::current_bytes();
    auto e = CpuTransformerEncoder::create(*w, model.metadata(), model.layout());
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    const CpuTransformerEncoder& enc = *e;
    ASSERT_TRUE(enc.runs_in_groups());
    // (The fused query-key-value weights are a copy of their own.)
    const size_t qkv_bytes = cfg.layers * 3 * 128 * 128 * sizeof(float);
    // The slack is 196608 bytes. One layer's up matrix alone takes 128 * 512 * 4 = 262144, so a
    // packed copy of it would already fail the check.
    EXPECT_LT(CountingAllocator::current_bytes(), before + qkv_bytes + matrix_bytes / 8);
    const EncoderPackedWeights& p = enc.packed.front();
    const auto& ff = *enc.layers.front().feed_forward.standard();
    for (const PackedWeightsF32* pw : {&p.qkv, &p.out, &p.ffn.up, &p.ffn.down}) ASSERT_FALSE(pw->is_packed());
    // Equal pointers show that the packed-weights entry refers to the layer's own array, and that
    // array in turn is borrowed instead of owned.
    EXPECT_EQ(p.ffn.up.source(), (**ff.fc1.weights.f32()).data());
    EXPECT_TRUE((**ff.fc1.weights.f32()).is_borrowed());
    // 3 x 100 rows (each layer's weights packed for the call) and a
    // 16-token sequence alone (read in place): the same values.
    const Input in = make_input(3, 100, 128, {100, 16, 57}, 21);
    const auto batch = enc.run_layers(in.hidden, in.mask).value().to_vector();
    // Row 1 has 16 real tokens, so cutting it to 16 drops only padding. Its values must equal
    // those at the start of row 1 in the batch, offset 100 * 128.
    const ArrayF32 h = in.hidden.slice_axis(0, 1, 2).slice_axis(1, 0, 16).to_owned();
    const ArrayF32 m = in.mask.slice_axis(0, 1, 2).slice_axis(1, 0, 16).to_owned();
    const auto alone = enc.run_layers(h, m).value().to_vector();
    ASSERT_EQ(alone.size(), 16u * 128u);
    for (size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(alone[i], batch[100 * 128 + i]) << i;
}

TEST(CpuTransformerEncoder, AccessorsBuffersAndLayerRanges) {
    Loaded l = load({.name = "x", .t5 = true});
    const CpuTransformerEncoder& e = *l.enc;
    EXPECT_EQ(e.num_layers(), 2u);
    EXPECT_EQ(e.num_kv_heads(), 4u);
    EXPECT_EQ(e.head_dim(), 8u);
    EXPECT_TRUE(e.relative_position_bias != nullptr);
    EncoderBuffers b = e.create_buffers(2, 5);
    // The projections are separate in this config, yet the scratch is there, with room for query,
    // key and value side by side: 3 * 32 = 96. The score array starts empty and grows on first
    // use.
    ASSERT_TRUE(b.qkv_scratch.has_value());
    EXPECT_EQ(b.qkv_scratch->dim(1), 96u);
    EXPECT_EQ(b.scores.size(), 0u);
    const Input in = make_input(2, 5, 32, {5, 3}, 1);
    // The range is half open, so 1 to 1 runs no layer. The result is still a copy with storage of
    // its own, which a caller can change without touching the input.
    auto same = e.forward_layers(in.hidden, in.mask, 1, 1);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->to_vector(), in.hidden.to_vector());
    EXPECT_FALSE(same->shares_storage_with(in.hidden));
    // A range past the two layers or running backwards breaks a precondition and throws, unlike
    // the wrong mask shape below, which comes back as an error value.
    EXPECT_THROW((void)e.forward_layers(in.hidden, in.mask, 0, 3), InvariantError);
    EXPECT_THROW((void)e.forward_layers(in.hidden, in.mask, 2, 1), InvariantError);
    // A mask of another shape is an input error.
    auto bad = e.forward(in.hidden, ArrayF32::full({2, 4}, 1.0f));
    EXPECT_FALSE(bad.ok());
}

// Pins both sides of the width limit. The 513 case uses 9 heads because 513 = 9 * 57, which keeps
// the head size whole.
TEST(EncoderBuffers, FusedScratchOnlyUpTo512AndZeroHeadsStop) {
    EXPECT_TRUE(EncoderBuffers::create(1, 2, 512, 8, 16, 512 <= kFusedQkvMaxWidth).qkv_scratch);
    EXPECT_FALSE(EncoderBuffers::create(1, 2, 513, 9, 16, 513 <= kFusedQkvMaxWidth).qkv_scratch);
    EXPECT_THROW(EncoderBuffers::create(1, 2, 32, 0, 16, true), InvariantError);
}

// One faulty load: heads replaces the count in the metadata, short_fused cuts a fused weight, and
// message_part must occur somewhere in the error text.
struct LoadFault {
    const char* name;
    size_t heads;
    bool short_fused;
    const char* message_part;
};

TEST(CpuTransformerEncoder, BadHeadCountsAndShortFusedQkvAreLoadErrors) {
    const LoadFault faults[] = {
        {"zero heads", 0, false, "must not be zero"},
        {"heads not dividing hidden", 5, false, "not a multiple"},
        {"fused qkv too few rows", 4, true, "fused QKV weight"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        TinyEncoder m({.fused = true});
        if (f.short_fused) {
            // Shape and values shrink together to 64 rows, so the file itself stays consistent and
            // just the row count is wrong (96 are needed). The fault sits in the second layer, so
            // a check of the first one alone would miss it.
            m.shapes["encoder.layer.1.attn.Wqkv.weight"] = {64, 32};
            m.t["encoder.layer.1.attn.Wqkv.weight"].resize(64 * 32);
        }
        ScratchDir dir("encoder-fault");
        m.write(dir.path());
        auto w = ModelWeights::open(dir.path());
        ASSERT_TRUE(w.ok());
        EncoderMetadata md = m.metadata();
        // Only the head count changes; head_dim keeps the 8 worked out from 4 heads.
        md.num_attention_heads = f.heads;
        auto e = CpuTransformerEncoder::create(*w, md, m.layout());
        ASSERT_FALSE(e.ok());
        EXPECT_NE(e.error().to_string().find(f.message_part), std::string::npos)
            << e.error().to_string();
    }
}

// The checkpoint is intact and each case spoils a fresh copy of the layout, so the errors come
// from the layout alone.
TEST(CpuTransformerEncoder, LayoutErrors) {
    TinyEncoder m({});
    ScratchDir dir("encoder-layout");
    m.write(dir.path());
    auto w = ModelWeights::open(dir.path());
    ASSERT_TRUE(w.ok());
    ModelLayout none = m.layout();
    none.encoder.reset();
    EXPECT_EQ(CpuTransformerEncoder::create(*w, m.metadata(), none).error().to_string(),
              "ModelLayout is missing the required 'encoder' layout");
    ModelLayout no_bias = m.layout();
    no_bias.encoder->embedding_norm_bias.reset();
    EXPECT_EQ(CpuTransformerEncoder::create(*w, m.metadata(), no_bias).error().to_string(),
              "Encoder layout requires embedding_norm_bias");
    ModelLayout missing = m.layout();
    // The template is well formed but matches no tensor in the file.
    missing.encoder->ffn.up_weight = "nope.{}.weight";
    EXPECT_FALSE(CpuTransformerEncoder::create(*w, m.metadata(), missing).ok());
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// forward() supports this layout, while the noalloc route refuses it by throwing. The lengths of
// 70 and 50 leave one row padded.
TEST(CpuTransformerEncoder, PostNormRmsWorksAllocatingAndStopsAllocationFree) {
    Loaded l = load({.name = "x", .rms = true});
    ASSERT_TRUE(l.enc);
    const Input in = make_input(2, 70, 32, {70, 50}, 2);
    auto y = l.enc->forward(in.hidden, in.mask);
    ASSERT_TRUE(y.ok());
    EXPECT_LT(max_diff(*y, l.model.forward(in.hd, in.md, 2, 70, true)), 2e-5);
    EncoderBuffers buf = l.enc->create_buffers(2, 70);
    // Caught by hand because the message is compared too, which EXPECT_THROW does not do.
    try {
        (void)l.enc->forward_layers_noalloc(in.hidden, in.mask, buf);
        FAIL() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "RMSNorm does not support noalloc 2D forward");
    }
}

}  // namespace
}  // namespace vemrix
