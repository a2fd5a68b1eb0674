// The config.json family checks of the embedder and the classifier.
#include "api/model_checks/model_family_detection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/http_test_server.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each TEST_F, so a config written by one test is not
// carried into the next through this member.
class FamilyDetection : public ::testing::Test {
  protected:
    // Overwrites the previous config.json, so one directory can serve many cases in turn. The
    // temporary stream is destroyed at the end of its statement, which flushes and closes the file
    // before a detector opens it. Binary mode keeps the bytes exactly as given, and the directory
    // is returned because the detectors take that, not the file.
    fs::path write_config(const std::string& text) {
        std::ofstream(fs::path(dir.path()) / "config.json", std::ios::binary) << text;
        return dir.path();
    }
    testing::TempDir dir;
};

struct FamilyRow {
    // Raw JSON text, which also serves as the trace label when a row fails.
    std::string config;
    // Embedder: the key it maps to, or the error text it gives.
    std::string embedder;
    // Classifier: "ok" (the cross-encoder type) or the error text.
    std::string classifier;
};

TEST_F(FamilyDetection, FamiliesAndTheirWordings) {
    // Both prefixes contain the temporary directory's path, so they are built at run time. They
    // stay right for every row because the loop rewrites the same file in the same directory.
    const std::string incompatible_e = "Model '" + dir.path() + "' cannot be used for embedding: ";
    const std::string incompatible_c =
        "Model '" + dir.path() + "' cannot be used for classification: ";
    // The two detectors differ in more than wording. MPNet is accepted by the embedder and refused
    // by the classifier. For the architecture GPT2LMHeadModel the embedder reports the name in
    // lower case, while the classifier keeps the spelling from the file. NomicBert matches in
    // mixed case on both sides.
    const FamilyRow rows[] = {
        {R"({"model_type":"xlm-roberta"})", "minilm-l6-v2", "ok"},
        {R"({"model_type":"NomicBert"})", "nomic-embed-text", "ok"},
        {R"({"model_type":"MPNet"})", "mpnet-base-v2",
         incompatible_c + "Unknown model type 'MPNet'. Expected BERT-based model."},
        {R"({"model_type":"deberta-v2"})", "minilm-l6-v2", "ok"},
        {R"({"model_type":"llama"})",
         incompatible_e + "unknown model type 'llama', expected a BERT-family encoder",
         incompatible_c + "Unknown model type 'llama'. Expected BERT-based model."},
        // A model_type that is not a string lets the first architecture decide.
        {R"({"model_type":null,"architectures":["BertForSequenceClassification"]})", "minilm-l6-v2",
         "ok"},
        {R"({"model_type":3,"architectures":["BertModel"]})", "minilm-l6-v2", "ok"},
        // A string model_type decides alone; only the first architecture counts.
        {R"({"model_type":"custom","architectures":["BertModel"]})",
         incompatible_e + "unknown model type 'custom', expected a BERT-family encoder",
         incompatible_c + "Unknown model type 'custom'. Expected BERT-based model."},
        {R"({"architectures":["GPT2LMHeadModel","BertModel"]})",
         incompatible_e + "unknown model type 'gpt2lmheadmodel', expected a BERT-family encoder",
         incompatible_c + "Unknown model type 'GPT2LMHeadModel'. Expected BERT-based model."},
        {R"({"architectures":[]})",
         "Invalid configuration: config.json has neither 'model_type' nor 'architectures'",
         "Invalid configuration: config.json missing 'model_type' or 'architectures' field"},
        {R"([1,2])",
         "Invalid configuration: config.json has neither 'model_type' nor 'architectures'",
         "Invalid configuration: config.json missing 'model_type' or 'architectures' field"},
    };
    for (const FamilyRow& row : rows) {
        SCOPED_TRACE(row.config);
        const fs::path d = write_config(row.config);
        // The result picks what the embedder column is compared with: a key on success, an error
        // text on refusal. A wrong outcome therefore fails too, because a key never equals one of
        // the error texts.
        auto e = detect_embedder_model_type(d);
        if (e.ok()) {
            EXPECT_EQ(e->cli_name(), row.embedder);
        } else {
            EXPECT_EQ(e.error().to_string(), row.embedder);
        }
        auto c = detect_classifier_model_type(d);
        // A refusal where "ok" was expected fails in the else branch, since the error text is then
        // compared with "ok".
        if (c.ok()) {
            EXPECT_EQ(row.classifier, "ok");
            // Unlike the embedder, which tells families apart by key, the classifier gives this
            // one type for every family accepted here.
            EXPECT_EQ(c->value(), ModelType::MiniLML6V2CrossEncoder);
        } else {
            EXPECT_EQ(c.error().to_string(), row.classifier);
        }
    }
}

TEST_F(FamilyDetection, UnreadableAndMalformedFiles) {
    // Missing file: the operating system's text after each wording.
    auto e = detect_embedder_model_type(dir.path());
    // This has to be a fatal assertion, because the next lines read error(), which makes sense
    // only on a failed result.
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), EmbedderError::Kind::InvalidConfig);
    EXPECT_EQ(e.error().message(),
              "failed to read config.json: No such file or directory (os error 2)");
    auto c = detect_classifier_model_type(dir.path());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "Failed to read config.json: No such file or directory (os error 2)");

    // The JSON stops before its value. Just the start of the message is compared, so the parser's
    // own description may vary. Calling rfind with position 0 can match at the very beginning or
    // not at all, which makes it a prefix test.
    write_config("{\"model_type\": ");
    e = detect_embedder_model_type(dir.path());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message().rfind("invalid config.json: ", 0), 0u) << e.error().message();
    c = detect_classifier_model_type(dir.path());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message().rfind("Invalid config.json: ", 0), 0u) << c.error().message();

    // A complete object followed by more text is refused as well, even though its model_type alone
    // would be accepted.
    write_config("{\"model_type\":\"bert\"} trailing");
    EXPECT_FALSE(detect_embedder_model_type(dir.path()).ok());

    // The byte 0xFF never occurs in valid UTF-8, while the JSON around it is well formed. The
    // expected message is the read failure and not the parse failure, so the encoding check has to
    // win over the parser.
    write_config("{\"model_type\":\"b\xff\"}");
    e = detect_embedder_model_type(dir.path());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(),
              "failed to read config.json: stream did not contain valid UTF-8");
    c = detect_classifier_model_type(dir.path());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "Failed to read config.json: stream did not contain valid UTF-8");
    EXPECT_EQ(to_int(c.error().status_code(ClassifierCall::New)), 7);
}

TEST_F(FamilyDetection, RefusalShowsAPathThatIsNotUtf8Lossily) {
    // A directory name holding a raw 0xFF byte, which file systems that treat names as plain bytes
    // accept.
    const fs::path odd = fs::path(dir.path()) / "m\xff";
    fs::create_directories(odd);
    std::ofstream(odd / "config.json") << R"({"model_type":"llama"})";
    auto e = detect_embedder_model_type(odd);
    ASSERT_FALSE(e.ok());
    // The three bytes EF BF BD are U+FFFD, the replacement character, standing in for the one bad
    // byte. Getting this refusal at all shows that the file was opened through the original path,
    // since the replaced name does not exist on disk.
    EXPECT_EQ(e.error().model(), dir.path() + "/m\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vemrix
