/*
 * Runs a decoder model on the CPU in two phases that share one cache. Prefill pushes the whole
 * prompt through embedding, layers and output head; decode_one then repeats that path for a single
 * token, relying on the positions earlier calls left in the cache. Both end in last_logits_row,
 * which reduces the head's output to one flat row of scores. Any failing step returns its error at
 * once, and the cache is not rolled back.
 */
#include "engine/generation/cpu_decoder_backend.h"

#include <chrono>

#include "engine/base/log.h"

namespace vemrix {

namespace {

// The last position of hidden states [batch, seq, hidden] as [batch, 1, hidden].
ArrayF32 cpu_backend_last_position(const ArrayF32& hidden) {
    // Zero or one position, or another rank, passes through unchanged, so s - 1 below cannot wrap.
    if (hidden.ndim() != 3 || hidden.dim(1) <= 1) return hidden;
    const size_t s = hidden.dim(1);
    // The range is half open: with s = 5 it takes [4, 5), which keeps the position axis at length
    // 1.
    return hidden.slice_axis(1, s - 1, s).as_standard_layout();
}

}  // namespace

Result<std::vector<float>> last_logits_row(const ArrayF32& logits) {
    if (logits.ndim() < 2)
        return make_error("logits must have a position axis, got rank {}", logits.ndim());
    ArrayF32 rows = logits;
    while (rows.ndim() > 2) {
        // Leading axes are peeled one at a time: [1, 5, V] becomes [5, V], and row 4 is read. A
        // leading size of 0 is refused too.
        if (rows.dim(0) != 1)
            return make_error("logits of a batch of {} where 1 was expected", rows.dim(0));
        rows = rows.index_axis(0, 0);
    }
    if (rows.dim(0) == 0) return Error("logits hold no position");
    // The copy below walks plain pointers from data(), so the row must be contiguous first.
    const ArrayF32 r = rows.row(rows.dim(0) - 1).as_standard_layout();
    return std::vector<float>(r.data(), r.data() + r.size());
}

Result<std::vector<float>> CpuDecoderBackend::prefill(const DecoderLanguageModel& model,
                                                      const Array<uint32_t>& prompt,
                                                      KVCache& cache) {
    if (prompt.size() == 0 || prompt.ndim() != 2) return Error("Cannot prefill with empty prompt");
    const CpuDecoderOps* ops = model.cpu_ops();
    if (ops == nullptr) return Error("Model does not support CPU execution");
    const size_t n = prompt.dim(1);
    const auto start = std::chrono::steady_clock::now();
    const GenerationLoop loop = model.loop_kind();
    VEMRIX_DEBUG(kCpuDecoderBackendLogTarget, "CPU prefill: {} tokens, strategy={}", n,
                 to_string(loop));

    // Both modes run the prompt once: the Legacy (GPT-2) family takes a
    // padding row of ones and applies causality itself.
    ArrayF32 mask;
    if (loop == GenerationLoop::Legacy) {
        mask = ArrayF32::full({1, n}, 1.0f);
    } else {
        // Zero cached positions: the mask spans the n prompt tokens only, so prefill expects a
        // cache that holds nothing yet.
        VEMRIX_TRY(mask, ops->causal_mask(n, 0));
    }
    VEMRIX_TRY(ArrayF32 hidden, ops->embed_tokens(prompt, 0));
    VEMRIX_TRY(hidden, ops->cpu_decoder().forward(hidden, mask, 0, &cache));
    // The head is applied per position: project the last one only.
    VEMRIX_TRY(ArrayF32 logits, ops->project_to_logits(cpu_backend_last_position(hidden)));
    VEMRIX_TRY(std::vector<float> row, last_logits_row(logits));

    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    VEMRIX_DEBUG(kCpuDecoderBackendLogTarget, "CPU prefill complete: {:.2f}ms", ms);
    return row;
}

Result<std::vector<float>> CpuDecoderBackend::decode_one(const DecoderLanguageModel& model,
                                                         const Array<uint32_t>& token,
                                                         size_t seq_len, KVCache& cache) {
    const CpuDecoderOps* ops = model.cpu_ops();
    if (ops == nullptr) return Error("Model does not support CPU execution");
    // Checked before the subtraction, since 0 - 1 in size_t would wrap to a huge position.
    if (seq_len == 0) return Error("decode step needs a sequence length of at least 1");
    // After a prompt of 5 tokens, the first generated token comes with seq_len 6, so past is 5: it
    // is embedded at position 5 and its mask covers 6 positions.
    const size_t past = seq_len - 1;
    VEMRIX_TRY(ArrayF32 hidden, ops->embed_tokens(token, past));
    // Prefill leaves exactly the prompt in the cache in both modes, so the
    // mask covers the cached positions and the new one.
    VEMRIX_TRY(ArrayF32 mask, ops->causal_mask(1, past));
    VEMRIX_TRACE(kCpuDecoderBackendLogTarget,
                 "CPU decode: token={}, seq_len={}, mask_len={}, past_len={}",
                 token.size() > 0 ? token.data()[0] : 0u, seq_len, seq_len, past);
    VEMRIX_TRY(hidden, ops->cpu_decoder().forward(hidden, mask, past, &cache));
    // One token gives one position, so nothing needs slicing before the head as in prefill.
    VEMRIX_TRY(ArrayF32 logits, ops->project_to_logits(hidden));
    return last_logits_row(logits);
}

}  // namespace vemrix
