// Row-by-row embedding kernels: word rows from F32, BF16 or Q8_0 tables and
// token-type rows, one sequence per unit of pool work.
#pragma once

#include <cstdint>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// output [batch, seq, hidden] (zeros on entry), ids [batch, seq]. An id at or
// above the table's row count leaves its row untouched.
void embed_lookup_f32(const ArrayF32& output, const Array<uint32_t>& ids, const ArrayF32& table);
void embed_lookup_half(const ArrayF32& output, const Array<uint32_t>& ids,
                       const Array<bf16>& table);
void embed_lookup_q8(const ArrayF32& output, const Array<uint32_t>& ids,
                     const QuantizedMatrix<BlockQ8_0>& table);
// Adds table[type] to every row; a type id outside the table stops with
// "Token type ID {} is out of range [0, {})".
void embed_add_token_types(const ArrayF32& output, const Array<uint32_t>& type_ids,
                           const ArrayF32& table);

}  // namespace vemrix
