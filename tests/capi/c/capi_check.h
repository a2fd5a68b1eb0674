/* Checks shared by the C test programs of tests/capi/c (C11, vemrix.h only).
 *
 * A failed check prints where and what, counts, and lets the program go on;
 * main ends with CAPI_CHECK_REPORT(), which prints the count and returns the
 * program's status.
 */
#ifndef VEMRIX_TESTS_CAPI_CHECK_H
#define VEMRIX_TESTS_CAPI_CHECK_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "vemrix.h"

static int capi_check_failures = 0;

#define CHECK(cond)                                                                          \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);         \
            ++capi_check_failures;                                                           \
        }                                                                                    \
    } while (0)

/* Like CHECK, but stops the program: for preconditions of the checks below
 * (a handle that must exist). */
#define REQUIRE(cond)                                                                        \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            const char* m_ = vemrix_last_error_message();                                    \
            fprintf(stderr, "%s:%d: required: %s (last error: %s)\n", __FILE__, __LINE__,    \
                    #cond, m_ ? m_ : "(none)");                                              \
            exit(1);                                                                         \
        }                                                                                    \
    } while (0)

/* Two strings are equal (NULL equals only NULL). */
#define CHECK_STR(actual, expected)                                                          \
    do {                                                                                     \
        const char* a_ = (actual);                                                           \
        const char* e_ = (expected);                                                         \
        if ((a_ == NULL) != (e_ == NULL) || (a_ != NULL && strcmp(a_, e_) != 0)) {           \
            fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__,    \
                    #actual, a_ ? a_ : "(null)", e_ ? e_ : "(null)");                        \
            ++capi_check_failures;                                                           \
        }                                                                                    \
    } while (0)

/* A string starts with a prefix. */
#define CHECK_PREFIX(actual, prefix)                                                         \
    do {                                                                                     \
        const char* a_ = (actual);                                                           \
        const char* p_ = (prefix);                                                           \
        if (a_ == NULL || strncmp(a_, p_, strlen(p_)) != 0) {                                \
            fprintf(stderr, "%s:%d: %s is \"%s\", expected to start with \"%s\"\n",          \
                    __FILE__, __LINE__, #actual, a_ ? a_ : "(null)", p_);                    \
            ++capi_check_failures;                                                           \
        }                                                                                    \
    } while (0)

/* Two numbers are within `tol` of each other. */
#define CHECK_NEAR(actual, expected, tol)                                                    \
    do {                                                                                     \
        const double a_ = (double)(actual);                                                  \
        const double e_ = (double)(expected);                                                \
        if (!(fabs(a_ - e_) <= (tol))) {                                                     \
            fprintf(stderr, "%s:%d: %s is %.9g, expected %.9g (within %g)\n", __FILE__,      \
                    __LINE__, #actual, a_, e_, (double)(tol));                               \
            ++capi_check_failures;                                                           \
        }                                                                                    \
    } while (0)

/* A call's status code and, when `message` is not NULL, the thread's last
 * error message (a success leaves the last error as it was). */
#define CHECK_CODE(call, code, message)                                                      \
    do {                                                                                     \
        const VemrixErrorCode c_ = (call);                                                   \
        const VemrixErrorCode w_ = (code);                                                   \
        const char* want_ = (message);                                                       \
        const char* got_ = vemrix_last_error_message();                                      \
        if (c_ != w_) {                                                                      \
            fprintf(stderr, "%s:%d: %s gave %d (%s), expected %d\n", __FILE__, __LINE__,     \
                    #call, (int)c_, got_ ? got_ : "no message", (int)w_);                    \
            ++capi_check_failures;                                                           \
        } else if (want_ != NULL && (got_ == NULL || strcmp(got_, want_) != 0)) {            \
            fprintf(stderr, "%s:%d: %s left \"%s\", expected \"%s\"\n", __FILE__, __LINE__,  \
                    #call, got_ ? got_ : "(null)", want_);                                   \
            ++capi_check_failures;                                                           \
        }                                                                                    \
    } while (0)

/* main's last statement. */
#define CAPI_CHECK_REPORT(program)                                                           \
    do {                                                                                     \
        if (capi_check_failures != 0) {                                                      \
            fprintf(stderr, "%s: %d check(s) failed\n", (program), capi_check_failures);     \
            return 1;                                                                        \
        }                                                                                    \
        printf("%s: all checks passed\n", (program));                                        \
        return 0;                                                                            \
    } while (0)

/* A byte string that is not UTF-8 (a lone continuation byte). */
#define CAPI_CHECK_BAD_UTF8 "a\x80" "b"

/* ---- model folders written by a test ------------------------------------ */

/* "$VEMRIX_CACHE_DIR/<name>" (under the launcher's scratch cache) into `out`;
 * 0 on success. The folder itself is not made. */
/* A task object asked for on device 1 without a usable GPU: checks the
 * message, says so and returns 1 (the caller skips its GPU checks); 0 when
 * the GPU was not the problem. */
static inline int capi_check_gpu_unavailable(VemrixErrorCode rc) {
    if (rc != VEMRIX_ERROR_GPU_UNAVAILABLE) return 0;
    CHECK_STR(vemrix_last_error_message(), "GPU requested but WebGPU context could not be created");
    printf("no usable GPU: %s\n", vemrix_last_error_message());
    return 1;
}

static inline int capi_check_scratch_path(const char* name, char* out, size_t cap) {
    const char* root = getenv("VEMRIX_CACHE_DIR");
    if (root == NULL) return -1;
    return (size_t)snprintf(out, cap, "%s/%s", root, name) < cap ? 0 : -1;
}

/* The first cap - 1 bytes of a file, NUL-terminated, into `buf` ("" when it
 * cannot be read). */
static inline const char* capi_check_read_text(const char* path, char* buf, size_t cap) {
    buf[0] = 0;
    FILE* f = fopen(path, "rb");
    if (f == NULL) return buf;
    const size_t n = fread(buf, 1, cap - 1, f);
    buf[n] = 0;
    fclose(f);
    return buf;
}

/* Whether a folder exists at `path`. */
static inline int capi_check_is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Copies the file `src` to `dst`; when `find` is not NULL its first
 * occurrence is replaced by `replace` (it must occur). 0 on success. */
static inline int capi_check_copy_file(const char* src, const char* dst, const char* find,
                                       const char* replace) {
    FILE* in = fopen(src, "rb");
    if (in == NULL) return -1;
    size_t cap = 1 << 16, len = 0;
    char* buf = (char*)malloc(cap + 1);
    size_t n;
    while (buf != NULL && (n = fread(buf + len, 1, cap - len, in)) > 0) {
        len += n;
        if (len == cap) {
            char* grown = (char*)realloc(buf, 2 * cap + 1);
            if (grown == NULL) free(buf);
            buf = grown;
            cap *= 2;
        }
    }
    fclose(in);
    if (buf == NULL) return -1;
    buf[len] = 0;
    size_t head = len;
    if (find != NULL) {
        const char* at = strstr(buf, find);
        if (at == NULL) {
            free(buf);
            return -1;
        }
        head = (size_t)(at - buf);
    }
    FILE* out = fopen(dst, "wb");
    int rc = out == NULL ? -1 : 0;
    if (out != NULL) {
        if (fwrite(buf, 1, head, out) != head) rc = -1;
        if (find != NULL) {
            const size_t tail = len - head - strlen(find);
            if (fputs(replace, out) == EOF) rc = -1;
            if (fwrite(buf + head + strlen(find), 1, tail, out) != tail) rc = -1;
        }
        if (fclose(out) != 0) rc = -1;
    }
    free(buf);
    return rc;
}

/* A copy of the model folder tests/data/encoders/<model> (config.json,
 * tokenizer.json, model.safetensors) named `name` under the launcher's
 * scratch cache (VEMRIX_CACHE_DIR, removed with it), with the first `find`
 * of `file` replaced by `replace` (find NULL: an exact copy). Its path goes to
 * `out`; 0 on success. */
static inline int capi_check_model_variant(const char* model, const char* name, const char* file,
                                           const char* find, const char* replace, char* out,
                                           size_t cap) {
    static const char* const files[3] = {"config.json", "tokenizer.json", "model.safetensors"};
    if (capi_check_scratch_path(name, out, cap) != 0 || mkdir(out, 0755) != 0) return -1;
    for (int i = 0; i < 3; ++i) {
        char src[2048], dst[2048];
        if ((size_t)snprintf(src, sizeof src, "%s/encoders/%s/%s", VEMRIX_TEST_DATA_DIR, model,
                             files[i]) >= sizeof src ||
            (size_t)snprintf(dst, sizeof dst, "%.1000s/%s", out, files[i]) >= sizeof dst)
            return -1;
        const int edited = file != NULL && strcmp(file, files[i]) == 0;
        if (capi_check_copy_file(src, dst, edited ? find : NULL, replace) != 0) return -1;
    }
    return 0;
}

#endif
