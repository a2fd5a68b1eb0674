// The GPU block kernels against their CPU forms in the same run, at the
// decode (1 new position over a 512-position history) and prefill (128
// positions) shapes of a 0.5B model (hidden 896, 14 query heads and 2
// key/value heads of 64, Qwen2.5-0.5B's geometry).
//
// A GPU iteration records the kernel `kReps` times into one frame, submits
// and reads a small staged result back, so the per-call time is the
// iteration divided by kReps (counter "s_per_call", wall time). Counters also give
// the dispatches and the bytes each call moves through storage (reads plus
// writes, as the kernel's arithmetic defines them), which the GPU decoder
// counts per token. Compare GPU and CPU rows of the same kernel and shape as
// a ratio; the software Vulkan driver runs the GPU path on the CPU.
#include "bench_main.h"

#include <random>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/layer_weights/embedding_tables.h"
#include "engine/gpu/layers/embeddings.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/normalization/layer_norm.h"
#include "engine/cpu/normalization/rms_norm.h"
#include "engine/positions/rope.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/layers/normalization.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/kernels/apply_mask.h"
#include "engine/gpu/kernels/bmm.h"
#include "engine/gpu/kernels/lookup.h"
#include "engine/gpu/kernels/repeat_kv.h"
#include "engine/gpu/kernels/softmax.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/attention/masks.h"

namespace vemrix::bench_gpu_kernels {
namespace {

// The sizes depend on each other: kHeads * kHeadDim must equal kHidden (14 * 64 = 896), and kHeads
// must be a multiple of kKvHeads, since the CPU repeat benchmark divides one by the other to get 7
// copies per head.
constexpr size_t kHidden = 896, kHeads = 14, kKvHeads = 2, kHeadDim = 64, kHistory = 512;
// A power of two, so the modulo that picks token ids keeps just the low 13 bits of the product. At
// kHidden floats per row the table takes 8192 * 896 * 4 bytes, or 28 MiB.
constexpr size_t kVocab = 8192;
// Repeating the call inside one frame spreads the fixed cost of submitting and reading back over
// eight calls. run_gpu divides by the same constant, so the loop count and the counter change
// together.
constexpr int kReps = 8;

// The generator is seeded on each call, so the same count and seed give the same values. The GPU
// and CPU benchmarks of a kernel rely on this to work on equal inputs without sharing them.
std::vector<float> bench_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

ArrayF32 bench_array(Shape shape, uint32_t seed) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return ArrayF32::from_vector(shape, bench_floats(n, seed));
}

// The context is created on the first call and reused by later benchmarks in this program. A
// failed creation is remembered too, so later calls return null at once instead of trying again.
std::shared_ptr<WgpuContext> bench_context() {
    static auto ctx = WgpuContext::create();
    return ctx.ok() ? *ctx : nullptr;
}

GpuTensor bench_tensor(const std::shared_ptr<WgpuContext>& ctx, std::vector<size_t> shape,
                       uint32_t seed) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return GpuTensor::from_slice(ctx, bench_floats(n, seed), std::move(shape), "bench").value();
}

// Positions of the kernel's sequence for the benchmark's argument: 0 decode, 1 prefill.
size_t bench_seq(const benchmark::State& state) { return state.range(0) == 0 ? 1 : 128; }
const char* bench_mode(const benchmark::State& state) {
    return state.range(0) == 0 ? "decode" : "prefill";
}

// Times kReps recordings of `record` per frame; `probe` is read back (a few
// bytes) so the iteration waits for the GPU.
void run_gpu(benchmark::State& state, const std::shared_ptr<WgpuContext>& ctx,
             const std::function<void(wgpu::CommandEncoder)>& record, const GpuTensor& probe,
             double bytes_per_call) {
    // The view flattens the probe to one dimension but keeps all its elements, so the readback
    // grows with the tensor passed in: a prefill output of 128 * 896 floats is 458752 bytes.
    const GpuTensor small = probe.view({probe.element_count()});
    // The order inside matters: the calls and the copy for the readback are recorded first, finish
    // submits them, and the staged bytes are read only afterwards.
    auto one_frame = [&] {
        auto frame = GpuFrameContext::begin(ctx);
        auto enc = frame.resources().encoder;
        for (int i = 0; i < kReps; ++i) record(enc);
        auto staged = frame.stage_readback(small);
        if (!frame.finish().ok()) state.SkipWithError("frame failed");
        auto out = staged.bytes();
        benchmark::DoNotOptimize(out);
    };
    one_frame();  // the driver compiles the pipeline at its first dispatch
    for (auto _ : state) one_frame();
    // The rate is kReps * iterations / elapsed time, and kInvert turns it into seconds per call.
    // With 100 iterations in 0.4 s that is 800 / 0.4 = 2000 calls per second, reported as 0.0005.
    state.counters["s_per_call"] = benchmark::Counter(
        kReps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // A fixed figure, not a measurement. The embeddings benchmark records four dispatches per
    // call, so it keeps its own loop and sets its own count.
    state.counters["dispatches_per_call"] = 1;
    state.counters["bytes_per_call"] = bytes_per_call;
    state.SetLabel(bench_mode(state));
}

// An iteration is exactly one call here, with no repeats and no untimed first run, so the counter
// below uses 1 where run_gpu uses kReps. The two s_per_call values can then be compared directly.
void run_cpu(benchmark::State& state, const std::function<void()>& body, double bytes_per_call) {
    for (auto _ : state) body();
    state.counters["s_per_call"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_call"] = bytes_per_call;
    state.SetLabel(bench_mode(state));
}

// The macro declares the context in the caller's scope and returns from the caller, so it must
// stand directly in the body of a void function that has a variable named state. Wrapping it in
// its own block would end the context's lifetime too early.
#define VEMRIX_BENCH_CTX(ctx)                   \
    auto ctx = bench_context();                 \
    if (!ctx) {                                 \
        state.SkipWithError("GPU unavailable"); \
        return;                                 \
    }

void BM_GpuRMSNorm(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    auto k = GpuRMSNorm::create_pipeline(ctx, 1e-6f).value();
    GpuRMSNorm w(bench_tensor(ctx, {kHidden}, 1));
    auto x = bench_tensor(ctx, {1, s, kHidden}, 2), y = bench_tensor(ctx, {1, s, kHidden}, 3);
    // The byte figure charges two reads of x, one of the weight row and one write of y. For decode
    // that is (2 * 896 + 896) * 4 + 896 * 4 = 14336 bytes. The weight row is charged once however
    // many positions there are.
    run_gpu(
        state, ctx, [&](auto e) { GpuRMSNorm::encode(k, e, w, x, y); }, y,
        (2.0 * s * kHidden + kHidden) * 4 + s * kHidden * 4.0);
}
// Seeds 1 and 2 and the epsilon repeat those of the GPU benchmark; change them in both places or
// the two rows no longer measure the same input.
void BM_CpuRMSNorm(benchmark::State& state) {
    const size_t s = bench_seq(state);
    RMSNorm n(bench_array(Shape{kHidden}, 1), 1e-6f);
    ArrayF32 x = bench_array(Shape{1, s, kHidden}, 2);
    run_cpu(
        state, [&] { benchmark::DoNotOptimize(n.forward(x).data()); }, 3.0 * s * kHidden * 4);
}

void BM_GpuLayerNorm(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    auto k = GpuLayerNorm::create_pipeline(ctx, 1e-5f).value();
    // The two weight vectors use seeds 1 and 4, as the CPU form does. Seed 3 only fills the output
    // tensor, which has no CPU counterpart because forward returns its own array.
    GpuLayerNorm w(bench_tensor(ctx, {kHidden}, 1), bench_tensor(ctx, {kHidden}, 4));
    auto x = bench_tensor(ctx, {1, s, kHidden}, 2), y = bench_tensor(ctx, {1, s, kHidden}, 3);
    run_gpu(
        state, ctx, [&](auto e) { GpuLayerNorm::encode(k, e, w, x, y); }, y, 4.0 * s * kHidden * 4);
}
void BM_CpuLayerNorm(benchmark::State& state) {
    const size_t s = bench_seq(state);
    LayerNorm n(bench_array(Shape{kHidden}, 1), bench_array(Shape{kHidden}, 4), 1e-5f);
    ArrayF32 x = bench_array(Shape{1, s, kHidden}, 2);
    run_cpu(
        state, [&] { benchmark::DoNotOptimize(n.forward(x).data()); }, 4.0 * s * kHidden * 4);
}

// Attention scores [1, heads, s, keys]: keys = history (+ s when prefilling).
size_t bench_keys(const benchmark::State& state) {
    // Decode gives 512 keys for one query row, while prefill gives 128 keys for 128 rows, a square
    // score matrix. In both modes the key count is at least the sequence length, which the
    // subtraction t - s in the CPU mask benchmark needs.
    return state.range(0) == 0 ? kHistory : bench_seq(state);
}

void BM_GpuSoftmax(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state), t = bench_keys(state);
    auto k = GpuSoftmax::create(ctx).value();
    auto scores = bench_tensor(ctx, {1, kHeads, s, t}, 5);
    // The scores are both input and output, so each of the eight repeats works on what the one
    // before left behind. The byte figure is 3 * 14 * 512 * 4 = 86016 for decode and 2752512 for
    // prefill.
    run_gpu(
        state, ctx, [&](auto e) { k.encode(e, scores, 0.125f); }, scores, 3.0 * kHeads * s * t * 4);
}
void BM_CpuSoftmax(benchmark::State& state) {
    const size_t s = bench_seq(state), t = bench_keys(state);
    ArrayF32 scores = bench_array(Shape{1, kHeads, s, t}, 5);
    run_cpu(
        state, [&] { softmax_last_axis(scores); }, 3.0 * kHeads * s * t * 4);
}

void BM_GpuApplyMask(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state), t = bench_keys(state);
    auto k = GpuApplyMask::create(ctx).value();
    auto scores = bench_tensor(ctx, {1, kHeads, s, t}, 6);
    // One value per key, all ones. The CPU benchmark passes no such tensor, and the byte figure
    // counts only the reads and writes of the scores.
    auto mask = GpuTensor::from_slice(ctx, std::vector<float>(t, 1.0f), {1, t}, "mask").value();
    // This equals the t - s that the CPU form passes: 512 - 1 = 511 for decode and 128 - 128 = 0
    // for prefill. The 512 keys already include the new position here, hence the minus one.
    const uint32_t offset = state.range(0) == 0 ? static_cast<uint32_t>(kHistory - 1) : 0;
    run_gpu(
        state, ctx,
        [&](auto e) { k.encode(e, scores, mask, true, offset, static_cast<uint32_t>(t)); }, scores,
        2.0 * kHeads * s * t * 4);
}
void BM_CpuApplyMask(benchmark::State& state) {
    const size_t s = bench_seq(state), t = bench_keys(state);
    ArrayF32 scores = bench_array(Shape{1, kHeads, s, t}, 6);
    run_cpu(
        state, [&] { apply_causal_mask(scores, t - s); }, 2.0 * kHeads * s * t * 4);
}

void BM_GpuBmmScores(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state), t = bench_keys(state);
    auto k = GpuBmm::create(ctx).value();
    // The heads act as the batch dimension, so these tensors have three axes where the CPU arrays
    // carry a leading 1. The element order and seeds are the same, and the inner size kHeadDim
    // must match between q and kt.
    auto q = bench_tensor(ctx, {kHeads, s, kHeadDim}, 7),
         kt = bench_tensor(ctx, {kHeads, kHeadDim, t}, 8);
    auto out = bench_tensor(ctx, {kHeads, s, t}, 9);
    // The bytes are the two inputs plus the output. Decode moves (896 + 458752 + 7168) * 4 =
    // 1867264 bytes, nearly all of it keys, and prefill 1835008, so both modes carry a similar
    // load.
    run_gpu(
        state, ctx, [&](auto e) { (void)k.encode(e, q, kt, out); }, out,
        (kHeads * s * kHeadDim + kHeads * kHeadDim * t + kHeads * s * t) * 4.0);
}
void BM_CpuBmmScores(benchmark::State& state) {
    const size_t s = bench_seq(state), t = bench_keys(state);
    ArrayF32 q = bench_array(Shape{1, kHeads, s, kHeadDim}, 7),
             kt = bench_array(Shape{1, kHeads, kHeadDim, t}, 8);
    run_cpu(
        state, [&] { benchmark::DoNotOptimize(batched_matmul_par(q, kt).data()); },
        (kHeads * s * kHeadDim + kHeads * kHeadDim * t + kHeads * s * t) * 4.0);
}

void BM_GpuRoPE(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    // The head size, the 4096 positions and the base of 1000000 must match the RoPE built in the
    // CPU benchmark. The table has to reach past the largest position used, which is 512 in
    // decode.
    auto tables =
        load_rope_for_device(ctx, RopeLoadParams{kHeadDim, 4096, 1000000.0f, std::nullopt, std::nullopt}, true)
            .value();
    auto x = bench_tensor(ctx, {1, kHeads, s, kHeadDim}, 10),
         y = bench_tensor(ctx, {1, kHeads, s, kHeadDim}, 11);
    // The new token follows positions 0 to 511, so its own position is 512. This differs from the
    // mask benchmark, whose offset is 511 because it counts the new token among the 512 keys.
    const size_t offset = state.range(0) == 0 ? kHistory : 0;
    run_gpu(
        state, ctx, [&](auto e) { (void)tables.second->encode(e, x, y, offset); }, y,
        (2.0 * kHeads * s * kHeadDim + s * kHeadDim) * 4);
}
void BM_CpuRoPE(benchmark::State& state) {
    const size_t s = bench_seq(state);
    RoPE rope = RoPE::new_rope(kHeadDim, 4096, nullptr, 1000000.0f);
    ArrayF32 x = bench_array(Shape{1, kHeads, s, kHeadDim}, 10);
    const size_t offset = state.range(0) == 0 ? kHistory : 0;
    // The GPU form writes to a separate y, while this one rotates x itself, so each iteration
    // starts from the previous result.
    run_cpu(
        state, [&] { rope.rotate_4d(x, offset); },
        (2.0 * kHeads * s * kHeadDim + s * kHeadDim) * 4);
}

void BM_GpuRepeatKV(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    // The length is the number of keys, not of new positions, so decode expands 512 positions
    // rather than one. That makes decode the heavier mode here, four times the 128 positions of
    // prefill.
    const size_t t = bench_keys(state);
    auto k = GpuRepeatKV::create(ctx).value();
    auto kv = bench_tensor(ctx, {1, kKvHeads, t, kHeadDim}, 12),
         out = bench_tensor(ctx, {1, kHeads, t, kHeadDim}, 13);
    // Reads are charged per output element, so each source value counts seven times. Decode comes
    // to 2 * 14 * 512 * 64 * 4 = 3670016 bytes.
    run_gpu(
        state, ctx, [&](auto e) { k.encode(e, kv, out); }, out, 2.0 * kHeads * t * kHeadDim * 4);
}
void BM_CpuRepeatKV(benchmark::State& state) {
    const size_t t = bench_keys(state);
    auto kv = bench_floats(kKvHeads * t * kHeadDim, 12);
    std::vector<float> out(kHeads * t * kHeadDim);
    run_cpu(
        state,
        [&] {
            // With a batch of one, a head is a contiguous run of t * kHeadDim floats, so a whole
            // head can be copied at once. r is 14 / 2 = 7.
            const size_t per = t * kHeadDim, r = kHeads / kKvHeads;
            // The integer division h / r picks the source head: outputs 0 to 6 copy head 0 and
            // outputs 7 to 13 copy head 1. For h = 9 the source starts at 1 * per and the
            // destination at 9 * per.
            for (size_t h = 0; h < kHeads; ++h)
                std::copy(kv.begin() + (h / r) * per, kv.begin() + (h / r + 1) * per,
                          out.begin() + h * per);
            // Handing the pointer to the library keeps the compiler from dropping the copies as
            // unused work.
            benchmark::DoNotOptimize(out.data());
        },
        2.0 * kHeads * t * kHeadDim * 4);
}

void BM_GpuResidualAdd(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    auto k = GpuAdd::create(ctx).value();
    auto a = bench_tensor(ctx, {1, s, kHidden}, 14), b = bench_tensor(ctx, {1, s, kHidden}, 15);
    auto out = bench_tensor(ctx, {1, s, kHidden}, 16);
    run_gpu(
        state, ctx, [&](auto e) { k.encode(e, a, b, out); }, out, 3.0 * s * kHidden * 4);
}
void BM_CpuResidualAdd(benchmark::State& state) {
    const size_t s = bench_seq(state);
    auto a = bench_floats(s * kHidden, 14), b = bench_floats(s * kHidden, 15);
    std::vector<float> out(a.size());
    run_cpu(
        state,
        [&] {
            // A plain loop over flat vectors stands in for the CPU form. The output is allocated
            // outside the timed body, so only the additions and memory traffic are measured.
            for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
            benchmark::DoNotOptimize(out.data());
        },
        3.0 * s * kHidden * 4);
}

void BM_GpuEmbeddingLookup(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    auto k = GpuLookup::create(ctx).value();
    auto table = bench_tensor(ctx, {kVocab, kHidden}, 17);
    std::vector<uint32_t> ids(s);
    // The odd multiplier and the power-of-two vocabulary give different ids for every i below
    // 8192, scattered over the table: 0, 6577, 4962, 3347 and so on. Lookups therefore neither
    // repeat a row nor walk the table in order.
    for (size_t i = 0; i < s; ++i) ids[i] = static_cast<uint32_t>((i * 2654435761u) % kVocab);
    // The span points into ids without owning it, so the vector must stay alive while the GPU
    // tensor is made from it. The length is in bytes, four per id.
    RawTensor raw = RawTensor::borrowed(
        "ids", {1, s}, DType::U32,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ids.data()), s * 4), nullptr);
    auto ids_t = GpuTensor::from_raw_bytes(ctx, raw, "ids").value();
    auto out = bench_tensor(ctx, {1, s, kHidden}, 18);
    run_gpu(
        state, ctx, [&](auto e) { k.encode(e, table, ids_t, out); }, out,
        (2.0 * s * kHidden + s) * 4);
}
void BM_CpuEmbeddingLookup(benchmark::State& state) {
    const size_t s = bench_seq(state);
    auto table = bench_floats(kVocab * kHidden, 17);
    std::vector<float> out(s * kHidden);
    run_cpu(
        state,
        [&] {
            for (size_t i = 0; i < s; ++i) {
                // The same formula as in the GPU benchmark, so both copy the same rows of equal
                // tables. It is worked out inside the timed body here, whereas the GPU ids are
                // prepared beforehand.
                const size_t id = (i * 2654435761u) % kVocab;
                std::copy(table.begin() + id * kHidden, table.begin() + (id + 1) * kHidden,
                          out.begin() + i * kHidden);
            }
            benchmark::DoNotOptimize(out.data());
        },
        (2.0 * s * kHidden + s) * 4);
}

void BM_GpuKVCacheUpdate(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    // The capacity of 640 positions covers both modes: decode writes at position 512 and prefill
    // fills 0 to 127. A longer prefill or history needs this size raised here and in the CPU
    // cache.
    auto cache = GpuKVCache::create(ctx, 1, 1, kKvHeads, kHeadDim, kHistory + 128).value();
    auto nk = bench_tensor(ctx, {1, s, kKvHeads * kHeadDim}, 19),
         nv = bench_tensor(ctx, {1, s, kKvHeads * kHeadDim}, 20);
    const size_t offset = state.range(0) == 0 ? kHistory : 0;
    // The offset is passed explicitly and stays the same, so all repeats target the same
    // positions. The probe is the input nk, since the update hands no output tensor to this code;
    // reading it back still waits for the frame.
    run_gpu(
        state, ctx, [&](auto e) { (void)cache->update(e, 0, nk, nv, offset); }, nk,
        4.0 * s * kKvHeads * kHeadDim * 4);
}
void BM_CpuKVCacheUpdate(benchmark::State& state) {
    const size_t s = bench_seq(state);
    CpuKVCache cache(1, 1, kHistory + 128, kKvHeads * kHeadDim);
    ArrayF32 nk = bench_array(Shape{1, s, kKvHeads * kHeadDim}, 19),
             nv = bench_array(Shape{1, s, kKvHeads * kHeadDim}, 20);
    (void)cache.set_seq_length(state.range(0) == 0 ? kHistory : 0);
    // This update takes no offset; the starting length was set once before the timed loop.
    run_cpu(
        state, [&] { benchmark::DoNotOptimize(cache.update(0, nk, nv).ok()); },
        4.0 * s * kKvHeads * kHeadDim * 4);
}

// The embedding block of an encoder (word lookup, position rows, token-type
// rows: four dispatches) against the CPU embeddings of the same tables.
struct BenchEmbeddingTables {
    ArrayF32 word = bench_array(Shape{kVocab, kHidden}, 21);
    // The table holds 512 positions, enough for the 128 of prefill starting at 0. A longer
    // sequence would need more rows.
    ArrayF32 pos = bench_array(Shape{512, kHidden}, 22);
    ArrayF32 type = bench_array(Shape{2, kHidden}, 23);
};

// This benchmark cannot use run_gpu because the block needs the frame's pool as well as its
// encoder. It records one call per frame with no untimed first frame, so the iteration time
// already is the time per call, including submission and readback.
void BM_GpuEmbeddingsBlock(benchmark::State& state) {
    VEMRIX_BENCH_CTX(ctx);
    const size_t s = bench_seq(state);
    BenchEmbeddingTables t;
    auto kernels = GpuEmbeddings::create_kernels(ctx).value();
    auto tables = GpuEmbeddings::from_tables(GpuTensor::from_array_2d_f32(ctx, t.word).value(),
                                             GpuTensor::from_array_2d_f32(ctx, t.pos).value(),
                                             GpuTensor::from_array_2d_f32(ctx, t.type).value());
    std::vector<uint32_t> ids(s);
    for (size_t i = 0; i < s; ++i) ids[i] = static_cast<uint32_t>((i * 2654435761u) % kVocab);
    auto ids_t = GpuTensor::from_array_2d_u32(ctx, Array<uint32_t>::from_vector(Shape{1, s}, ids)).value();
    auto types_t = GpuTensor::zeros(ctx, {1, s}, DType::U32, "types").value();
    // The sum is two lookups and two additions, using the same formulas as the single-kernel
    // benchmarks above. Decode gives 2 * 7172 + 2 * 10752 = 35848 bytes.
    const double bytes = (2.0 * s * kHidden + s) * 4 + 3.0 * s * kHidden * 4 +
                         (2.0 * s * kHidden + s) * 4 + 3.0 * s * kHidden * 4;
    for (auto _ : state) {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        auto out = GpuEmbeddings::forward(kernels, res.encoder, tables, ids_t, &types_t, 0, kHidden,
                                          2, false, res.pool);
        if (!out.ok()) state.SkipWithError("embedding failed");
        // The copy has to be recorded while the frame is still open, because finish submits what
        // was recorded.
        auto staged = frame.stage_readback(out->view({out->element_count()}));
        if (!frame.finish().ok()) state.SkipWithError("frame failed");
        benchmark::DoNotOptimize(staged.bytes());
    }
    state.counters["dispatches_per_call"] = 4;
    state.counters["bytes_per_call"] = bytes;
    state.SetLabel(bench_mode(state));
}
void BM_CpuEmbeddingsBlock(benchmark::State& state) {
    const size_t s = bench_seq(state);
    BenchEmbeddingTables t;
    auto cpu = CpuEmbeddings::from_tables(
                   EmbeddingTable(std::make_shared<const ArrayF32>(t.word)), t.pos, t.type)
                   .value();
    std::vector<uint32_t> ids(s);
    for (size_t i = 0; i < s; ++i) ids[i] = static_cast<uint32_t>((i * 2654435761u) % kVocab);
    auto ids_a = Array<uint32_t>::from_vector(Shape{1, s}, ids);
    auto types_a = Array<uint32_t>::zeros(Shape{1, s});
    // The ids, the zero token types and the trailing arguments 2 and false match the GPU call;
    // keep them equal when changing either side.
    run_cpu(state, [&] { benchmark::DoNotOptimize(cpu.forward(ids_a, &types_a, 2, false).data()); },
            (2.0 * s * kHidden + s) * 4 + 3.0 * s * kHidden * 4 + (2.0 * s * kHidden + s) * 4 +
                3.0 * s * kHidden * 4);
}

// Argument 0 is decode and 1 is prefill, as bench_seq reads them. UseRealTime matters beyond the
// printed time: the library computes rate counters from the clock chosen here, and CPU time would
// leave out the wait for the GPU from s_per_call.
void modes(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->UseRealTime();
}

BENCHMARK(BM_GpuRMSNorm)->Apply(modes);
BENCHMARK(BM_CpuRMSNorm)->Apply(modes);
BENCHMARK(BM_GpuLayerNorm)->Apply(modes);
BENCHMARK(BM_CpuLayerNorm)->Apply(modes);
BENCHMARK(BM_GpuSoftmax)->Apply(modes);
BENCHMARK(BM_CpuSoftmax)->Apply(modes);
BENCHMARK(BM_GpuApplyMask)->Apply(modes);
BENCHMARK(BM_CpuApplyMask)->Apply(modes);
BENCHMARK(BM_GpuBmmScores)->Apply(modes);
BENCHMARK(BM_CpuBmmScores)->Apply(modes);
BENCHMARK(BM_GpuRoPE)->Apply(modes);
BENCHMARK(BM_CpuRoPE)->Apply(modes);
BENCHMARK(BM_GpuRepeatKV)->Apply(modes);
BENCHMARK(BM_CpuRepeatKV)->Apply(modes);
BENCHMARK(BM_GpuResidualAdd)->Apply(modes);
BENCHMARK(BM_CpuResidualAdd)->Apply(modes);
BENCHMARK(BM_GpuEmbeddingLookup)->Apply(modes);
BENCHMARK(BM_CpuEmbeddingLookup)->Apply(modes);
BENCHMARK(BM_GpuKVCacheUpdate)->Apply(modes);
BENCHMARK(BM_GpuEmbeddingsBlock)->Apply(modes);
BENCHMARK(BM_CpuEmbeddingsBlock)->Apply(modes);
BENCHMARK(BM_CpuKVCacheUpdate)->Apply(modes);

}  // namespace
}  // namespace vemrix::bench_gpu_kernels

// This expands to main, so it must stay outside the namespaces, and the file must be linked as its
// own program.
BENCHMARK_MAIN();
