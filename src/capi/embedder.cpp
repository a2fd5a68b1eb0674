// The embedder family: a handle over one Embedder, single and batch
// encoding, and the similarity of two texts.
#include <cstdlib>
#include <string>
#include <vector>

#include "api/embedder/embedder.h"
#include "api/embedder/embedder_builder.h"
#include "capi/arrays.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "capi/task_config.h"
#include "engine/base/error.h"
#include "vemrix.h"

// Owns its Embedder by value, so deleting the handle in vemrix_embedder_free destroys the embedder
// with it.
struct VemrixEmbedder {
    vemrix::Embedder embedder;
};

namespace {

// rows x cols floats in one allocation of exactly that many; every row must
// hold `cols` values.
VemrixFloat2DArray embedder_matrix(const std::vector<std::vector<float>>& rows, size_t cols) {
    // The summed row lengths must equal the matrix size: 2 rows at 3 columns need 6 floats. A
    // mismatch is a broken internal rule, not a caller's mistake, so it stops instead of returning
    // an error code.
    size_t total = 0;
    for (const auto& r : rows) total += r.size();
    if (total != rows.size() * cols) vemrix::invariant_stop("Vector length must match rows*cols");
    return vemrix::capi::to_float_2d_array(rows, cols);
}

}  // namespace

extern "C" {

// A NULL config means the default record. *out is written only on success and then belongs to the
// caller, who releases it with vemrix_embedder_free; each error return leaves it untouched.
VEMRIX_API VemrixErrorCode vemrix_embedder_new(const VemrixEmbedderConfig* config,
                                               VemrixEmbedder** out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_embedder_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const VemrixEmbedderConfig cfg = config ? *config : vemrix_embedder_config_default();
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            EmbedderBuilder builder;
            builder.device = capi::device_from_record(cfg.device);
            // Read into a separate optional, unlike the two paths, because the builder already
            // holds a model of its own that must survive when the record names none.
            std::optional<std::string> model_name;
            // Stops at the first field that is not valid UTF-8, before anything is built.
            if (!capi::take_optional_field(cfg.cache_dir, builder.cache_dir) ||
                !capi::take_optional_field(cfg.model_name, model_name) ||
                !capi::take_optional_field(cfg.model_path, builder.model_path)) {
                return VEMRIX_ERROR_INVALID_UTF8;
            }
            if (model_name) builder.model = std::move(*model_name);
            // Only a default of the handle: batch encoding sets its own value and ignores this
            // one.
            builder.defaults.normalize = cfg.normalize != 0;
            builder.quiet = cfg.quiet != 0;
            // build() consumes the builder, so every setting has to be in place by now.
            auto built = std::move(builder).build();
            // The call kind goes along because the status code can depend on it: New here,
            // Operation for work on a finished handle.
            if (!built.ok()) return capi::fail(built.error(), EmbedderCall::New);
            *out = new VemrixEmbedder{std::move(built).value()};
            return VEMRIX_OK;
        });
    });
}

// Argument errors leave *out untouched, while a failed encoding sets it to an empty array, so the
// caller holds no stale pointer after a model error.
VEMRIX_API VemrixErrorCode vemrix_embedder_encode(const VemrixEmbedder* embedder, const char* text,
                                                  VemrixFloatArray* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_embedder_encode", [&]() -> VemrixErrorCode {
        if (embedder == nullptr || text == nullptr || out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto t = capi::take_cstr(text);
        if (!t) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            auto v = embedder->embedder.encode(std::string(*t));
            if (!v.ok()) {
                *out = VemrixFloatArray{nullptr, 0};
                return capi::fail(v.error(), EmbedderCall::Operation);
            }
            *out = capi::to_float_array(*v);
            return VEMRIX_OK;
        });
    });
}

// Gives one row per text, with the embedder's dimension as the column count. Texts are checked and
// copied first, then encoded together in one call.
VEMRIX_API VemrixErrorCode vemrix_embedder_encode_batch(const VemrixEmbedder* embedder,
                                                        const char* const* texts, size_t count,
                                                        VemrixFloat2DArray* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_embedder_encode_batch", [&]() -> VemrixErrorCode {
        if (embedder == nullptr || texts == nullptr || out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        // Comes after the NULL checks, so a NULL texts fails even with a count of 0. Otherwise no
        // texts is a success with an empty matrix, and the model is not run.
        if (count == 0) {
            *out = VemrixFloat2DArray{nullptr, 0, 0};
            return VEMRIX_OK;
        }
        std::vector<std::string> owned;
        owned.reserve(count);
        // The whole list is checked before any encoding, so one bad entry fails the batch: with 3
        // texts and a NULL at index 1, the call returns there and leaves *out as it was.
        for (size_t i = 0; i < count; ++i) {
            if (texts[i] == nullptr) return VEMRIX_ERROR_NULL_POINTER;
            const auto t = capi::take_cstr(texts[i]);
            if (!t) return VEMRIX_ERROR_INVALID_UTF8;
            owned.emplace_back(*t);
        }
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            // Whatever the handle's settings: masked mean pooling, unit rows.
            EmbedOptions fixed;
            fixed.normalize = true;
            fixed.pooling = PoolingStrategy::Mean;
            auto rows = embedder->embedder.encode_batch_with_options(owned, fixed);
            if (!rows.ok()) {
                *out = VemrixFloat2DArray{nullptr, 0, 0};
                return capi::fail(rows.error(), EmbedderCall::Operation);
            }
            // Needed besides the check in embedder_matrix, which takes its row count from the rows
            // themselves: 3 full rows for 4 texts would pass there.
            if (rows->size() != count) invariant_stop("Vector length must match rows*cols");
            *out = embedder_matrix(*rows, embedder->embedder.dimension());
            return VEMRIX_OK;
        });
    });
}

// The score goes to *out. A failed computation writes 0.0f there, so the returned code, not the
// value, tells whether the call worked.
VEMRIX_API VemrixErrorCode vemrix_embedder_similarity(const VemrixEmbedder* embedder,
                                                      const char* text_a, const char* text_b,
                                                      float* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_embedder_similarity", [&]() -> VemrixErrorCode {
        if (embedder == nullptr || text_a == nullptr || text_b == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        // text_a is checked before text_b, and both before the model runs; a bad text leaves *out
        // untouched.
        const auto a = capi::take_cstr(text_a);
        if (!a) return VEMRIX_ERROR_INVALID_UTF8;
        const auto b = capi::take_cstr(text_b);
        if (!b) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            auto s = embedder->embedder.similarity(std::string(*a), std::string(*b));
            if (!s.ok()) {
                *out = 0.0f;
                return capi::fail(s.error(), EmbedderCall::Operation);
            }
            *out = *s;
            return VEMRIX_OK;
        });
    });
}

// Has no error code to return: a NULL handle gives 0, and so does a failure caught by the guard,
// through its fallback value.
VEMRIX_API size_t vemrix_embedder_dim(const VemrixEmbedder* embedder) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_embedder_dim", size_t{0}, [&]() -> size_t {
        if (embedder == nullptr) return 0;
        return capi::shared_runtime().block_on([&] { return embedder->embedder.dimension(); });
    });
}

// NULL is accepted, since deleting it does nothing. The handle must not be used afterwards.
VEMRIX_API void vemrix_embedder_free(VemrixEmbedder* embedder) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_embedder_free", [&] { delete embedder; });
}

}  // extern "C"
