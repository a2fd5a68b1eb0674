// The searcher handle: searching an index by meaning, keywords or both, with
// per-call options.
#include <optional>
#include <string>

#include "api/searcher/searcher.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/search_options.h"
#include "capi/search_results.h"
#include "capi/strings.h"
#include "vemrix.h"

// The handle a host holds. It keeps the default mode beside the searcher because the searcher
// receives only the mapped mode, from which the given number cannot be recovered.
struct VemrixSearcher {
    vemrix::Searcher searcher;
    // The configured default mode as given (its low 8 bits), for reporting.
    VemrixSearchMode default_mode = VEMRIX_SEARCH_HYBRID;
};

namespace vemrix::capi {
namespace {

// Used when the config has no model name.
constexpr const char* kDefaultSearcherModel = "minilm-l6-v2";

// Default modes outside 0..2 search by keyword.
SearchMode mode_of_default(uint32_t low_bits) {
    // The argument is already masked: a configured 0x102 arrives as 2 and selects Hybrid.
    if (low_bits == 1) return SearchMode::Semantic;
    if (low_bits == 2) return SearchMode::Hybrid;
    return SearchMode::Keyword;
}

// The outcome of build_searcher: `handle` is non-NULL only when `code` is VEMRIX_OK, and it then
// belongs to the receiver.
struct BuiltSearcher {
    VemrixErrorCode code = VEMRIX_OK;
    VemrixSearcher* handle = nullptr;
};

// Moves the C record into a SearcherBuilder field by field and builds. Text that is not UTF-8
// returns early, before a handle exists; exceptions are left to the guard in vemrix_searcher_new.
BuiltSearcher build_searcher(const VemrixSearcherConfig& c) {
    std::string model = kDefaultSearcherModel;
    if (c.model_name != nullptr) {
        const auto m = take_cstr(c.model_name);
        if (!m) return {VEMRIX_ERROR_INVALID_UTF8};
        model = std::string(*m);
    }
    SearcherBuilder b(std::move(model));
    // Only the low 8 bits are passed on, as a number; no mapping to CPU or GPU happens here.
    b.device = static_cast<uint8_t>(c.device & 0xffu);
    if (c.cache_dir != nullptr) {
        const auto dir = take_cstr(c.cache_dir);
        if (!dir) return {VEMRIX_ERROR_INVALID_UTF8};
        b.cache_dir = std::string(*dir);
    }
    // A NULL name skips the builder's reranker() call altogether.
    if (c.reranker_model != nullptr) {
        const auto key = take_cstr(c.reranker_model);
        if (!key) return {VEMRIX_ERROR_INVALID_UTF8};
        b.reranker(std::string(*key));
    }
    const uint32_t mode_bits = c.default_mode & 0xffu;
    b.default_mode = mode_of_default(mode_bits);
    // Zero means "not set" and keeps the builder's own default.
    if (c.default_top_k != 0) b.default_top_k = static_cast<uint64_t>(c.default_top_k);
    b.quiet = c.quiet != 0;
    auto built = std::move(b).build();
    if (!built.ok()) return {fail(built.error(), SearcherCall::New)};
    // The handle stores the masked number, not the mapped mode: a configured 7 searches by keyword
    // but is reported as 7.
    return {VEMRIX_OK, new VemrixSearcher{std::move(built).value(), mode_bits}};
}

}  // namespace

// Changes only the fields that the record sets, so `out` must come in holding the defaults. On an
// error `out` may already carry a new mode, top_k, rerank or threshold, and the caller should drop
// it.
VemrixErrorCode take_options(const VemrixSearchOptions& o, SearchOptions& out) {
    // Any value above 1 means Hybrid here, so 7 selects Hybrid, whereas 7 as a configured default
    // mode selects Keyword.
    if (o.mode >= 0)
        out.mode = o.mode == 0 ? SearchMode::Keyword
                 : o.mode == 1 ? SearchMode::Semantic
                               : SearchMode::Hybrid;
    if (o.top_k != 0) out.top_k = static_cast<uint64_t>(o.top_k);
    // Three states: negative keeps the default, 0 turns reranking off, a positive value turns it
    // on.
    if (o.use_reranker >= 0) out.rerank = o.use_reranker != 0;
    // A NaN threshold fails this comparison too, and so keeps the default.
    if (o.threshold > 0.0f) out.threshold = o.threshold;
    std::optional<std::string_view> pattern, key, value;
    // The assignment inside the condition runs only for a non-NULL field. NULL leaves the optional
    // empty without an error, so an empty result after the assignment can only mean invalid UTF-8.
    if (o.source_pattern != nullptr && !(pattern = take_cstr(o.source_pattern)))
        return VEMRIX_ERROR_INVALID_UTF8;
    if (o.filter_key != nullptr && !(key = take_cstr(o.filter_key))) return VEMRIX_ERROR_INVALID_UTF8;
    if (o.filter_value != nullptr && !(value = take_cstr(o.filter_value)))
        return VEMRIX_ERROR_INVALID_UTF8;
    // A key without a value, or a value without a key, filters nothing.
    if (pattern || (key && value)) {
        // A filter is set only when there is a condition for it; otherwise `out.filter` stays as
        // it came in. Pattern and key/value pair can both go into the same filter.
        MetadataFilter filter;
        if (pattern) filter.add_pattern_in_place(std::string(*pattern));
        if (key && value) filter.require_in_place(std::string(*key), std::string(*value));
        out.filter = std::move(filter);
    }
    return VEMRIX_OK;
}

}  // namespace vemrix::capi

extern "C" {

// Creates a searcher that the host must release with vemrix_searcher_free. On any failure `*out`
// is left untouched.
VEMRIX_API VemrixErrorCode vemrix_searcher_new(const VemrixSearcherConfig* config,
                                               VemrixSearcher** out) noexcept {
    using namespace vemrix::capi;
    return ffi_guard("vemrix_searcher_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const VemrixSearcherConfig c = config ? *config : vemrix_searcher_config_default();
        // The result leaves block_on by value, code and handle together, so the handle can be
        // passed on outside the runtime call.
        const BuiltSearcher built = shared_runtime().block_on([&] { return build_searcher(c); });
        if (built.code == VEMRIX_OK) *out = built.handle;
        return built.code;
    });
}

// The full search call, which vemrix_searcher_search also uses. Arguments and options are checked
// first, then the search runs inside the runtime, and the hits are turned into host records
// afterwards.
VEMRIX_API VemrixErrorCode vemrix_searcher_search_with_options(VemrixSearcher* searcher,
                                                               const char* index_path, const char* query,
                                                               const VemrixSearchOptions* options,
                                                               VemrixSearchResults* out) noexcept {
    using namespace vemrix;
    using namespace vemrix::capi;
    return ffi_guard("vemrix_searcher_search_with_options", [&]() -> VemrixErrorCode {
        if (searcher == nullptr || index_path == nullptr || query == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto path = take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        const auto text = take_cstr(query);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        SearchOptions resolved;
        // NULL options are replaced by the default record, so both cases go through take_options.
        const VemrixSearchOptions o = options ? *options : vemrix_search_options_default();
        // A bad filter string returns here, before the runtime is entered and with `*out`
        // unchanged.
        if (VemrixErrorCode code = take_options(o, resolved); code != VEMRIX_OK) return code;
        auto hits = shared_runtime().block_on([&] {
            return searcher->searcher.search_with_options(std::string(*path), std::string(*text), resolved);
        });
        // The error code comes with an emptied record, so freeing it afterwards does nothing.
        if (!hits.ok()) {
            *out = VemrixSearchResults{nullptr, 0};
            return fail(hits.error(), SearcherCall::Search);
        }
        *out = to_search_results(*hits);
        return VEMRIX_OK;
    });
}

VEMRIX_API VemrixErrorCode vemrix_searcher_search(VemrixSearcher* searcher, const char* index_path,
                                                  const char* query, VemrixSearchResults* out) noexcept {
    // The guard is inside the called function, so a stop in this call is recorded under the name
    // vemrix_searcher_search_with_options, and that is also the name the forced-stop hook checks.
    return vemrix_searcher_search_with_options(searcher, index_path, query, nullptr, out);
}

// The plain accessors are guarded too, so nothing can cross the boundary;
// after a stop they answer as for a NULL handle.
VEMRIX_API VemrixSearchMode vemrix_searcher_default_mode(const VemrixSearcher* searcher) noexcept {
    // The braces give the stop value the exact type VemrixSearchMode, which the guard takes as its
    // return type.
    return vemrix::capi::ffi_guard("vemrix_searcher_default_mode", VemrixSearchMode{VEMRIX_SEARCH_HYBRID},
                                   [&]() -> VemrixSearchMode {
        return searcher ? searcher->default_mode : VemrixSearchMode{VEMRIX_SEARCH_HYBRID};
    });
}

// Answers 10 for a NULL handle or after a stop; for a live handle the value is asked of the
// searcher itself.
VEMRIX_API size_t vemrix_searcher_default_top_k(const VemrixSearcher* searcher) noexcept {
    return vemrix::capi::ffi_guard("vemrix_searcher_default_top_k", size_t{10}, [&]() -> size_t {
        return searcher ? static_cast<size_t>(searcher->searcher.default_top_k()) : 10;
    });
}

VEMRIX_API bool vemrix_searcher_has_reranker(const VemrixSearcher* searcher) noexcept {
    return vemrix::capi::ffi_guard("vemrix_searcher_has_reranker", false, [&]() -> bool {
        return searcher != nullptr && searcher->searcher.has_reranker();
    });
}

// Returns the size the whole name needs, including its NUL, even if less was copied. A 12-byte
// name with a `cap` of 5 stores 4 bytes and a NUL and returns 13, so a result above `cap` means
// the name was cut. A host can pass a NULL buffer first to learn the size.
VEMRIX_API size_t vemrix_searcher_model_name(const VemrixSearcher* searcher, char* buf, size_t cap) noexcept {
    return vemrix::capi::ffi_guard("vemrix_searcher_model_name", size_t{0}, [&]() -> size_t {
        if (searcher == nullptr) return 0;
        return vemrix::capi::copy_name_reporting_size(searcher->searcher.model_name(), buf, cap);
    });
}

// Follows the size rule of vemrix_searcher_model_name, with 0 also meaning that the searcher has
// no reranker. A name always gives at least 1, so the two cases stay distinct.
VEMRIX_API size_t vemrix_searcher_reranker_model(const VemrixSearcher* searcher, char* buf,
                                                 size_t cap) noexcept {
    return vemrix::capi::ffi_guard("vemrix_searcher_reranker_model", size_t{0}, [&]() -> size_t {
        if (searcher == nullptr) return 0;
        const auto name = searcher->searcher.reranker_model_name();
        if (!name) return 0;
        return vemrix::capi::copy_name_reporting_size(*name, buf, cap);
    });
}

// Accepts NULL. Result arrays returned earlier are separate allocations and still need
// vemrix_search_results_free.
VEMRIX_API void vemrix_searcher_free(VemrixSearcher* searcher) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_searcher_free", [&] { delete searcher; });
}

}  // extern "C"
