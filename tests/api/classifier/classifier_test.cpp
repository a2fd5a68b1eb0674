// The classifier end to end: a catalogue key against the loopback hub, the
// directory road, scoring modes, label lists, filtering and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/classifier/classifier_builder.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;

// Softmax of one reference row of logits.
std::vector<float> classifier_ref_probs(const std::string& data, size_t row) {
    // The reference stores the logits of all texts as one flat array in row order, num_labels
    // values to a row, so text 1 of a three-label model starts at index 3.
    const auto ref = encoder_reference(data);
    const auto logits = ref["logits"].get<std::vector<float>>();
    const size_t n = ref["num_labels"].get<size_t>();
    std::vector<double> e(n);
    double sum = 0;
    // The inner assignment stores the exponential and its value is then added to the sum, so one
    // pass fills both. Working in double keeps the reference's rounding error far below the
    // tolerances of the comparisons.
    for (size_t i = 0; i < n; ++i) sum += e[i] = std::exp(static_cast<double>(logits[row * n + i]));
    std::vector<float> out;
    for (double x : e) out.push_back(static_cast<float>(x / sum));
    return out;
}

// The key is typed in capitals, so the lookup has to accept it in another case than the
// catalogue's. The hub must serve the files before load runs, because load is what downloads them.
TEST(ClassifierEndToEnd, KeyDownloadsLoadsAndClassifiesLikeTheReference) {
    testing::TinyHub hub;
    hub.serve_encoder(ModelType::TwitterRobertaSentiment, encoder_data_dir("roberta_classifier"));
    ClassifierBuilder b("ROBERTA-SENTIMENT");
    b.cache_dir = hub.cache_root();
    b.quiet = true;
    auto c = Classifier::load(std::move(b));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->num_labels(), 3u);
    const auto texts =
        encoder_reference("roberta_classifier")["texts"].get<std::vector<std::string>>();
    const std::vector<std::string> names = {"negative", "neutral", "positive"};
    for (size_t t = 0; t < texts.size(); ++t) {
        auto r = c->classify(texts[t]);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const auto probs = classifier_ref_probs("roberta_classifier", t);
        ASSERT_EQ(r->all_scores.size(), 3u);
        float sum = 0;
        for (size_t i = 0; i < 3; ++i) {
            // Scores arrive ordered by value, not by class, so the label is looked up in names to
            // find the matching column of probs.
            const auto& [label, score] = r->all_scores[i];
            size_t k = 0;
            while (names[k] != label) ++k;
            EXPECT_NEAR(score, probs[k], 1e-4f) << label;
            if (i > 0) {
                // Descending order, with equal neighbours allowed.
                EXPECT_GE(r->all_scores[i - 1].second, score);
            }
            sum += score;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        EXPECT_EQ(r->label, r->all_scores[0].first);
        // The index counts classes in the model's order, not places in the sorted list. If
        // "positive" wins, label_index is 2 although its score stands at position 0.
        EXPECT_EQ(names[r->label_index], r->label);
    }
}

TEST(ClassifierEndToEnd, MultiLabelLabelsFiltersAndFailures) {
    ClassifierBuilder b;
    b.model_path = encoder_data_dir("distilbert_classifier");
    // Each score is now the sigmoid of its own logit, so the scores are independent and need not
    // sum to 1.
    b.multi_label = true;
    // The model has two outputs, so exactly two names are accepted; they replace the model's own
    // names.
    b.labels = std::vector<std::string>{"p", "q"};
    ::testing::internal::CaptureStderr();
    auto c = Classifier::load(std::move(b));
    // The whole of stderr is compared, so a directory load may print this one line and no download
    // message.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "Loading classifier from " + encoder_data_dir("distilbert_classifier").string() + "...\n");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->labels(), (std::vector<std::string>{"p", "q"}));
    const auto ref = encoder_reference("distilbert_classifier");
    const auto logits = ref["logits"].get<std::vector<float>>();
    const std::string text = ref["texts"][0].get<std::string>();
    auto r = c->classify(text);
    ASSERT_TRUE(r.ok());
    for (const auto& [label, score] : r->all_scores) {
        // Text 0 owns the first row of the flat logits, so "p" reads column 0 and "q" column 1
        // whatever order the scores come in.
        const float x = logits[label == "p" ? 0 : 1];
        EXPECT_NEAR(score, 1.0f / (1.0f + std::exp(-x)), 1e-4f);
    }
    // The first option limits how many scores are kept, the second is a minimum score. An unset
    // value applies no filter here.
    auto one = c->classify_with_options(text, {1, std::nullopt});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->all_scores.size(), 1u);
    // A limit of zero leaves no score, and that is reported as an error, not as an empty result.
    auto none = c->classify_with_options(text, {0, std::nullopt});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Classification failed: No results after filtering");
    EXPECT_EQ(to_int(none.error().status_code(ClassifierCall::Operation)), 5);
    // A sigmoid cannot exceed 1, so a minimum of 1.5 rejects both labels.
    auto high = c->classify_with_options(text, {std::nullopt, 1.5f});
    ASSERT_FALSE(high.ok());

    ClassifierBuilder wrong;
    wrong.model_path = encoder_data_dir("distilbert_classifier");
    wrong.quiet = true;
    wrong.labels = std::vector<std::string>{"a", "b", "c"};
    auto bad = Classifier::load(std::move(wrong));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "Invalid label configuration: Model expects 2 labels but 3 provided");

    // This key names a real catalogue model of the wrong kind. The refusal carries code 4 for a
    // failed construction, while the empty filter result above maps to 5 for a failed operation.
    ClassifierBuilder embed("minilm-l6-v2");
    auto refused = Classifier::load(std::move(embed));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Model 'minilm-l6-v2' cannot be used for classification: Model is designed for "
              "Embedding, not classification.");
    EXPECT_EQ(to_int(refused.error().status_code(ClassifierCall::New)), 4);

    ClassifierBuilder missing;
    missing.model_path = "/nonexistent/vemrix-model";
    auto gone = Classifier::load(std::move(missing));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().to_string(), "Model path not found: /nonexistent/vemrix-model");
}

}  // namespace
}  // namespace vemrix
