/*
 * Loads a sequence classifier and turns its raw outputs into ranked, labelled scores.
 * Classifier::load obtains a GPU context if needed, takes the model from a directory or the
 * catalogue, and checks the caller's labels before constructing anything. Classification runs the
 * model on one text, applies sigmoid or softmax, pairs the scores with label_list in from_scores,
 * then filters by threshold and count. Failures come back as ClassifierError values, and
 * classification leaves the classifier's own fields unchanged.
 */
#include "api/classifier/classifier.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "api/classifier/classifier_builder.h"
#include "api/download/complete_model_files.h"
#include "api/model_checks/model_family_detection.h"
#include "api/model_checks/model_suitability.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/hub/model_cache.h"

namespace vemrix {

namespace {

// A null context is the normal result for a device other than the GPU, even when the caller gave
// one. On the GPU a given context is shared, and a new one is created only when none was given.
ClassifierResult<std::shared_ptr<WgpuContext>> classifier_gpu_context(
    Device device, std::shared_ptr<WgpuContext> given) {
    if (device != Device::Wgpu) return std::shared_ptr<WgpuContext>();
    if (given) return given;
    auto created = WgpuContext::create();
    if (!created.ok()) return ClassifierError::GpuUnavailable();
    return std::move(created).value();
}

// What both loading roads hand back, so load can finish the same way for either; name is the
// directory's display text or the catalogue key.
struct LoadedClassifier {
    std::unique_ptr<SequenceClassifier> model;
    std::string name;
    ModelType type;
};

ClassifierResult<LoadedClassifier> load_from_directory(const ClassifierBuilder& b,
                                                       const std::shared_ptr<WgpuContext>& ctx,
                                                       const std::optional<LoadConfig>& options) {
    const std::filesystem::path& dir = *b.model_path;
    const std::string shown = path_display_text(dir);
    std::error_code ec;
    // The error_code form reports a filesystem error through ec instead of throwing.
    if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
        return ClassifierError::ModelPathNotFound(shown);
    }
    // Checked before the model is loaded, so a missing file is named in the error rather than
    // surfacing as a general load failure.
    for (const char* file : {"config.json", "tokenizer.json"}) {
        if (!std::filesystem::exists(std::filesystem::status(dir / file, ec))) {
            return ClassifierError::InvalidConfig(std::string(file) + " not found in " + shown);
        }
    }
    if (!b.quiet) fmt::print(stderr, "Loading classifier from {}...\n", shown);
    auto type = Classifier::detect_model_type(dir);
    if (!type.ok()) return std::move(type).error();
    auto loaded = SequenceClassifier::load(dir, b.device, ctx, options);
    if (!loaded.ok()) return ClassifierError::LoadFailed(shown, std::move(loaded).error());
    return LoadedClassifier{std::move(loaded).value(), shown, *type};
}

ClassifierResult<LoadedClassifier> load_from_catalogue(const ClassifierBuilder& b,
                                                       const std::shared_ptr<WgpuContext>& ctx,
                                                       const std::optional<LoadConfig>& options) {
    auto resolved = ModelType::resolve(b.model);
    if (!resolved.ok()) return ClassifierError::UnknownModel(resolved.error().message());
    const ModelType type = *resolved;
    // Suitability is settled before the cache is touched, so an unsuitable model is never
    // downloaded.
    auto valid = Classifier::validate_model(type);
    if (!valid.ok()) return std::move(valid).error();
    auto root = cache_dir_or_default(b.cache_dir);
    if (!root.ok()) return ClassifierError::InvalidConfig(root.error().message());
    auto ensured = ensure_model_downloaded(*root, type, b.download_policy, b.quiet);
    // The result is nested: a failure of the outer one becomes InvalidConfig, while one inside it
    // is translated by from_task_error.
    if (!ensured.ok()) return ClassifierError::InvalidConfig(ensured.error().message());
    if (!ensured->ok()) return ClassifierError::from_task_error(ensured->error());
    auto folder = complete_model_files(*root, type, b.download_policy);
    if (!folder.ok()) return ClassifierError::LoadFailed(b.model, std::move(folder).error());
    auto loaded = SequenceClassifier::load(*folder, b.device, ctx, options);
    if (!loaded.ok()) return ClassifierError::LoadFailed(b.model, std::move(loaded).error());
    return LoadedClassifier{std::move(loaded).value(), std::string(type.cli_name()), type};
}

}  // namespace

ClassifierResult<Classifier> Classifier::load(ClassifierBuilder builder) {
    auto ctx = classifier_gpu_context(builder.device, std::move(builder.context));
    if (!ctx.ok()) return std::move(ctx).error();
    std::optional<LoadConfig> options = builder.load_config;
    // A dtype set on the builder overrides the one in load_config; default loading settings are
    // created if there were none to hold it.
    if (builder.dtype) {
        if (!options) options = LoadConfig{};
        options->weight_dtype = builder.dtype;
    }
    auto loaded = builder.model_path ? load_from_directory(builder, *ctx, options)
                                     : load_from_catalogue(builder, *ctx, options);
    if (!loaded.ok()) return std::move(loaded).error();
    LoadedClassifier& l = *loaded;
    if (builder.labels) {
        // Zero stands for a model without label names, in which case the count cannot be compared
        // here; from_scores later refuses labels that do not match the number of scores.
        const size_t n = l.model->labels() ? l.model->labels()->size() : 0;
        const size_t m = builder.labels->size();
        if (n != 0 && m != n) {
            return ClassifierError::InvalidLabels(
                fmt::format("Model expects {} labels but {} provided", n, m));
        }
    }
    // Must be worked out before l.model is moved into the classifier below.
    const bool multi = builder.multi_label.value_or(l.model->config()->is_multi_label());
    return Classifier(std::move(l.model), builder.defaults, std::move(builder.labels), multi,
                      std::move(ctx).value(), std::move(l.name), l.type);
}

ClassifierResult<void> Classifier::validate_model(ModelType model) {
    return validate_classifier_model(model);
}

ClassifierResult<ModelType> Classifier::detect_model_type(
    const std::filesystem::path& dir) {
    return detect_classifier_model_type(dir);
}

// Returns a copy, and labels, num_labels and classification all go through it, so the caller's
// names take precedence everywhere.
ClassifierResult<std::vector<std::string>> Classifier::label_list() const {
    if (labels_) return *labels_;
    if (model_->labels()) return *model_->labels();
    return ClassifierError::NoLabels();
}

std::optional<std::vector<std::string>> Classifier::labels() const {
    auto l = label_list();
    if (!l.ok()) return std::nullopt;
    return std::move(l).value();
}

size_t Classifier::num_labels() const {
    auto l = label_list();
    return l.ok() ? l->size() : 0;
}

ClassifierResult<ClassificationResult> Classifier::classify(const std::string& text) const {
    return classify_with_options(text, {});
}

ClassifierResult<ClassificationResult> Classifier::classify_with_options(
    const std::string& text, const ClassifyOptions& options) const {
    // Each option falls back on its own, so a call can override top_k and still use the default
    // threshold.
    const std::optional<size_t> top_k = options.top_k ? options.top_k : defaults_.top_k;
    const std::optional<float> threshold =
        options.threshold ? options.threshold : defaults_.threshold;

    auto rows = model_->forward({text});
    if (!rows.ok()) return ClassifierError::ClassificationFailed(std::move(rows).error());
    if (rows->empty()) return ClassifierError::ClassificationFailed(Error("No results"));
    std::vector<float> scores = std::move(rows->front());
    if (multi_label_) {
        // Each label is scored alone, so the scores need not add up to 1: raw values 0 and 2
        // become about 0.5 and 0.88, where softmax would give about 0.12 and 0.88.
        for (float& x : scores) x = 1.0f / (1.0f + std::exp(-x));
    } else {
        softmax_inplace(scores);
    }
    auto labels = label_list();
    if (!labels.ok()) return std::move(labels).error();
    auto built = ClassificationResult::from_scores(scores, *labels);
    if (!built) return ClassifierError::ClassificationFailed(Error("No results"));

    std::vector<std::pair<std::string, float>> kept;
    for (auto& entry : built->all_scores) {
        // Entries arrive best first, so stopping here keeps the highest ones. A top_k of 0 keeps
        // nothing and ends in the error below.
        if (top_k && kept.size() >= *top_k) break;
        // NaN compares false with any number, so it needs its own test to be dropped; without a
        // threshold, NaN entries stay, ranked last.
        if (threshold && (std::isnan(entry.second) || entry.second < *threshold)) continue;
        kept.push_back(std::move(entry));
    }
    if (kept.empty()) {
        return ClassifierError::ClassificationFailed(Error("No results after filtering"));
    }
    ClassificationResult out;
    // Filtering keeps the ranking, so the first kept entry is the best one.
    out.label = kept.front().first;
    out.score = kept.front().second;
    out.label_index = kept.front().first == built->label ? built->label_index : 0;
    out.all_scores = std::move(kept);
    return out;
}

}  // namespace vemrix
