// The five type checks over the whole catalogue, as one decision table.
#include "api/model_checks/model_suitability.h"

#include <gtest/gtest.h>

#include <string>

namespace vemrix {
namespace {

// Cell codes: P pass, W pass with the base-model warning; E, CT, CA, RT, RA,
// HE, HS, HW, GE, GS, GW the refusals.
struct SuitabilityRow {
    // The catalogue key, used for the lookup and expected back as the model name in each refusal.
    const char* key;
    // From here the fields follow the column order of the table: embedder, classifier, reranker,
    // chat, generator. They are all plain strings, so swapping two columns would still compile and
    // would just test the wrong check.
    const char* embedder;
    const char* classifier;
    const char* reranker;
    const char* chat;
    const char* generator;
};

// Encoders without a classification head pass as embedders but get CT and RT, which refuse by
// task. Decoder, seq2seq and speech models get CA and RA, which refuse by architecture. For
// example, bge-m3 reads P, CT, RT, HE, GE, while distilgpt2 reads E, CA, RA, W, P: chat accepts it
// with a warning and the generator accepts it without one.
constexpr SuitabilityRow kSuitabilityTable[] = {
    {"minilm-l6-v2", "P", "CT", "RT", "HE", "GE"},
    {"nomic-embed-text", "P", "CT", "RT", "HE", "GE"},
    {"bge-m3", "P", "CT", "RT", "HE", "GE"},
    {"minilm-l6-v2-cross-encoder", "P", "P", "P", "HE", "GE"},
    {"mpnet-base-v2", "P", "CT", "RT", "HE", "GE"},
    {"distilbert-base", "P", "CT", "RT", "HE", "GE"},
    {"distilbert-sentiment", "P", "P", "P", "HE", "GE"},
    {"roberta-sentiment", "P", "P", "P", "HE", "GE"},
    {"bert-sentiment-multilingual", "P", "P", "P", "HE", "GE"},
    {"toxic-bert", "P", "P", "P", "HE", "GE"},
    {"roberta-emotions", "P", "P", "P", "HE", "GE"},
    {"distilroberta-emotion", "P", "P", "P", "HE", "GE"},
    {"qwen2.5-0.5b-instruct", "E", "CA", "RA", "P", "P"},
    {"qwen2.5-1.5b", "E", "CA", "RA", "P", "P"},
    {"llama3.2-1b-instruct", "E", "CA", "RA", "P", "P"},
    {"llama3.2-3b-instruct", "E", "CA", "RA", "P", "P"},
    {"phi3.5-mini", "E", "CA", "RA", "P", "P"},
    {"mistral-7b", "E", "CA", "RA", "P", "P"},
    {"llama3.1-8b-instruct", "E", "CA", "RA", "P", "P"},
    {"deepseek-r1-8b", "E", "CA", "RA", "P", "P"},
    {"flan-t5-base", "E", "CA", "RA", "HS", "GS"},
    {"flan-t5-large", "E", "CA", "RA", "HS", "GS"},
    {"distilbart-cnn", "E", "CA", "RA", "HS", "GS"},
    {"bart-large-cnn", "E", "CA", "RA", "HS", "GS"},
    {"whisper-small", "E", "CA", "RA", "HW", "GW"},
    {"whisper-large-v3", "E", "CA", "RA", "HW", "GW"},
    {"distilgpt2", "E", "CA", "RA", "W", "P"},
    {"gpt2", "E", "CA", "RA", "W", "P"},
};

// Turns a refusal code into the exact reason text. P and W do not get here, because
// suitability_expect returns before asking for a reason. The architecture is quoted in most texts,
// but CT, RT and GW are fixed sentences.
std::string suitability_reason(const std::string& code, const std::string& arch,
                               const std::string& key) {
    if (code == "E")
        return "Architecture '" + arch +
               "' is not an encoder. Embedding requires BERT-style models.";
    if (code == "CT") return "Model is designed for Embedding, not classification.";
    if (code == "CA")
        return "Architecture '" + arch +
               "' is not an encoder. Classification requires BERT-style models.";
    if (code == "RT")
        return "Model is designed for Embedding, not reranking. Cross-encoders need a "
               "classification head.";
    if (code == "RA")
        return "Architecture '" + arch +
               "' is not suitable for cross-encoding. Reranking requires BERT-style encoder "
               "models.";
    if (code == "HE")
        return "Model architecture '" + arch +
               "' is an encoder and cannot generate text. Use an Encoder for embeddings instead.";
    if (code == "HS")
        return "Model architecture '" + arch +
               "' is a seq2seq model designed for translation/summarization. Use Translator or "
               "Summarizer instead.";
    if (code == "HW")
        return "Model architecture '" + arch +
               "' is designed for speech-to-text transcription. Use a SpeechToText model "
               "instead.";
    if (code == "GE")
        return "Architecture '" + arch +
               "' is an encoder and cannot generate text. Use Embedder instead.";
    if (code == "GS")
        return "Architecture '" + arch +
               "' is a seq2seq model. Use Seq2SeqGenerator, Translator, or Summarizer instead.";
    if (code == "GW") return "Whisper is designed for speech-to-text. Use Transcriber instead.";
    // ADD_FAILURE is used because the fatal macros return without a value and so cannot stand in a
    // function that returns a string. The key in the message points to the row with the mistyped
    // code.
    ADD_FAILURE() << "unknown code " << code << " for " << key;
    return {};
}

// A template, so that one helper can take the outcome of all five checks whatever its exact type.
// It needs ok() and an error with model(), reason() and to_string(). The fatal assertion below
// leaves this function alone, so the caller still runs the remaining checks of the row.
template <typename O>
void suitability_expect(const O& outcome, const std::string& code, const std::string& arch,
                        const std::string& key) {
    // W counts as a plain pass here. The warning itself is checked by the caller, which still
    // holds the chat outcome.
    if (code == "P" || code == "W") {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // read on a successful outcome.
        EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
        return;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().model(), key);
    EXPECT_EQ(outcome.error().reason(), suitability_reason(code, arch, key));
}

TEST(ModelSuitability, DecisionTableOverTheWholeCatalogue) {
    // A model added to the catalogue without a row here stops the test at once, so its suitability
    // has to be decided on purpose.
    ASSERT_EQ(std::size(kSuitabilityTable), ModelType::kCount);
    for (const SuitabilityRow& row : kSuitabilityTable) {
        SCOPED_TRACE(row.key);
        auto type = ModelType::from_cli_name(row.key);
        // Fatal, because the optional is dereferenced in every check that follows.
        ASSERT_TRUE(type.has_value());
        // The name shown to users differs from the key: gpt2 appears as 'GPT' and bge-m3 as 'BERT'
        // in the refusals tested below.
        const std::string arch(display_name(type->architecture()));
        suitability_expect(validate_embedder_model(*type), row.embedder, arch, row.key);
        suitability_expect(validate_classifier_model(*type), row.classifier, arch, row.key);
        suitability_expect(validate_reranker_model(*type), row.reranker, arch, row.key);
        suitability_expect(validate_generator_model(*type), row.generator, arch, row.key);
        // Kept in a variable, unlike the other four outcomes, because its value is the list of
        // warnings.
        auto chat = validate_chat_model(*type);
        suitability_expect(chat, row.chat, arch, row.key);
        // A refusal where a pass was expected has already been reported by the helper without
        // stopping the test, so the value must not be read unguarded.
        if (chat.ok()) {
            // Converted to std::string so that the characters are compared and not two pointers.
            if (std::string(row.chat) == "W") {
                // Exactly one warning is expected, and the fatal check also protects the index 0
                // used next.
                ASSERT_EQ(chat->size(), 1u);
                EXPECT_EQ((*chat)[0].level, WarningLevel::Info);
                EXPECT_EQ((*chat)[0].to_string(), "[info] Model '" + std::string(row.key) +
                                                      "' is a base model, not instruction-tuned.");
            } else {
                // A plain P means no warnings at all, so a new warning on an instruction-tuned
                // model fails here.
                EXPECT_TRUE(chat->empty());
            }
        }
    }
}

TEST(ModelSuitability, RefusalsDisplayThroughTheTaskErrorAndNameTheCatalogueKey) {
    // Looked up in capitals: the refusal still names the catalogue's key.
    auto gpt2 = ModelType::from_cli_name("GPT2");
    ASSERT_TRUE(gpt2.has_value());
    auto e = validate_embedder_model(*gpt2);
    ASSERT_FALSE(e.ok());
    // The full text is the task's prefix with the model name, followed by the reason that the
    // table test compares alone.
    EXPECT_EQ(e.error().to_string(),
              "Model 'gpt2' cannot be used for embedding: Architecture 'GPT' is not an encoder. "
              "Embedding requires BERT-style models.");
    EXPECT_EQ(to_int(e.error().status_code(EmbedderCall::New)), 4);
    auto c = validate_chat_model(ModelType::BgeM3);
    ASSERT_FALSE(c.ok());
    // The chat error has its own wording, with a lower-case "model" and "is incompatible with
    // chat", and its status_code takes no call argument.
    EXPECT_EQ(c.error().to_string(),
              "model 'bge-m3' is incompatible with chat: Model architecture 'BERT' is an encoder "
              "and cannot generate text. Use an Encoder for embeddings instead.");
    EXPECT_EQ(to_int(c.error().status_code()), 7);
}

TEST(ModelSuitability, WarningLevelTags) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro arguments at the comma inside them. The info tag is covered by the
    // W rows of the table.
    EXPECT_EQ((ModelWarning{WarningLevel::Warn, "x"}.to_string()), "[warn] x");
    EXPECT_EQ((ModelWarning{WarningLevel::Important, "y"}.to_string()), "[important] y");
}

}  // namespace
}  // namespace vemrix
