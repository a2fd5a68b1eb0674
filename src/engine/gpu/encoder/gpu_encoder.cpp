#include "engine/gpu/encoder/gpu_encoder.h"

#include "engine/gpu/device/frame_context.h"

namespace vemrix {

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

    auto frame = GpuFrameContext::begin(context);
    auto res = frame.resources();
    VEMRIX_TRY(GpuTensor ids_gpu, GpuTensor::from_array_2d_u32(context, ids.to_owned()));
    VEMRIX_TRY(GpuTensor mask_gpu, GpuTensor::from_array_2d_f32(context, mask.to_owned()));
    std::optional<ModelInput> types;
    if (token_type_ids != nullptr) {
        VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_2d_u32(context, token_type_ids->to_owned()));
        types = ModelInput(TokensGpu{std::move(t)});
    }
    VEMRIX_TRY(GpuTensor hidden,
               gpu.forward_input(res.encoder, res.pool, ModelInput(TokensGpu{std::move(ids_gpu)}),
                                 mask_gpu, types ? &*types : nullptr));
    StagedReadback staged = frame.stage_readback(hidden);
    VEMRIX_TRY_STATUS(frame.finish());
    return staged.to_array_3d();
}

}  // namespace vemrix
