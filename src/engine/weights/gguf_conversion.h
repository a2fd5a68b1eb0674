// GGUF tensors into TypedTensors, with the per-head row order of query and key
// projections restored.
//
// GGUF files store each attention head's query/key rows interleaved: within a
// head of h rows, stored row 2k holds checkpoint row k and stored row 2k+1
// holds checkpoint row k + h/2. With the model's head geometry every 2-D
// query/key projection (F32, F16, BF16, Q8_0, Q4_K, Q6_K) is put back into
// checkpoint order using its head dimension. Without geometry only Q8_0
// matrices of 33..8192 rows are reordered, in heads of 64 rows; everything
// else keeps the file order.
#pragma once

#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/tensor/raw_tensor.h"
#include "engine/tensor/typed_tensor.h"
#include "engine/weights/gguf_loader.h"

namespace vemrix {

// True when the name contains "q_proj", "k_proj", "attn_q" or "attn_k".
bool is_qk_projection(std::string_view name);

// Whether files of this GGUF architecture store each head's query/key rows
// interleaved ("llama", "mistral", or an unnamed architecture).
bool gguf_architecture_interleaves_qk(std::string_view architecture);

// The head size whose rows reorder_quantized_qk_blocks puts back into
// checkpoint order for this tensor (absent: it keeps the file's order).
std::optional<size_t> qk_reorder_head_dim(const RawTensor& raw, const std::optional<HeadGeometry>& geometry);

// Converts a tensor from GgufLoader::get_raw. Errors: "unsupported dtype {}
// for tensor '{}'" for U32 and Q5_K, and the conversion errors naming the
// tensor (shape, byte length, rows that are not whole heads).
Result<TypedTensor> reorder_quantized_qk_blocks(RawTensor raw, const std::optional<HeadGeometry>& geometry);

}  // namespace vemrix
