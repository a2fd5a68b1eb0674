/*
 * Turns element types into names and byte sizes. A dense type has a size per element, but a block
 * type has one only per block, so buffer_size_for_shape works on the whole element count. Shapes
 * that overflow or leave a partial block come back as errors, while a type with no size rule stops
 * through invariant_stop.
 */
#include "engine/tensor/dtype.h"

namespace vemrix {

std::string_view dtype_name(DType dtype) {
    switch (dtype) {
        case DType::F32: return "F32";
        case DType::F16: return "F16";
        case DType::BF16: return "BF16";
        case DType::U32: return "U32";
        case DType::Q8_0: return "Q8_0";
        case DType::Q4_K: return "Q4_K";
        case DType::Q5_K: return "Q5_K";
        case DType::Q6_K: return "Q6_K";
    }
    return "?";
}

bool dtype_is_block(DType dtype) {
    return dtype == DType::Q8_0 || dtype == DType::Q4_K || dtype == DType::Q5_K ||
           dtype == DType::Q6_K;
}

size_t dtype_size_of(DType dtype) {
    switch (dtype) {
        case DType::F32:
        case DType::U32: return 4;
        case DType::F16:
        case DType::BF16: return 2;
        default:
            invariant_stopf(
                "DType::size_of() is not defined for block-quantized types like {}. Use "
                "buffer_size_for_shape() instead.",
                dtype);
    }
}

Result<size_t> buffer_size_for_shape(DType dtype, std::span<const size_t> shape) {
    // An empty shape keeps n at 1, so a scalar takes one element. Dimensions are multiplied in
    // order, so a zero dimension gives 0 bytes unless the product before it has already
    // overflowed.
    size_t n = 1;
    for (size_t d : shape) {
        if (__builtin_mul_overflow(n, d, &n))
            return make_error("tensor shape {} overflows the addressable size",
                              fmt::format("[{}]", fmt::join(shape, ", ")));
    }
    auto times = [&](size_t per) -> Result<size_t> {
        size_t out;
        if (__builtin_mul_overflow(n, per, &out))
            return make_error("tensor shape {} overflows the addressable size",
                              fmt::format("[{}]", fmt::join(shape, ", ")));
        return out;
    };
    switch (dtype) {
        case DType::F32:
        case DType::U32: return times(4);
        case DType::F16:
        case DType::BF16: return times(2);
        case DType::Q8_0:
            // The total is tested, not the last dimension: [2, 16] passes as one block of 34
            // bytes, a 2-byte scale and 32 quants.
            if (n % 32 != 0)
                return make_error("For Q8_0, the number of elements must be a multiple of {}", 32);
            return (n / 32) * 34;
        case DType::Q4_K:
            if (n % 256 != 0)
                return make_error("For Q4_K, the number of elements must be a multiple of {}", 256);
            return (n / 256) * 144;
        case DType::Q5_K:
        case DType::Q6_K: invariant_stop("not implemented");
    }
    invariant_stop("unknown DType");
}

}  // namespace vemrix
