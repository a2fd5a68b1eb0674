// The classifier family: a handle over one Classifier, classification of a
// text into scored labels, and the label names.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/classifier/classifier.h"
#include "api/classifier/classifier_builder.h"
#include "capi/arrays.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "capi/task_config.h"
#include "vemrix.h"

// Turns text into labels with scores for a C host. The new function reads the config record into a
// builder, loads the classifier and puts it in a heap handle, which the other calls borrow until
// it is freed. Results are built in full before they are handed over, as an array from calloc
// whose labels are separate strings. classifier_results_release frees such an array both for the
// host and when building it fails halfway. Scores and label list pass through
// classifier_label_text, so a label reads the same in both.
struct VemrixClassifier {
    vemrix::Classifier classifier;
};

namespace {

// A label as the host sees it: one holding a NUL byte becomes "", so that
// entry i still names class i.
std::string_view classifier_label_text(const std::string& label) {
    // The view borrows from `label`, which must outlive it. "sp\0am" becomes empty rather than
    // "sp", which could pass for another label.
    return label.find('\0') == std::string::npos ? std::string_view(label) : std::string_view();
}

// `len` must be the count handed out with `data`: a smaller one leaks labels, a larger one reads
// past the array. The empty result {NULL, 0} may be passed back and does nothing.
void classifier_results_release(VemrixClassResult* data, size_t len) noexcept {
    if (data == nullptr || len == 0) return;
    for (size_t i = 0; i < len; ++i) std::free(data[i].label);
    std::free(data);
}

}  // namespace

extern "C" {

VEMRIX_API VemrixErrorCode vemrix_classifier_new(const VemrixClassifierConfig* config,
                                                 VemrixClassifier** out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_classifier_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const VemrixClassifierConfig cfg = config ? *config : vemrix_classifier_config_default();
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            ClassifierBuilder builder;
            // builder.model is set only when a name was given, so a NULL name, as with a NULL
            // config, keeps the builder's own model.
            std::optional<std::string> model_name;
            if (!capi::take_optional_field(cfg.model_name, model_name)) return VEMRIX_ERROR_INVALID_UTF8;
            if (model_name) builder.model = std::move(*model_name);
            builder.device = capi::device_from_record(cfg.device);
            if (!capi::take_optional_field(cfg.cache_dir, builder.cache_dir) ||
                !capi::take_optional_field(cfg.model_path, builder.model_path)) {
                return VEMRIX_ERROR_INVALID_UTF8;
            }
            if (cfg.labels != nullptr && cfg.num_labels > 0) {
                std::vector<std::string> labels;
                labels.reserve(cfg.num_labels);
                for (size_t i = 0; i < cfg.num_labels; ++i) {
                    // A missing label fails the call instead of being skipped: in {"a", NULL, "c"}
                    // skipping would move "c" from class 2 to class 1.
                    if (cfg.labels[i] == nullptr) return VEMRIX_ERROR_NULL_POINTER;
                    const auto label = capi::take_cstr(cfg.labels[i]);
                    if (!label) return VEMRIX_ERROR_INVALID_UTF8;
                    labels.emplace_back(*label);
                }
                builder.labels = std::move(labels);
            }
            // 0 leaves the builder's setting as it is; the record can only turn this on.
            if (cfg.multi_label != 0) builder.multi_label = true;
            builder.quiet = cfg.quiet != 0;
            auto loaded = Classifier::load(std::move(builder));
            if (!loaded.ok()) return capi::fail(loaded.error(), ClassifierCall::New);
            *out = new VemrixClassifier{std::move(loaded).value()};
            return VEMRIX_OK;
        });
    });
}

VEMRIX_API VemrixErrorCode vemrix_classifier_classify(const VemrixClassifier* classifier,
                                                      const char* text,
                                                      VemrixClassResults* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_classifier_classify", [&]() -> VemrixErrorCode {
        if (classifier == nullptr || text == nullptr || out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto t = capi::take_cstr(text);
        if (!t) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            auto result = classifier->classifier.classify(std::string(*t));
            // `*out` is emptied so that the host can pass it to vemrix_class_results_free even
            // after a failure.
            if (!result.ok()) {
                *out = VemrixClassResults{nullptr, 0};
                return capi::fail(result.error(), ClassifierCall::Operation);
            }
            const auto& scores = result->all_scores;
            // calloc of zero entries may return NULL, which below would count as running out of
            // memory, so this case leaves early.
            if (scores.empty()) {
                *out = VemrixClassResults{nullptr, 0};
                return VEMRIX_OK;
            }
            // Zeroed memory matters: if copying label 1 of 3 throws, labels 1 and 2 are still
            // NULL, and the release frees label 0, skips those two and frees the array.
            auto* data = static_cast<VemrixClassResult*>(std::calloc(scores.size(), sizeof(VemrixClassResult)));
            if (data == nullptr) throw std::bad_alloc();
            try {
                for (size_t i = 0; i < scores.size(); ++i) {
                    data[i].label = capi::to_owned_cstr(classifier_label_text(scores[i].first));
                    data[i].score = scores[i].second;
                }
            } catch (...) {
                classifier_results_release(data, scores.size());
                throw;
            }
            *out = VemrixClassResults{data, scores.size()};
            return VEMRIX_OK;
        });
    });
}

VEMRIX_API VemrixErrorCode vemrix_classifier_labels(const VemrixClassifier* classifier,
                                                    VemrixStringArray* out) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_classifier_labels", [&]() -> VemrixErrorCode {
        if (classifier == nullptr || out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            auto labels = classifier->classifier.labels();
            // No label list is a success with an empty array, not an error.
            if (!labels) {
                *out = VemrixStringArray{nullptr, 0};
                return VEMRIX_OK;
            }
            // Without this step to_string_array would cut at the NUL and give "sp" where classify
            // gives "".
            for (auto& label : *labels) label = std::string(classifier_label_text(label));
            *out = capi::to_string_array(*labels);
            return VEMRIX_OK;
        });
    });
}

VEMRIX_API size_t vemrix_classifier_num_labels(const VemrixClassifier* classifier) noexcept {
    using namespace vemrix;
    return capi::ffi_guard("vemrix_classifier_num_labels", size_t{0}, [&]() -> size_t {
        if (classifier == nullptr) return 0;
        return capi::shared_runtime().block_on([&] { return classifier->classifier.num_labels(); });
    });
}

VEMRIX_API void vemrix_classifier_free(VemrixClassifier* classifier) noexcept {
    // delete accepts NULL, so no check is needed.
    vemrix::capi::ffi_guard_void("vemrix_classifier_free", [&] { delete classifier; });
}

VEMRIX_API void vemrix_class_results_free(VemrixClassResult* data, size_t len) noexcept {
    vemrix::capi::ffi_guard_void("vemrix_class_results_free",
                                 [&] { classifier_results_release(data, len); });
}

}  // extern "C"
