// LinearLayers built from weight files by checkpoint name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

struct LinearLoadRequest {
    // The weight's name, with or without its ".weight" suffix.
    std::string name;
    // The bias name; absent: the weight name with every ".weight" replaced
    // by ".bias" (loaded only when the file holds it).
    std::optional<std::string> bias_name;
    const ModelWeights* weights = nullptr;
    F32MatmulStrategy f32_strategy = F32MatmulStrategy::Native;
    // Storage wanted for the weight; absent keeps what the file stores.
    std::optional<DType> dtype;
    // When set, a GGUF query/key projection without a bias keeps the file's
    // row order (ModelWeights::get_raw_file_order, so it can be read in
    // place) and the head size whose outputs the caller must put back into
    // checkpoint order is written here; absent when the layer is in
    // checkpoint order already.
    std::optional<size_t>* file_order_head_rows = nullptr;

    LinearLoadRequest(std::string name, const ModelWeights& weights,
                      std::optional<DType> dtype = std::nullopt)
        : name(std::move(name)), weights(&weights), dtype(dtype) {}

    // Sets the bias name when one is given; nullopt leaves the request as is.
    LinearLoadRequest& with_bias_name(std::optional<std::string_view> bias) {
        if (bias) bias_name = std::string(*bias);
        return *this;
    }
};

// Loads the weight, converts it to the wanted storage and loads its bias:
//
//   stored \ wanted  F32        F16        BF16     Q8_0       Q4_K  Q6_K
//   F32              kept       F32 copy   narrowed quantized  -     -
//   BF16             widened    -          kept     widened+q  -     -
//   F16              widened    kept       -        -          -     -
//   Q8_0             dequant.   -          -        kept       -     -
//   Q4_K             dequant.   -          -        -          kept  -
//   Q6_K             dequant.   -          -        -          -     kept
//
// Kept weights are used as stored: read in place from the file's mapping
// when its bytes allow (Q8_0 blocks then stay in the file's row order;
// blocks in storage of their own are interleaved in row groups where they
// lie). A converted weight's source pages are dropped from the resident set
// once it is built.
// "-" is the error "Unsupported... {stored} to {wanted}"; U32 and Q5_K are
// never wanted. Dense weights must be 2-D; an F32 or BF16 bias must be 1-D,
// any other bias kind is "Bias tensor '{}' has an unsupported dtype".
// A bias whose length is not the layer's out_features is refused here, at
// load time, rather than stopping the first product.
Result<LinearLayer> linear_from_weights(LinearLoadRequest request);

// The load-time bias check: "bias '{}' has {} values, the layer has {} outputs".
Status check_bias_fits(const LinearLayer& layer, std::string_view bias_name);

}  // namespace vemrix
