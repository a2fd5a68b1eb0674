/*
 * Runs decoder models over token ids and turns disagreements into gtest failures. The
 * whole-sequence functions hand the model a null cache and get logits for every position at once.
 * The stepwise functions prefill a cache with the prompt, then feed one id at a time, each picked
 * from the step before, so cache length and token order must stay in line. Engine errors are
 * mostly reported with ADD_FAILURE and answered with a partial id list or a placeholder array,
 * which lets the calling test continue.
 */
#include "support/decoder_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/device/frame_context.h"

namespace vemrix::testing {

namespace {

// Wraps the ids as a batch of one, shape [1, n], the layout in which prompts and single tokens are
// passed on.
Array<uint32_t> row_of(const std::vector<uint32_t>& v) {
    return Array<uint32_t>::from_vector(Shape{1, v.size()}, v);
}

// Looks at batch 0 and the last position only. The strict comparison keeps the lowest id on a tie,
// just as std::max_element does in the vector versions, so greedy ids from different paths stay
// comparable.
uint32_t argmax_last(const ArrayF32& logits) {
    const size_t s = logits.dim(1) - 1;
    uint32_t best = 0;
    for (size_t v = 1; v < logits.dim(2); ++v)
        if (logits(0, s, v) > logits(0, s, best)) best = static_cast<uint32_t>(v);
    return best;
}

// |got - want| <= tol · max(1, |want|) everywhere; the first failure is reported.
void expect_step_close(const std::vector<float>& got, const std::vector<float>& want,
                       const std::string& what, float tol = 1e-4f) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // The tolerance is absolute up to |want| = 1 and relative above it: with tol 1e-4, a wanted
    // 0.5 allows 0.0001 and a wanted 20 allows 0.002. A NaN fails too, since the comparison is
    // then false. ASSERT leaves only this helper, so the caller's loop carries on with the next
    // step.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::fabs(got[i] - want[i]), tol * std::max(1.0f, std::fabs(want[i])))
            << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

uint32_t argmax_of(const std::vector<float>& v) {
    return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace

// Steps both models in lockstep and compares their logits before each pick. The end test is an
// equality checked after a push, so `steps` must be at least 1; with 4 there are four comparisons
// but only three decode calls.
std::vector<uint32_t> compare_gpu_decoder_with_cpu(const DecoderLanguageModel& cpu,
                                                   const DecoderLanguageModel& gpu,
                                                   const std::vector<uint32_t>& prompt,
                                                   size_t steps) {
    std::vector<uint32_t> ids;
    // The extra room comes from the GPU model's loop kind, and the CPU cache is given the same
    // capacity.
    const size_t capacity = prompt.size() + steps + to_number(gpu.loop_kind());
    auto cpu_cache = cpu.new_cache(1, capacity);
    auto gpu_cache = gpu.new_cache(1, capacity);
    auto backend = WgpuDecoderBackend::create(gpu.context());
    if (!cpu_cache.ok() || !gpu_cache.ok() || !backend.ok()) {
        ADD_FAILURE() << "no caches or backend: "
                      << (gpu_cache.ok() ? "" : gpu_cache.error().to_string());
        return ids;
    }
    const Array<uint32_t> row = Array<uint32_t>::from_vector({1, prompt.size()}, prompt);
    auto want = CpuDecoderBackend::prefill(cpu, row, **cpu_cache);
    auto got = (*backend)->prefill(gpu, row, **gpu_cache);
    if (!want.ok() || !got.ok()) {
        ADD_FAILURE() << (got.ok() ? want.error().to_string() : got.error().to_string());
        return ids;
    }
    auto input = (*backend)->new_token_input();
    if (!input.ok()) {
        ADD_FAILURE() << input.error().to_string();
        return ids;
    }
    for (size_t step = 0;; ++step) {
        expect_step_close(*got, *want, "step " + std::to_string(step));
        // The next input is the CPU's choice while the returned list records the GPU's. Both
        // caches therefore keep an identical history even when the two disagree, and a later
        // mismatch is not just the echo of a different token.
        const uint32_t next = argmax_of(*want);
        ids.push_back(argmax_of(*got));
        if (ids.size() == steps) break;
        // The GPU step receives its token through `input` rather than as an argument, so it has to
        // be written before decode_one runs.
        EXPECT_TRUE((*backend)->set_token(**input, next).ok());
        const Array<uint32_t> one = Array<uint32_t>::from_vector({1, 1}, {next});
        // The third argument is the sequence length including the token being fed: after a prompt
        // of 5 the first step passes 5 + 1 = 6. `ids` has already grown by one here, so moving the
        // push would shift it.
        want = CpuDecoderBackend::decode_one(cpu, one, prompt.size() + ids.size(), **cpu_cache);
        got = (*backend)->decode_one(**input, gpu, **gpu_cache);
        if (!want.ok() || !got.ok()) {
            ADD_FAILURE() << (got.ok() ? want.error().to_string() : got.error().to_string());
            return ids;
        }
    }
    return ids;
}

ArrayF32 decoder_full_logits(const DecoderLanguageModel& model, const std::vector<uint32_t>& ids) {
    const CpuDecoderOps* ops = model.cpu_ops();
    if (!ops) ADD_FAILURE() << "model has no CPU ops";
    auto mask = ops->causal_mask(ids.size(), 0);
    EXPECT_TRUE(mask.ok());
    auto logits = ops->forward_logits(row_of(ids), *mask, 0, nullptr);
    if (!logits.ok()) {
        ADD_FAILURE() << logits.error().to_string();
        // The placeholder keeps three dimensions with a vocabulary of 1, so a caller can still
        // index it after the failure has been recorded.
        return ArrayF32::zeros(Shape{1, ids.size(), 1});
    }
    return std::move(logits).value();
}

void expect_decoder_logits(const ArrayF32& got, const std::vector<std::vector<float>>& want,
                           float tol) {
    // Shapes are asserted before any element is read, because the loops below index `got` by the
    // sizes of `want`.
    ASSERT_EQ(got.ndim(), 3u);
    ASSERT_EQ(got.dim(1), want.size());
    float worst = 0.0f;
    for (size_t s = 0; s < want.size(); ++s) {
        ASSERT_EQ(got.dim(2), want[s].size());
        for (size_t v = 0; v < want[s].size(); ++v) {
            // Dividing by max(1, |want|) gives the header's bound in a form that can be tracked:
            // wanted 4 and got 4.002 is an error of about 0.0005. The largest value is recorded as
            // a test property only when every element passed, since ASSERT returns early.
            const float err =
                std::fabs(got(0, s, v) - want[s][v]) / std::max(1.0f, std::fabs(want[s][v]));
            worst = std::max(worst, err);
            ASSERT_LE(err, tol) << "position " << s << " id " << v << ": " << got(0, s, v) << " vs "
                                << want[s][v];
        }
    }
    ::testing::Test::RecordProperty("worst_relative_error", std::to_string(worst));
}

// Checks that cached single steps reproduce an uncached pass. Each new id is appended to `seq`,
// run alone through the cache, and compared with the last position of a full pass over the whole
// of `seq`.
std::vector<uint32_t> decoder_greedy_through_cache(const DecoderLanguageModel& model,
                                                   const std::vector<uint32_t>& prompt,
                                                   size_t steps, float tol) {
    const CpuDecoderOps* ops = model.cpu_ops();
    std::vector<uint32_t> out;
    auto cache = model.new_cache(1, prompt.size() + steps);
    if (!ops || !cache.ok()) {
        ADD_FAILURE() << "no CPU ops or cache";
        return out;
    }
    std::vector<uint32_t> seq = prompt;
    auto prefill =
        ops->forward_logits(row_of(seq), *ops->causal_mask(seq.size(), 0), 0, cache->get());
    if (!prefill.ok()) {
        ADD_FAILURE() << prefill.error().to_string();
        return out;
    }
    EXPECT_EQ((*cache)->seq_length(), seq.size());
    out.push_back(argmax_last(*prefill));
    while (out.size() < steps) {
        seq.push_back(out.back());
        // `seq` already holds the new id, so the cached count is one less: with a prompt of 5 the
        // first step has seq.size() = 6 and past = 5. Mask and position offset must both use this
        // number.
        const size_t past = seq.size() - 1;
        auto one = ops->forward_logits(row_of({out.back()}), *ops->causal_mask(1, past), past,
                                       cache->get());
        if (!one.ok()) {
            ADD_FAILURE() << one.error().to_string();
            return out;
        }
        // Recomputed from scratch at every step so that the expected values owe nothing to the
        // cache under test. The cost grows with the sequence, which suits only tiny models.
        const ArrayF32 full = decoder_full_logits(model, seq);
        for (size_t v = 0; v < full.dim(2); ++v) {
            const float want = full(0, seq.size() - 1, v);
            EXPECT_LE(std::fabs((*one)(0, 0, v) - want), tol * std::max(1.0f, std::fabs(want)))
                << "step " << out.size() << " id " << v;
        }
        out.push_back(argmax_last(*one));
    }
    // The last id is returned but never fed back, hence the minus one: prompt 5 and steps 4 leave
    // 5 + 3 = 8 cached positions.
    EXPECT_EQ((*cache)->seq_length(), prompt.size() + steps - 1);
    return out;
}

ArrayF32 decoder_full_logits_gpu(const DecoderLanguageModel& model,
                                 const std::vector<uint32_t>& ids) {
    const GpuDecoderOps* ops = model.gpu_ops();
    if (!ops || !model.context()) {
        ADD_FAILURE() << "model has no GPU ops";
        return ArrayF32::zeros(Shape{1, ids.size(), 1});
    }
    // Mask, decoder pass, projection and readback all go into this one frame, and results reach
    // the CPU only at the end.
    GpuFrameContext frame = GpuFrameContext::begin(model.context());
    auto mask = ops->attention_mask(frame, ids.size(), ids.size());
    EXPECT_TRUE(mask.ok());
    auto res = frame.resources();
    auto hidden = ops->gpu_decoder().forward(res.encoder, res.pool, DecoderInput(row_of(ids)),
                                             *mask, 0, nullptr);
    if (!hidden.ok()) {
        ADD_FAILURE() << hidden.error().to_string();
        return ArrayF32::zeros(Shape{1, ids.size(), 1});
    }
    auto logits = ops->project_to_logits_gpu(frame, *hidden);
    if (!logits.ok()) {
        ADD_FAILURE() << logits.error().to_string();
        return ArrayF32::zeros(Shape{1, ids.size(), 1});
    }
    // The readback is staged while the frame is still open and turned into an array only after
    // finish().
    StagedReadback staged = frame.stage_readback(*logits);
    const Status st = frame.finish();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
    auto out = staged.to_array_3d();
    if (!out.ok()) {
        ADD_FAILURE() << out.error().to_string();
        return ArrayF32::zeros(Shape{1, ids.size(), 1});
    }
    return std::move(out).value();
}

// Unlike the CPU comparison, this feeds the GPU's own picks back, so one wrong id changes all the
// input that follows.
std::vector<uint32_t> decoder_greedy_through_gpu(const DecoderLanguageModel& model,
                                                 const std::vector<uint32_t>& prompt,
                                                 size_t steps) {
    std::vector<uint32_t> out;
    auto backend = WgpuDecoderBackend::create(model.context());
    auto cache = model.new_cache(1, prompt.size() + steps + to_number(model.loop_kind()));
    if (!backend.ok() || !cache.ok()) {
        ADD_FAILURE() << "no GPU backend or cache";
        return out;
    }
    const auto argmax = [](const std::vector<float>& v) {
        return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
    };
    auto logits = (*backend)->prefill(model, row_of(prompt), **cache);
    if (!logits.ok()) {
        ADD_FAILURE() << logits.error().to_string();
        return out;
    }
    EXPECT_EQ((*cache)->seq_length(), prompt.size());
    out.push_back(argmax(*logits));
    auto input = (*backend)->new_token_input();
    if (!input.ok()) {
        ADD_FAILURE() << input.error().to_string();
        return out;
    }
    while (out.size() < steps) {
        EXPECT_TRUE((*backend)->set_token(**input, out.back()).ok());
        logits = (*backend)->decode_one(**input, model, **cache);
        if (!logits.ok()) {
            ADD_FAILURE() << logits.error().to_string();
            return out;
        }
        out.push_back(argmax(*logits));
    }
    // As on the CPU path, the final id never enters the cache. The count also needs `steps` to be
    // at least 1, because the prefill always yields one id.
    EXPECT_EQ((*cache)->seq_length(), prompt.size() + steps - 1);
    return out;
}

}  // namespace vemrix::testing
