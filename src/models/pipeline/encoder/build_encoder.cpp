/*
 * Builds a transformer encoder for the requested device and returns it in the matching slot of
 * EncoderStacks. Either path checks the head geometry before constructing anything. The GPU
 * builder takes the model metadata directly, while the CPU encoder gets the reduced record from
 * encoder_metadata_from.
 */
#include "models/pipeline/encoder/build_encoder.h"

#include "engine/cpu/encoder/transformer_encoder.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "engine/config/attention_heads.h"

namespace vemrix {

Status check_encoder_heads(const ModelMetadata& metadata) {
    VEMRIX_TRY(AttentionHeads heads,
               check_attention_heads(metadata.hidden_size, metadata.num_attention_heads,
                                     metadata.num_kv_heads));
    // The product catches a hidden size lost to rounding: 12 heads of width 64 make 768, but 100
    // over 12 heads of width 8 makes only 96. A metadata head_dim of 0 means none was given and
    // passes.
    if (heads.num_heads * heads.head_dim != metadata.hidden_size ||
        (metadata.head_dim != 0 && metadata.head_dim != heads.head_dim))
        return make_error("head width {} with {} heads does not match the hidden size {}",
                          metadata.head_dim, metadata.num_attention_heads, metadata.hidden_size);
    return Status{};
}

// Copied by hand, so a new fact for the CPU encoder needs a line here or it keeps its default.
EncoderMetadata encoder_metadata_from(const ModelMetadata& m) {
    EncoderMetadata e;
    e.hidden_size = m.hidden_size;
    e.num_layers = m.num_layers;
    e.num_attention_heads = m.num_attention_heads;
    e.intermediate_size = m.intermediate_size;
    e.norm_eps = m.norm_eps;
    e.activation = m.activation;
    e.head_dim = m.head_dim;
    e.max_position_embeddings = m.max_position_embeddings;
    e.rope_theta = m.rope_theta;
    e.is_prenorm = m.is_prenorm;
    e.use_rms_norm = m.use_rms_norm;
    e.relative_attention_num_buckets = m.relative_attention_num_buckets;
    e.relative_attention_max_distance = m.relative_attention_max_distance;
    return e;
}

Result<EncoderStacks> build_transformer_encoder(
    const ModelWeights& weights, const ModelMetadata& metadata, const ModelLayout& layout,
    const LoadConfig& load_config, const std::shared_ptr<WgpuContext>& context, Device device) {
    if (device == Device::Wgpu) {
        if (!context) return Error("GPU context required");
        VEMRIX_TRY_STATUS(check_encoder_heads(metadata));
        // The layout is a const reference that stays with the caller, so the encoder receives a
        // clone.
        VEMRIX_TRY(std::unique_ptr<GpuTransformerEncoder> gpu,
                   build_gpu_encoder(weights, context, metadata, layout.clone(), load_config));
        EncoderStacks out;
        out.gpu = std::move(gpu);
        return out;
    }
    VEMRIX_TRY_STATUS(check_encoder_heads(metadata));
    VEMRIX_TRY(CpuTransformerEncoder enc,
               CpuTransformerEncoder::create(weights, encoder_metadata_from(metadata),
                                             layout.clone(), load_config));
    EncoderStacks out;
    // create yields the encoder by value; it is moved to the heap to be held through the
    // CpuEncoder interface, and out.gpu stays null.
    out.cpu = std::make_unique<CpuTransformerEncoder>(std::move(enc));
    return out;
}

}  // namespace vemrix
