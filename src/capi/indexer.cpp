// The indexer handle: building an index from files, adding to it, progress
// callbacks and cancellation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/indexer/indexer.h"
#include "capi/cancel_token.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "rag/splitter.h"
#include "search/unicode_text.h"
#include "vemrix.h"

// Compiled callers read these records by fixed offsets, so a field that is added, moved or resized
// must stop the build here.
static_assert(sizeof(VemrixIndexStats) == 56 && offsetof(VemrixIndexStats, elapsed_ms) == 48);
static_assert(sizeof(VemrixProgress) == 32 && offsetof(VemrixProgress, current) == 8 &&
              offsetof(VemrixProgress, message) == 24);

struct VemrixIndexer {
    vemrix::Indexer indexer;
};

namespace vemrix::capi {
namespace {

// Used when the record's model_name is NULL.
constexpr const char* kDefaultIndexerModel = "minilm-l6-v2";

// Splits at every "," and trims white space from each piece; empty pieces
// are kept.
std::vector<std::string> split_list(std::string_view text) {
    // For example " txt, md ,,rs" gives "txt", "md", "" and "rs", and an empty text gives one
    // empty piece rather than an empty list.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // Without a further comma the piece runs to the end of the text. After a trailing comma,
        // as in "txt,", start is 4 and equals the length; substr accepts that and yields a last
        // empty piece.
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        out.emplace_back(trim_unicode(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The indexer of a configuration record, or the code that ends the call.
struct BuiltIndexer {
    // The handle is set only together with VEMRIX_OK. The error returns name just the code, which
    // leaves the handle nullptr.
    VemrixErrorCode code = VEMRIX_OK;
    VemrixIndexer* handle = nullptr;
};

// Works from cheap to costly: strings are checked and copied, then the chunk settings, and only
// then is the indexer built. A NULL string field leaves the default in place, while one that is
// not valid UTF-8 ends the call.
BuiltIndexer build_indexer(const VemrixIndexerConfig& c) {
    std::string model = kDefaultIndexerModel;
    if (c.model_name != nullptr) {
        const auto m = take_cstr(c.model_name);
        if (!m) return {VEMRIX_ERROR_INVALID_UTF8};
        model = std::string(*m);
    }
    IndexerBuilder b(std::move(model));
    b.device = static_cast<uint8_t>(c.device & 0xffu);
    if (c.cache_dir != nullptr) {
        const auto dir = take_cstr(c.cache_dir);
        if (!dir) return {VEMRIX_ERROR_INVALID_UTF8};
        b.cache_dir = std::string(*dir);
    }
    b.chunk_size = c.chunk_size;
    b.chunk_overlap = c.chunk_overlap;
    b.batch_size = c.batch_size;
    if (c.extensions != nullptr) {
        const auto text = take_cstr(c.extensions);
        if (!text) return {VEMRIX_ERROR_INVALID_UTF8};
        // A given list goes over as a whole, empty pieces included. With a NULL field this call is
        // skipped and the builder keeps its own extensions.
        b.extensions(split_list(*text));
    }
    if (c.exclude_patterns != nullptr) {
        const auto text = take_cstr(c.exclude_patterns);
        if (!text) return {VEMRIX_ERROR_INVALID_UTF8};
        // Patterns are handed over one at a time, in list order. The temporary list lives until
        // the loop ends, so its strings can be moved out.
        for (std::string& p : split_list(*text)) b.exclude(std::move(p));
    }
    b.recursive = c.recursive != 0;
    b.include_hidden = c.include_hidden != 0;
    // Zero means that no limit was given and leaves the builder's own value, so a limit of 0 bytes
    // cannot be asked for.
    if (c.max_file_size != 0) b.max_file_size = static_cast<uint64_t>(c.max_file_size);
    b.quiet = c.quiet != 0;
    // Chunk settings the splitter refuses are refused here, before any
    // model is loaded, rather than by every run.
    if (auto problem = SplitterConfig{b.chunk_size, b.chunk_overlap, true}.validate())
        return {fail(VEMRIX_ERROR_INVALID_CONFIG, "Invalid SplitterConfig: " + *problem)};
    // Consumes the builder, so all settings must be in place before this.
    auto built = std::move(b).build();
    if (!built.ok()) return {fail(built.error(), IndexerCall::New)};
    // The raw pointer passes through vemrix_indexer_new to the caller, who then owns it.
    return {VEMRIX_OK, new VemrixIndexer{std::move(built).value()}};
}

// The caller's path list, or the code of its first NULL (1) or non-UTF-8 (2) entry.
VemrixErrorCode take_paths(const char* const* paths, size_t count, std::vector<std::string>& out) {
    // On an error `out` keeps the entries read before the bad one, so callers must drop it. A
    // count of 0 reads nothing from `paths` and succeeds.
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (paths[i] == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto p = take_cstr(paths[i]);
        if (!p) return VEMRIX_ERROR_INVALID_UTF8;
        out.emplace_back(*p);
    }
    return VEMRIX_OK;
}

// Progress goes to the host's callback (inside a callback scope, so that a
// blocking call made from it stops), cancellation comes from its token.
IndexRunHooks bridge_hooks(VemrixProgressCallback callback, void* user_data,
                           const VemrixCancelToken* cancel) {
    // A hook stays empty when its callback or token is NULL; that is how the plain create and add
    // calls run without either.
    IndexRunHooks hooks;
    if (callback != nullptr) {
        // Captures by value, because the hook is called after this function has returned. What
        // user_data points to is not copied and must stay alive for the whole run.
        hooks.progress = [callback, user_data](const IndexProgress& p) {
            VemrixProgress record{};
            record.stage = static_cast<uint32_t>(p.stage);
            record.current = p.current;
            // An unknown total is reported as 0, so the host should not divide by it unchecked.
            record.total = p.total.value_or(0);
            // A fresh copy for this call; a text holding a NUL byte is not handed over.
            std::string message;
            const bool has_message = p.message && p.message->find('\0') == std::string_view::npos;
            // The copy supplies the terminating NUL that a C string needs. It is destroyed when
            // the hook returns, so a host that wants to keep the text must copy it during the
            // callback.
            if (has_message) message.assign(*p.message);
            // NULL says there is no message, which differs from a message that is empty.
            record.message = has_message ? message.c_str() : nullptr;
            CallbackScope scope;
            callback(&record, user_data);
        };
    }
    // Captures only the pointer, so the token must not be freed before the run ends.
    if (cancel != nullptr) hooks.cancelled = [cancel] { return cancel_requested(cancel); };
    return hooks;
}

// Serves both exported create calls; `function` is the exported name handed to the guard. *out is
// filled only on success, and every error return leaves it as it was.
VemrixErrorCode run_create(const char* function, VemrixIndexer* indexer, const char* index_path,
                           const char* const* paths, size_t count, int32_t force,
                           VemrixProgressCallback callback, void* user_data,
                           const VemrixCancelToken* cancel, VemrixIndexStats* out) {
    return ffi_guard(function, [&]() -> VemrixErrorCode {
        if (indexer == nullptr || index_path == nullptr || paths == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto path = take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        std::vector<std::string> inputs;
        // All paths are checked before the run starts, so a bad entry in the list ends the call
        // before any indexing.
        if (VemrixErrorCode code = take_paths(paths, count, inputs); code != VEMRIX_OK) return code;
        const Indexer& ix = indexer->indexer;
        // The lambda borrows local variables by reference, which works because block_on hands back
        // its result before this frame ends.
        auto stats = shared_runtime().block_on([&] {
            return ix.create_with_hooks(std::string(*path), inputs, force != 0,
                                        bridge_hooks(callback, user_data, cancel));
        });
        if (!stats.ok()) return fail(stats.error(), IndexerCall::Run);
        *out = VemrixIndexStats{stats->documents_indexed, stats->chunks_created, stats->dimension,
                                stats->size_bytes,        stats->files_processed, stats->files_failed,
                                stats->elapsed_ms};
        return VEMRIX_OK;
    });
}

// Serves both exported add calls. *out receives the added count, and unlike in run_create it is
// also written when the run fails, as 0.
VemrixErrorCode run_add(const char* function, VemrixIndexer* indexer, const char* index_path,
                        const char* const* paths, size_t count, VemrixProgressCallback callback,
                        void* user_data, const VemrixCancelToken* cancel, size_t* out) {
    return ffi_guard(function, [&]() -> VemrixErrorCode {
        if (indexer == nullptr || index_path == nullptr || paths == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        // Tested before the index path is read, so adding nothing succeeds with 0 even if that
        // path is not valid UTF-8. A NULL `paths` has already failed above.
        if (count == 0) {
            *out = 0;
            return VEMRIX_OK;
        }
        const auto path = take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        std::vector<std::string> inputs;
        if (VemrixErrorCode code = take_paths(paths, count, inputs); code != VEMRIX_OK) return code;
        const Indexer& ix = indexer->indexer;
        auto added = shared_runtime().block_on([&] {
            return ix.add_with_hooks(std::string(*path), inputs,
                                     bridge_hooks(callback, user_data, cancel));
        });
        if (!added.ok()) {
            *out = 0;
            return fail(added.error(), IndexerCall::Run);
        }
        *out = static_cast<size_t>(*added);
        return VEMRIX_OK;
    });
}

}  // namespace
}  // namespace vemrix::capi

extern "C" {

// A NULL config means the default record. The handle belongs to the caller until
// vemrix_indexer_free.
VEMRIX_API VemrixErrorCode vemrix_indexer_new(const VemrixIndexerConfig* config,
                                              VemrixIndexer** out) noexcept {
    using namespace vemrix::capi;
    return ffi_guard("vemrix_indexer_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const VemrixIndexerConfig c = config ? *config : vemrix_indexer_config_default();
        // The error code comes back inside the result rather than being returned from the lambda,
        // so *out is set in one place, after the build has ended.
        const BuiltIndexer built = shared_runtime().block_on([&] { return build_indexer(c); });
        if (built.code == VEMRIX_OK) *out = built.handle;
        return built.code;
    });
}

VEMRIX_API VemrixErrorCode vemrix_indexer_create(VemrixIndexer* indexer, const char* index_path,
                                                 const char* const* paths, size_t count, int32_t force,
                                                 VemrixIndexStats* out) noexcept {
    return vemrix::capi::run_create("vemrix_indexer_create", indexer, index_path, paths, count, force,
                                    nullptr, nullptr, nullptr, out);
}

// Callback and token are independent and each may be NULL; with both NULL this runs as
// vemrix_indexer_create does.
VEMRIX_API VemrixErrorCode vemrix_indexer_create_with_callback(
    VemrixIndexer* indexer, const char* index_path, const char* const* paths, size_t count, int32_t force,
    VemrixProgressCallback callback, void* user_data, const VemrixCancelToken* cancel,
    VemrixIndexStats* out) noexcept {
    return vemrix::capi::run_create("vemrix_indexer_create_with_callback", indexer, index_path, paths,
                                    count, force, callback, user_data, cancel, out);
}

VEMRIX_API VemrixErrorCode vemrix_indexer_add(VemrixIndexer* indexer, const char* index_path,
                                              const char* const* paths, size_t count, size_t* out) noexcept {
    return vemrix::capi::run_add("vemrix_indexer_add", indexer, index_path, paths, count, nullptr,
                                 nullptr, nullptr, out);
}

VEMRIX_API VemrixErrorCode vemrix_indexer_add_with_callback(
    VemrixIndexer* indexer, const char* index_path, const char* const* paths, size_t count,
    VemrixProgressCallback callback, void* user_data, const VemrixCancelToken* cancel,
    size_t* out) noexcept {
    return vemrix::capi::run_add("vemrix_indexer_add_with_callback", indexer, index_path, paths, count,
                                 callback, user_data, cancel, out);
}

// The plain accessors are guarded too, so nothing can cross the boundary.
VEMRIX_API size_t vemrix_indexer_chunk_size(const VemrixIndexer* indexer) noexcept {
    // Returns 0 for a NULL handle, and the guard falls back to the same value.
    return vemrix::capi::ffi_guard("vemrix_indexer_chunk_size", size_t{0}, [&]() -> size_t {
        return indexer ? static_cast<size_t>(indexer->indexer.chunk_size()) : 0;
    });
}

VEMRIX_API size_t vemrix_indexer_dimension(const VemrixIndexer* indexer) noexcept {
    return vemrix::capi::ffi_guard("vemrix_indexer_dimension", size_t{0}, [&]() -> size_t {
        return indexer ? static_cast<size_t>(indexer->indexer.dimension()) : 0;
    });
}

VEMRIX_API size_t vemrix_indexer_model_name(const VemrixIndexer* indexer, char* buf, size_t cap) noexcept {
    return vemrix::capi::ffi_guard("vemrix_indexer_model_name", size_t{0}, [&]() -> size_t {
        // Returns before the copy, so with a NULL handle `buf` is left unwritten and must not be
        // read as a name.
        if (indexer == nullptr) return 0;
        return vemrix::capi::copy_name_reporting_size(indexer->indexer.model_name(), buf, cap);
    });
}

// NULL does nothing. No run may still be using the handle, since create and add work on the
// indexer inside it.
VEMRIX_API void vemrix_indexer_free(VemrixIndexer* indexer) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_indexer_free", [&] { delete indexer; });
}

}  // extern "C"
