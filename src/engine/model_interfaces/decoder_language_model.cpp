/*
 * Chains embedding, decoder stack and LM head into whole passes from token ids or text to logits,
 * on the CPU or the GPU. The text passes start at position 0 without a cache, and an error in a
 * step ends the pass and goes to the caller.
 */
#include "engine/model_interfaces/decoder_language_model.h"

#include <vector>

namespace vemrix {

Result<ArrayF32> CpuDecoderOps::forward_hidden(const Array<uint32_t>& ids, const ArrayF32& mask,
                                               size_t position_offset, KVCache* cache) const {
    VEMRIX_TRY(ArrayF32 hidden, embed_tokens(ids, position_offset));
    return cpu_decoder().forward(hidden, mask, position_offset, cache);
}

Result<ArrayF32> CpuDecoderOps::forward_logits(const Array<uint32_t>& ids, const ArrayF32& mask,
                                               size_t position_offset, KVCache* cache) const {
    VEMRIX_TRY(ArrayF32 hidden, forward_hidden(ids, mask, position_offset, cache));
    return project_to_logits(hidden);
}

Result<GpuTensor> GpuDecoderOps::attention_mask(GpuFrameContext& frame, size_t seq_len,
                                                size_t max_len) const {
    // Ones mark the first seq_len positions and zeros the rest: seq_len 3 with max_len 5 gives 1,
    // 1, 1, 0, 0. A seq_len above max_len gives all ones.
    std::vector<float> values(max_len, 0.0f);
    for (size_t i = 0; i < seq_len && i < max_len; ++i) values[i] = 1.0f;
    return GpuTensor::from_slice(frame.context(), values, {1, max_len}, "AttentionMask");
}

Result<ArrayF32> DecoderLanguageModel::forward_text_cpu(std::string_view text) const {
    VEMRIX_TRY(Array<uint32_t> ids, tokenize(text));
    const CpuDecoderOps* ops = cpu_ops();
    if (!ops) return Error("CPU Ops not available");
    const size_t n = ids.dim(1);
    VEMRIX_TRY(ArrayF32 mask, ops->causal_mask(n, 0));
    VEMRIX_TRY(ArrayF32 hidden, ops->embed_tokens(ids, 0));
    VEMRIX_TRY(ArrayF32 out, ops->cpu_decoder().forward(hidden, mask, 0, nullptr));
    return ops->project_to_logits(out);
}

Result<ArrayF32> DecoderLanguageModel::forward_text_gpu(std::string_view text) const {
    VEMRIX_TRY(Array<uint32_t> ids, tokenize(text));
    const GpuDecoderOps* ops = gpu_ops();
    if (!ops) return Error("GPU Ops not available");
    const std::shared_ptr<WgpuContext> ctx = context();
    if (!ctx) return Error("Model missing WgpuContext");
    // Read before ids is moved into the decoder input below.
    const size_t n = ids.dim(1);
    VEMRIX_TRY(GpuFrameContext frame, GpuFrameContext::open(ctx));
    VEMRIX_TRY(GpuTensor mask, ops->attention_mask(frame, n, n));
    auto res = frame.resources();
    VEMRIX_TRY(GpuTensor hidden,
               ops->gpu_decoder().forward(res.encoder, res.pool, DecoderInput(std::move(ids)), mask,
                                          0, nullptr));
    VEMRIX_TRY(GpuTensor logits, ops->project_to_logits_gpu(frame, hidden));
    // The readback is staged while the frame is still open, and its values are read only after
    // finish() has succeeded.
    StagedReadback readback = frame.stage_readback(logits);
    VEMRIX_TRY_STATUS(frame.finish());
    return readback.to_array_3d();
}

}  // namespace vemrix
