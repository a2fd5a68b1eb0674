// The DistilBERT and RoBERTa sequence classifiers against their PyTorch
// references, labels in logit order, probabilities.
#include "models/sequence_classifier/sequence_classifier.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// The name selects the model directory and the reference, and also becomes the test's name suffix.
// The labels must be listed in logit order, because they are compared as a sequence.
struct ClassifierCase {
    const char* name;
    std::vector<std::string> labels;
};

class ClassifierReferenceTest : public ::testing::TestWithParam<ClassifierCase> {};

TEST_P(ClassifierReferenceTest, LogitsProbabilitiesAndLabelsMatch) {
    const ClassifierCase& c = GetParam();
    const nlohmann::json ref = encoder_reference(c.name);
    auto model =
        SequenceClassifier::load(encoder_data_dir(c.name), Device::Cpu, nullptr, std::nullopt);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE((*model)->labels().has_value());
    EXPECT_EQ(*(*model)->labels(), c.labels);
    EXPECT_EQ((*model)->pipeline().num_labels, c.labels.size());

    const auto texts = ref["texts"].get<std::vector<std::string>>();
    auto logits = (*model)->forward(texts);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    std::vector<float> flat;
    for (const auto& r : *logits) flat.insert(flat.end(), r.begin(), r.end());
    expect_close_rel(flat, json_floats(ref["logits"]), 1e-4, std::string(c.name) + " logits");

    auto probs = (*model)->predict_batch(texts).value();
    // The loop below uses one index for both probs and logits, so the number of rows has to be
    // right before it starts.
    ASSERT_EQ(probs.size(), texts.size());
    for (size_t i = 0; i < probs.size(); ++i) {
        // The starting value 0.0 makes the sum a double; an integer 0 would truncate each partial
        // sum.
        EXPECT_NEAR(std::accumulate(probs[i].begin(), probs[i].end(), 0.0), 1.0, 1e-5);
        const auto& lg = (*logits)[i];
        // Subtracting begin() turns the iterator into a class index: logits {-1.2, 0.3, 2.1} give
        // 2. Turning logits into probabilities must keep the same class on top.
        const size_t best_logit = std::max_element(lg.begin(), lg.end()) - lg.begin();
        const size_t best_prob =
            std::max_element(probs[i].begin(), probs[i].end()) - probs[i].begin();
        EXPECT_EQ(best_logit, best_prob);
    }
    // One text alone gives the probabilities it gets inside the padded batch.
    expect_close_rel((*model)->predict(texts[1]).value(), probs[1], 1e-5, "alone vs batch");
    EXPECT_TRUE((*model)->forward({}).value().empty());
}

// The last argument names each test after its checkpoint. Test name suffixes must be unique and
// use only letters, digits and underscores, so new case names have to follow that too.
INSTANTIATE_TEST_SUITE_P(
    PublishedLayouts, ClassifierReferenceTest,
    ::testing::Values(ClassifierCase{"distilbert_classifier", {"NEGATIVE", "POSITIVE"}},
                      ClassifierCase{"roberta_classifier", {"negative", "neutral", "positive"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemrix
