// Returned arrays and strings, their free functions, and cancel tokens.
#include <atomic>
#include <cstdlib>
#include <memory>

#include "capi/cancel_token.h"
#include "capi/panic.h"
#include "vemrix.h"

extern "C" {

// Arrays are allocated with malloc by the producers (capi/arrays.h), exactly
// their element count, so free() releases them whatever their length.
VEMRIX_API void vemrix_float_array_free(VemrixFloatArray array) noexcept {
    // A NULL pointer or a zero length stands for an array without storage, so nothing is released.
    if (array.data != nullptr && array.len != 0) std::free(array.data);
}

// Both dimensions must be non-zero for the data to be released, because a matrix with no rows or
// no columns has no elements.
VEMRIX_API void vemrix_float_2d_array_free(VemrixFloat2DArray array) noexcept {
    if (array.data != nullptr && array.rows != 0 && array.cols != 0) std::free(array.data);
}

VEMRIX_API void vemrix_string_free(char* s) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_string_free", [&] { std::free(s); });
}

// The strings go first, since their pointers are read from the array that is freed last. The
// length must be the one the host received: it decides how many entries are read and freed.
VEMRIX_API void vemrix_string_array_free(VemrixStringArray array) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_string_array_free", [&] {
        if (array.data == nullptr || array.len == 0) return;
        for (size_t i = 0; i < array.len; ++i) std::free(array.data[i]);
        std::free(array.data);
    });
}

// The cast gives the guard its return type, so a failed allocation comes back as NULL with the
// last error set. The host owns the token and returns it through vemrix_cancel_token_free.
VEMRIX_API VemrixCancelToken* vemrix_cancel_token_new(void) noexcept {
    return vemrix::capi::ffi_guard("vemrix_cancel_token_new", static_cast<VemrixCancelToken*>(nullptr),
                                   [] { return new VemrixCancelToken(); });
}

// The release store pairs with the acquire load in vemrix_cancel_token_is_cancelled: a thread that
// sees the flag set also sees what the cancelling thread wrote before it. A NULL token is ignored.
VEMRIX_API void vemrix_cancel_token_cancel(VemrixCancelToken* token) noexcept {
    if (token) token->flag->store(1, std::memory_order_release);
}

// A NULL token reads as not cancelled.
VEMRIX_API bool vemrix_cancel_token_is_cancelled(const VemrixCancelToken* token) noexcept {
    return token && token->flag->load(std::memory_order_acquire) != 0;
}

// Clears the flag so that the same token can serve again; work that has not yet looked at the flag
// will miss the earlier cancel.
VEMRIX_API void vemrix_cancel_token_reset(VemrixCancelToken* token) noexcept {
    if (token) token->flag->store(0, std::memory_order_release);
}

VEMRIX_API void vemrix_cancel_token_free(VemrixCancelToken* token) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_cancel_token_free", [&] { delete token; });
}

}  // extern "C"

#include <span>

#include "api/embedder/vector_similarity.h"

// Both pointers must reach at least `len` floats. Missing or empty input gives 0, the same value
// as a stop, so only the last error tells a stop apart from a real similarity of 0.
extern "C" VEMRIX_API float vemrix_cosine_similarity(const float* a, const float* b, size_t len) noexcept {
    return vemrix::capi::ffi_guard("vemrix_cosine_similarity", 0.0f, [&] {
        if (a == nullptr || b == nullptr || len == 0) return 0.0f;
        return vemrix::cosine_similarity(std::span<const float>(a, len), std::span<const float>(b, len));
    });
}
