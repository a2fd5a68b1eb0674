#include "engine/gpu/encoder/gpu_encoder.h"

#include <algorithm>
#include <optional>

#include "engine/gpu/device/frame_context.h"

namespace vemrix {

namespace {

// Token rows in the next run of a layer's feed-forward half: as many as the
// pacer's share holds, at least two, and a single row left at the end joins
// this run. A run of one row would take the single-row kernels, other code
// than the batched ones that the whole batch takes: only the batched ones
// are sure to give every row the whole batch's values.
size_t feed_forward_run(const GpuFramePacer& pacer, double per_row, size_t left) {
    size_t n = std::max(pacer.units(GpuWork::Encoder, per_row, left), std::min<size_t>(2, left));
    if (left - n == 1) n = left;
    return n;
}

// Records every layer over `current` ([rows, seq, hidden]) in parts of about
// the pacer's share: as many whole layers as fit in a part, and a layer
// that alone holds more than a part in parts of its halves (the attention,
// then the feed-forward over runs of token rows). Every part but the last is
// flushed, carrying what the next part reads; the last stays recorded.
Status record_encoder_layers(GpuFrameContext& frame, const GpuEncoder& gpu, const GpuTensor& mask,
                             size_t rows, size_t seq, GpuTensor& current) {
    const GpuFramePacer& pacer = frame.context()->pacer();
    const size_t layers = gpu.num_layers(), tokens = rows * seq;
    const double attention = gpu.attention_flops(seq) * static_cast<double>(rows);
    const double feed_forward = gpu.feed_forward_flops(seq) * static_cast<double>(rows);
    const double per_layer = attention + feed_forward;
    for (size_t l = 0; l < layers;) {
        if (per_layer <= pacer.budget(GpuWork::Encoder)) {
            const size_t n = pacer.units(GpuWork::Encoder, per_layer, layers - l);
            auto r = frame.resources();
            VEMRIX_TRY(current, gpu.forward_layers(r.encoder, r.pool, current, mask, l, l + n));
            frame.add_cost(GpuWork::Encoder, per_layer * static_cast<double>(n));
            l += n;
            if (l < layers) VEMRIX_TRY_STATUS(frame.flush({&current}));
            continue;
        }
        auto r = frame.resources();
        VEMRIX_TRY(GpuEncoderHalfway half, gpu.attend(r.encoder, r.pool, current, mask, l));
        const GpuTensor* normed = half.normed ? &*half.normed : nullptr;
        frame.add_cost(GpuWork::Encoder, attention);
        VEMRIX_TRY_STATUS(frame.flush({&half.states, normed}));
        GpuTensor out = frame.resources().pool.get(current.shape());
        const double per_token = feed_forward / static_cast<double>(tokens);
        for (size_t t0 = 0; t0 < tokens;) {
            const size_t t1 = t0 + feed_forward_run(pacer, per_token, tokens - t0);
            auto f = frame.resources();
            VEMRIX_TRY_STATUS(gpu.feed_forward_rows(f.encoder, f.pool, half, l, t0, t1, out));
            frame.add_cost(GpuWork::Encoder, per_token * static_cast<double>(t1 - t0));
            t0 = t1;
            if (t0 < tokens) VEMRIX_TRY_STATUS(frame.flush({&half.states, normed, &out}));
        }
        current = std::move(out);
        ++l;
        if (l < layers) VEMRIX_TRY_STATUS(frame.flush({&current}));
    }
    return ok_status();
}

}  // namespace

Result<ArrayF32> run_gpu_encoder(const GpuEncoder& gpu, const std::shared_ptr<WgpuContext>& context,
                                 const Array<uint32_t>& ids, const ArrayF32& mask,
                                 const Array<uint32_t>* token_type_ids) {
    if (!context) return Error("GPU model missing context");
    if (ids.ndim() != 2 || mask.ndim() != 2 || ids.dim(0) != mask.dim(0) ||
        ids.dim(1) != mask.dim(1))
        return Error("ShapeError/IncompatibleShape: token ids and attention mask differ in shape");
    if (token_type_ids != nullptr && !(token_type_ids->shape() == ids.shape()))
        return Error("ShapeError/IncompatibleShape: token ids and token-type ids differ in shape");
    const size_t batch = ids.dim(0), seq = ids.dim(1);
    // WebGPU binds no empty buffer: an empty batch has nothing to encode.
    if (batch == 0 || seq == 0) return ArrayF32::zeros({batch, seq, gpu.hidden_size()});

    VEMRIX_TRY_STATUS(gpu.check_input(ids, token_type_ids));
    const uint64_t limit = context->storage_binding_limit();
    const uint64_t per_row = gpu.row_bytes(seq);
    if (per_row > limit)
        return make_error(
            "a sequence of {} tokens needs {} bytes of GPU temporaries, above the storage-binding "
            "limit of {} bytes",
            seq, per_row, limit);
    const size_t binding_rows = static_cast<size_t>(std::max<uint64_t>(1, limit / per_row));
    const size_t hidden = gpu.hidden_size(), layers = gpu.num_layers();
    const double row_layer = gpu.layer_flops(seq);
    GpuFramePacer& pacer = context->pacer();
    ArrayF32 out = ArrayF32::zeros({batch, seq, hidden});
    for (size_t b0 = 0; b0 < batch;) {
        // Rows that pass every layer in one part when the pacer allows it;
        // at least one.
        const size_t row_layers =
            pacer.units(GpuWork::Encoder, row_layer, std::max<size_t>(1, layers) * batch);
        const size_t rows =
            std::min({batch - b0, binding_rows,
                      std::max<size_t>(1, row_layers / std::max<size_t>(1, layers))});
        const size_t b1 = b0 + rows;
        const Array<uint32_t> sub_ids = ids.slice_axis(0, b0, b1).as_standard_layout();
        const ArrayF32 sub_mask = mask.slice_axis(0, b0, b1).as_standard_layout();
        std::optional<Array<uint32_t>> sub_types;
        if (token_type_ids != nullptr)
            sub_types = token_type_ids->slice_axis(0, b0, b1).as_standard_layout();
        StagedReadback staged;
        {
            VEMRIX_TRY(GpuFrameContext frame, GpuFrameContext::open(context));
            VEMRIX_TRY(GpuTensor ids_gpu, GpuTensor::from_array_2d_u32(context, sub_ids));
            VEMRIX_TRY(GpuTensor mask_gpu, GpuTensor::from_array_2d_f32(context, sub_mask));
            std::optional<ModelInput> types;
            if (sub_types) {
                VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_2d_u32(context, *sub_types));
                types = ModelInput(TokensGpu{std::move(t)});
            }
            auto res = frame.resources();
            VEMRIX_TRY(GpuTensor current, gpu.embed_norm(res.encoder, res.pool,
                                                         ModelInput(TokensGpu{std::move(ids_gpu)}),
                                                         types ? &*types : nullptr));
            VEMRIX_TRY_STATUS(record_encoder_layers(frame, gpu, mask_gpu, rows, seq, current));
            staged = frame.stage_readback(current);
            VEMRIX_TRY_STATUS(frame.finish());
        }
        VEMRIX_TRY(ArrayF32 part, staged.to_array_3d());
        if (part.dim(0) != b1 - b0 || part.dim(1) != seq || part.dim(2) != hidden)
            return make_error("the encoder returned {} values for [{}, {}, {}]", part.size(),
                              b1 - b0, seq, hidden);
        out.slice_axis(0, b0, b1).assign(part);
        b0 = b1;
    }
    return out;
}

}  // namespace vemrix
