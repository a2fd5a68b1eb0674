/* vemrix: local transformer inference behind a C interface.
 *
 * Conventions of every function that returns a VemrixErrorCode:
 *  - required pointers are checked first, in parameter order (code 1), then
 *    C string arguments must be valid UTF-8 (code 2); both leave the calling
 *    thread's last error untouched and write no out-parameter;
 *  - any other failure stores its text as the calling thread's last error
 *    (vemrix_last_error_message) before the code is returned; a success
 *    never clears it;
 *  - no exception or other internal stop crosses this boundary: it becomes
 *    code 11 with the last error "panic in <function>: <message>".
 * Records returned by the library belong to the caller until passed, once,
 * to their free function; every free function accepts NULL or an empty record.
 */
#ifndef VEMRIX_H
#define VEMRIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEMRIX_API __declspec(dllexport)
#else
#define VEMRIX_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define VEMRIX_NOEXCEPT noexcept
#else
#define VEMRIX_NOEXCEPT
#endif

/* ---- status codes ------------------------------------------------------ */

typedef int32_t VemrixErrorCode;

enum {
    VEMRIX_ERROR_UNKNOWN = -1,
    VEMRIX_OK = 0,
    VEMRIX_ERROR_NULL_POINTER = 1,
    VEMRIX_ERROR_INVALID_UTF8 = 2,
    VEMRIX_ERROR_MODEL_NOT_FOUND = 3,
    VEMRIX_ERROR_LOAD_FAILED = 4,
    VEMRIX_ERROR_INFERENCE_FAILED = 5,
    VEMRIX_ERROR_GPU_UNAVAILABLE = 6,
    VEMRIX_ERROR_INVALID_CONFIG = 7,
    VEMRIX_ERROR_CANCELLED = 8,
    VEMRIX_ERROR_TIMEOUT = 9,
    VEMRIX_ERROR_STREAM_ENDED = 10,
    VEMRIX_ERROR_PANIC = 11
};

/* Device selector of every configuration record: 0 CPU, 1 GPU. */
typedef uint32_t VemrixDevice;
enum { VEMRIX_DEVICE_CPU = 0, VEMRIX_DEVICE_GPU = 1 };

/* ---- library ----------------------------------------------------------- */

/* Sizes the worker pool to the physical cores (the first sizing holds) and
 * starts the shared runtime. Optional; returns 0 (11 after an internal stop). */
VEMRIX_API VemrixErrorCode vemrix_init(void) VEMRIX_NOEXCEPT;
/* Does nothing: every function keeps working afterwards. */
VEMRIX_API void vemrix_shutdown(void) VEMRIX_NOEXCEPT;
/* The library's version, "0.1.10". The string is static. */
VEMRIX_API const char* vemrix_version(void) VEMRIX_NOEXCEPT;

/* The calling thread's last failure text, or NULL when there is none. Valid
 * until the next failure or vemrix_clear_error on this thread; never freed. */
VEMRIX_API const char* vemrix_last_error_message(void) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_clear_error(void) VEMRIX_NOEXCEPT;
/* The static name of a code ("VEMRIX_OK", ...); "VEMRIX_ERROR_UNKNOWN" for a
 * value outside -1..11. */
VEMRIX_API const char* vemrix_error_name(VemrixErrorCode code) VEMRIX_NOEXCEPT;
VEMRIX_API const char* vemrix_error_code_to_string(VemrixErrorCode code) VEMRIX_NOEXCEPT;

/* ---- returned records -------------------------------------------------- */

typedef struct VemrixFloatArray {
    float* data;
    size_t len;
} VemrixFloatArray;

typedef struct VemrixFloat2DArray {
    float* data; /* rows x cols floats, row after row */
    size_t rows;
    size_t cols;
} VemrixFloat2DArray;

typedef struct VemrixStringArray {
    char** data;
    size_t len;
} VemrixStringArray;

VEMRIX_API void vemrix_float_array_free(VemrixFloatArray array) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_float_2d_array_free(VemrixFloat2DArray array) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_string_free(char* s) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_string_array_free(VemrixStringArray array) VEMRIX_NOEXCEPT;

/* ---- cancel tokens ----------------------------------------------------- */

typedef struct VemrixCancelToken VemrixCancelToken;

/* A new, clear token (NULL only after an internal stop). */
VEMRIX_API VemrixCancelToken* vemrix_cancel_token_new(void) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_cancel(VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API bool vemrix_cancel_token_is_cancelled(const VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_reset(VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_free(VemrixCancelToken* token) VEMRIX_NOEXCEPT;

/* ---- generation settings ----------------------------------------------- */

/* Per-call generation overrides (28 bytes). A negative or NaN float, a
 * negative integer, and a do_sample other than 0 or 1 leave the field unset. */
typedef struct VemrixGenerationConfig {
    float temperature;
    int32_t top_k;
    float top_p;
    float min_p;
    float repetition_penalty;
    int32_t max_new_tokens;
    int32_t do_sample;
} VemrixGenerationConfig;

/* Every field unset. */
VEMRIX_API VemrixGenerationConfig vemrix_generation_config_default(void) VEMRIX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VEMRIX_H */
