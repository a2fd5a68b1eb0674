// Classifier: a loaded sequence-classification model with its label names,
// scoring mode (softmax over the labels, or an independent sigmoid per label
// when multi-label) and default result options. Read-only after loading, so
// several threads may classify with one classifier at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/classifier/classification_result.h"
#include "api/errors/classifier_error.h"
#include "engine/gpu/device/context.h"
#include "engine/hub/registry.h"
#include "models/sequence_classifier/sequence_classifier.h"

namespace vemrix {

struct ClassifierBuilder;

// Per-call options and the classifier's defaults; an unset field takes the
// classifier's default, and an unset default means no limit.
struct ClassifyOptions {
    std::optional<size_t> top_k;     // at most this many labels after the threshold
    std::optional<float> threshold;  // only labels scoring at least this
};

class Classifier {
  public:
    // Builds the classifier from a directory or a catalogue key (see
    // ClassifierBuilder). No partial classifier is ever returned.
    static ClassifierResult<Classifier> load(ClassifierBuilder builder);

    // Suitability of a catalogue type: encoders whose task is not Embedding.
    static ClassifierResult<void> validate_model(ModelType model);
    // A model directory's config.json family: any "bert" family passes and
    // is loaded as the cross-encoder type.
    static ClassifierResult<ModelType> detect_model_type(const std::filesystem::path& dir);

    ClassifierResult<ClassificationResult> classify(const std::string& text) const;
    ClassifierResult<ClassificationResult> classify_with_options(
        const std::string& text, const ClassifyOptions& options) const;

    // The caller's labels when given, else the model's own (id2label), else NoLabels.
    ClassifierResult<std::vector<std::string>> label_list() const;
    std::optional<std::vector<std::string>> labels() const;
    size_t num_labels() const;

    bool multi_label() const { return multi_label_; }
    const ClassifyOptions& defaults() const { return defaults_; }
    const std::string& model_name() const { return model_name_; }
    ModelType model_type() const { return model_type_; }
    const SequenceClassifier& model() const { return *model_; }

  private:
    Classifier(std::unique_ptr<SequenceClassifier> model, ClassifyOptions defaults,
               std::optional<std::vector<std::string>> labels, bool multi_label,
               std::shared_ptr<WgpuContext> context, std::string model_name, ModelType model_type)
        : model_(std::move(model)),
          defaults_(defaults),
          labels_(std::move(labels)),
          multi_label_(multi_label),
          context_(std::move(context)),
          model_name_(std::move(model_name)),
          model_type_(model_type) {}

    std::unique_ptr<SequenceClassifier> model_;
    ClassifyOptions defaults_;
    std::optional<std::vector<std::string>> labels_;
    bool multi_label_ = false;
    std::shared_ptr<WgpuContext> context_;
    std::string model_name_;
    ModelType model_type_;
};

}  // namespace vemrix
