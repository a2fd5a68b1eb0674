// Per-layer loaders: "{}" name templates (with optional row ranges of fused
// weights) into LinearLayers, norms and SwiGLU blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/normalization/normalization.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

struct LayerLoadContext {
    const ModelWeights& weights;
    // Storage wanted for linear weights loaded by name; absent keeps the file's.
    std::optional<DType> dtype;
    // Strategy of linear weights loaded by name; absent means Native.
    std::optional<F32MatmulStrategy> f32_strategy;
};

// A LinearLayer from `layer_name(weight_template, index)`. A plain name goes
// through linear_from_weights (bias from the bias template, else the derived
// ".bias" name when the file holds it). A name ending in "[start:end]" takes
// those rows of the stored F32, BF16, Q8_0, Q4_K or Q6_K 2-D weight (kept in
// its own storage, Native, whatever the context asks; a quantized row is a
// whole run of blocks) with the whole bias of the bias template, if any.
// Errors: "row range {}..{} does not fit '{}' with {} rows"; "cannot take a
// row range of '{}': {} is not stored as a plain 2D array. Fused projections
// are only split for F32, BF16 and block-quantized (Q8_0, Q4_K, Q6_K)
// checkpoints."
// With file_order_head_rows, a plain name is loaded as
// LinearLoadRequest::file_order_head_rows describes (a row range is always in
// checkpoint order: absent is written).
Result<LinearLayer> linear_from_rows(const LayerLoadContext& ctx, std::string_view weight_template,
                                     std::optional<std::string_view> bias_template, uint64_t index,
                                     std::optional<size_t>* file_order_head_rows = nullptr);

// A LayerNorm when a bias template is given, else an RMSNorm. Names are used
// whole (no row ranges). A bias whose length differs from the weight's is an
// error here rather than a stop at the first forward pass.
Result<Normalization> load_layer_norm(const LayerLoadContext& ctx, std::string_view weight_template,
                                      std::optional<std::string_view> bias_template, uint64_t index,
                                      float eps);

// Gate, up and down projections of layer `index` ("SwiGLU requires
// gate_weight" when the layout has no gate). Projections that do not chain
// (gate and up of different shapes, down not taking their output) are an
// error at load time.
Result<SwiGluFeedForward> load_swiglu(const LayerLoadContext& ctx, const FeedForwardLayout& ffn,
                                      Activation activation, uint64_t index);

}  // namespace vemrix
