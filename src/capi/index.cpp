// Index inspection without a model: facts about an index, and its removal.
#include <cstdlib>
#include <string>

#include "api/indexer/index_admin.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/strings.h"
#include "vemrix.h"

extern "C" {

// On success the caller owns both strings in *out and releases them with vemrix_index_info_free.
// *out is written last, once both copies exist, so a failure leaves it untouched.
VEMRIX_API VemrixErrorCode vemrix_index_info(const char* index_path, VemrixIndexInfo* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_index_info", [&]() -> VemrixErrorCode {
        if (index_path == nullptr || out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto path = capi::take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        auto info = index_info(std::string(*path));
        if (!info.ok()) return capi::fail(info.error(), IndexerCall::Info);
        // A text holding a NUL byte becomes empty (path) or absent (model name).
        const std::string& p = info->path;
        // Allocated even when the text is empty, whereas a missing model name stays NULL.
        char* path_copy = capi::to_owned_cstr(p.find('\0') == std::string::npos ? p : std::string());
        char* model = nullptr;
        if (info->embedding_model && info->embedding_model->find('\0') == std::string::npos) {
            // If the second copy throws, nothing owns the first one yet. It is freed here, and the
            // exception goes on to the guard.
            try {
                model = capi::to_owned_cstr(*info->embedding_model);
            } catch (...) {
                std::free(path_copy);
                throw;
            }
        }
        *out = VemrixIndexInfo{path_copy,          info->document_count, info->segment_count,
                               info->dimension,    info->size_bytes,     model};
        return VEMRIX_OK;
    });
}

// The record comes by value, so the caller's copy keeps its old pointers and must not be freed
// twice. A NULL model name is fine, as free ignores it.
VEMRIX_API void vemrix_index_info_free(VemrixIndexInfo info) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_index_info_free", [&] {
        std::free(info.path);
        std::free(info.model_name);
    });
}

VEMRIX_API VemrixErrorCode vemrix_index_delete(const char* index_path) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_index_delete", [&]() -> VemrixErrorCode {
        if (index_path == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto path = capi::take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        // The Delete call kind goes along because the status code can depend on it.
        return capi::result_code(delete_index(std::string(*path)), IndexerCall::Delete);
    });
}

}  // extern "C"
