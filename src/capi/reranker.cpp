// The reranker family: a handle over one Reranker, the score of one
// (query, document) pair and the ranking of documents against a query.
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/reranker/reranker.h"
#include "api/reranker/reranker_builder.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "capi/task_config.h"
#include "vemrix.h"

// The host sees only a pointer to this struct. It is created by vemrix_reranker_new and destroyed
// by vemrix_reranker_free.
struct VemrixReranker {
    vemrix::Reranker reranker;
};

namespace {

// Both rerank calls: checks, intake, the ranking (all of it, or its first
// `k` entries) and the conversion to the C record.
VemrixErrorCode reranker_rank(const char* function, const VemrixReranker* reranker, const char* query,
                              const char* const* documents, size_t count, std::optional<size_t> k,
                              VemrixRerankResults* out) noexcept {
    using namespace vemrix;
    // The guard gets the exported caller's name, so the last error and the forced-stop hook refer
    // to the function the host really called.
    return capi::ffi_guard(function, [&]() -> VemrixErrorCode {
        // These checks come before anything is written, so a NULL argument leaves `*out` as it
        // was. `documents` must be non-NULL even when `count` is 0.
        if (reranker == nullptr || query == nullptr || documents == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        // An empty list succeeds without entering the runtime, and the query's encoding is not
        // checked on this path.
        if (count == 0) {
            *out = VemrixRerankResults{nullptr, 0};
            return VEMRIX_OK;
        }
        // `q` is a view into the host's string, so that string must stay alive and unchanged until
        // the call returns.
        const auto q = capi::take_cstr(query);
        if (!q) return VEMRIX_ERROR_INVALID_UTF8;
        std::vector<std::string> docs;
        docs.reserve(count);
        // The whole input is checked and copied before any ranking. One bad document fails the
        // call, and `*out` is not touched.
        for (size_t i = 0; i < count; ++i) {
            if (documents[i] == nullptr) return VEMRIX_ERROR_NULL_POINTER;
            const auto d = capi::take_cstr(documents[i]);
            if (!d) return VEMRIX_ERROR_INVALID_UTF8;
            docs.emplace_back(*d);
        }
        // block_on throws when this thread is inside a library callback; the outer guard turns
        // that into VEMRIX_ERROR_PANIC.
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            const std::string query_text(*q);
            // What counts is whether `k` is set, not its value: a `k` of 0 still goes to
            // rerank_top_k and does not mean "all".
            auto ranked = k ? reranker->reranker.rerank_top_k(query_text, docs, *k)
                            : reranker->reranker.rerank(query_text, docs);
            // From here on a failure clears the record, so the host finds no stale pointer in it;
            // fail() supplies the code to return.
            if (!ranked.ok()) {
                *out = VemrixRerankResults{nullptr, 0};
                return capi::fail(ranked.error(), RerankerCall::Operation);
            }
            // An empty ranking is reported as {NULL, 0} without an allocation, because calloc for
            // zero elements may return either NULL or a pointer.
            if (ranked->empty()) {
                *out = VemrixRerankResults{nullptr, 0};
                return VEMRIX_OK;
            }
            // Allocated with calloc because vemrix_rerank_results_free releases it with free().
            auto* data = static_cast<VemrixRerankResult*>(
                std::calloc(ranked->size(), sizeof(VemrixRerankResult)));
            // The throw leaves through block_on to the guard, so running out of memory returns
            // VEMRIX_ERROR_PANIC and `*out` keeps its old value.
            if (data == nullptr) throw std::bad_alloc();
            // Records keep the order of the ranking, and `index` is carried over from each ranked
            // entry rather than taken from the loop position.
            for (size_t i = 0; i < ranked->size(); ++i) {
                data[i].index = (*ranked)[i].index;
                data[i].score = (*ranked)[i].score;
            }
            *out = VemrixRerankResults{data, ranked->size()};
            return VEMRIX_OK;
        });
    });
}

}  // namespace

extern "C" {

// Builds a reranker and hands it to the host, which must release it with vemrix_reranker_free.
// `*out` is written only on success, so after an error it must not be read as a handle.
VEMRIX_API VemrixErrorCode vemrix_reranker_new(const VemrixRerankerConfig* config,
                                               VemrixReranker** out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_reranker_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        // A NULL config means the defaults. The copy is shallow: its string pointers still belong
        // to the host and are read only during this call.
        const VemrixRerankerConfig cfg = config ? *config : vemrix_reranker_config_default();
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            RerankerBuilder builder;
            std::optional<std::string> model_name;
            // The fields are read in order and the first one that is not UTF-8 ends the call,
            // before anything is built.
            if (!capi::take_optional_field(cfg.model_name, model_name) ||
                !capi::take_optional_field(cfg.cache_dir, builder.cache_dir) ||
                !capi::take_optional_field(cfg.model_path, builder.model_path)) {
                return VEMRIX_ERROR_INVALID_UTF8;
            }
            // The name goes through a local optional so that a NULL field leaves the builder's own
            // model in place.
            if (model_name) builder.model = std::move(*model_name);
            // Only the low 8 bits count: 0x101 selects the GPU just as 1 does, while 2 selects the
            // CPU.
            builder.device = capi::device_from_record(cfg.device);
            builder.quiet = cfg.quiet != 0;
            // build() is called on an rvalue and may consume the builder, so the builder is not
            // used after this line.
            auto built = std::move(builder).build();
            if (!built.ok()) return capi::fail(built.error(), RerankerCall::New);
            *out = new VemrixReranker{std::move(built).value()};
            return VEMRIX_OK;
        });
    });
}

// Scores one pair. NULL arguments and bad UTF-8 leave `*out` untouched, while a failed scoring
// sets it to 0, so the returned code decides whether the score means anything.
VEMRIX_API VemrixErrorCode vemrix_reranker_score(const VemrixReranker* reranker, const char* query,
                                                 const char* document, float* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_reranker_score", [&]() -> VemrixErrorCode {
        if (reranker == nullptr || query == nullptr || document == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto q = capi::take_cstr(query);
        if (!q) return VEMRIX_ERROR_INVALID_UTF8;
        const auto d = capi::take_cstr(document);
        if (!d) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            // The views are copied into strings of their own for the call.
            auto s = reranker->reranker.score(std::string(*q), std::string(*d));
            if (!s.ok()) {
                *out = 0.0f;
                return capi::fail(s.error(), RerankerCall::Operation);
            }
            *out = *s;
            return VEMRIX_OK;
        });
    });
}

// Passes no `k`, which selects the full ranking.
VEMRIX_API VemrixErrorCode vemrix_reranker_rerank(const VemrixReranker* reranker, const char* query,
                                                  const char* const* documents, size_t count,
                                                  VemrixRerankResults* out) noexcept {
    return reranker_rank("vemrix_reranker_rerank", reranker, query, documents, count, std::nullopt, out);
}

// Differs from vemrix_reranker_rerank only in the `k` it passes; checks, ownership and the empty
// cases are the same.
VEMRIX_API VemrixErrorCode vemrix_reranker_rerank_top_k(const VemrixReranker* reranker,
                                                        const char* query,
                                                        const char* const* documents, size_t count,
                                                        size_t k, VemrixRerankResults* out) noexcept {
    return reranker_rank("vemrix_reranker_rerank_top_k", reranker, query, documents, count, k, out);
}

// Deleting NULL does nothing, so a NULL handle is accepted. No other call may be using the handle
// at this point.
VEMRIX_API void vemrix_reranker_free(VemrixReranker* reranker) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_reranker_free", [&] { delete reranker; });
}

// Takes the two fields of VemrixRerankResults separately. The records hold no pointers, so one
// free() releases them all.
VEMRIX_API void vemrix_rerank_results_free(VemrixRerankResult* data, size_t len) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_rerank_results_free", [&] {
        if (data != nullptr && len != 0) std::free(data);
    });
}

}  // extern "C"
