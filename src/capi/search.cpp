// Keyword search without a model, and the search-result records.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "api/searcher/searcher.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/search_results.h"
#include "capi/strings.h"
#include "vemrix.h"

namespace vemrix::capi {
namespace {

// Releases the two strings of each record, then the array that holds their pointers. It also
// serves half-filled arrays, whose unset strings are NULL, which free() ignores.
void free_results(VemrixSearchResult* results, size_t len) noexcept {
    if (results == nullptr || len == 0) return;
    for (size_t i = 0; i < len; ++i) {
        std::free(results[i].text);
        std::free(results[i].metadata_json);
    }
    std::free(results);
}

// Builds the object key by key, so empty metadata gives "{}". The indent of -1 keeps the text on
// one line.
std::string metadata_json(const Metadata& metadata) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : metadata) object[key] = value;
    // Bytes that are not UTF-8 become U+FFFD rather than failing the search.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Copies the hits into memory the host owns and gives back through vemrix_search_results_free.
// Either the full array is returned or an exception leaves with nothing still allocated.
VemrixSearchResults to_search_results(const std::vector<SearchHit>& hits) {
    if (hits.empty()) return {nullptr, 0};
    // calloc is needed for its zeroed memory: records not yet filled hold NULL strings, so the
    // catch block below can free the array over its full length.
    auto* results = static_cast<VemrixSearchResult*>(std::calloc(hits.size(), sizeof(VemrixSearchResult)));
    if (results == nullptr) throw std::bad_alloc();
    try {
        for (size_t i = 0; i < hits.size(); ++i) {
            const SearchHit& hit = hits[i];
            results[i].score = hit.score;
            results[i].id = hit.id;
            // The test comes before the copy because to_owned_cstr would cut at the NUL: "ab\0cd"
            // would arrive as "ab", whereas here it becomes an empty string.
            results[i].text =
                to_owned_cstr(hit.text.find('\0') == std::string::npos ? std::string_view(hit.text) : "");
            // A NUL inside a metadata value is escaped by the JSON writer, so it does not cut this
            // string short.
            results[i].metadata_json = to_owned_cstr(metadata_json(hit.metadata));
        }
    } catch (...) {
        // Without this, an allocation that fails at the third hit would leak the array and the
        // strings of the first two.
        free_results(results, hits.size());
        throw;
    }
    return {results, hits.size()};
}

}  // namespace vemrix::capi

extern "C" {

// Runs without the shared runtime, unlike the searcher's search: it is not refused inside a
// library callback and does not mark blocking work as started.
VEMRIX_API VemrixErrorCode vemrix_search_keywords(const char* index_path, const char* query, size_t top_k,
                                                  VemrixSearchResults* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_search_keywords", [&]() -> VemrixErrorCode {
        if (index_path == nullptr || query == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto path = capi::take_cstr(index_path);
        if (!path) return VEMRIX_ERROR_INVALID_UTF8;
        const auto text = capi::take_cstr(query);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        auto hits = search_keywords(std::string(*path), std::string(*text), top_k);
        // A failed search clears the record, while the earlier NULL and UTF-8 errors leave it
        // unchanged.
        if (!hits.ok()) {
            *out = VemrixSearchResults{nullptr, 0};
            return capi::fail(hits.error(), SearcherCall::Keywords);
        }
        *out = capi::to_search_results(*hits);
        return VEMRIX_OK;
    });
}

// Needs the exact `len` that came with the array, since the strings of that many records are
// freed.
VEMRIX_API void vemrix_search_results_free(VemrixSearchResult* results, size_t len) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_search_results_free",
                                 [&] { vemrix::capi::free_results(results, len); });
}

}  // extern "C"
