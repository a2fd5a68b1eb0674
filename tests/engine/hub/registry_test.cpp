/*
 * Holds a separate copy of the model catalogue and compares each ModelType entry with it, then
 * checks name lookup, hub address selection and Unicode lowercasing. Row order matters: a row's
 * position must equal both the enum value and the position in ModelType::all(). The URLs from
 * info() are built on hub_base_url(), which is shared state, so the tests that change it clear it
 * again at their end. An override wins over the VEMRIX_HUB_URL variable, and the built-in address
 * applies when neither is set.
 */
#include "engine/hub/registry.h"

#include <gtest/gtest.h>

#include "engine/hub/hub_settings.h"

namespace vemrix {
namespace {

struct Row {
    const char* key;
    const char* variant;
    // Goes into the URL as written, either as owner/name or as a bare name such as gpt2.
    const char* repo;
    // File name inside repo. Rows whose weights are split across files name
    // model.safetensors.index.json, the index of the parts, instead.
    const char* weights;
    const char* gguf;  // full path after the base, or nullptr
    std::uint64_t size_mb, params;
    ModelTask task;
    ModelArchitecture arch;
};

using T = ModelTask;
using A = ModelArchitecture;

// A model added in the middle shifts the later rows, so this table, the enum, and the index ranges
// 12 to 19 and 12 to 23 in the test below must change together. Rows 12 to 19 carry a gguf path,
// which names a separate repository and so cannot be derived from repo.
const Row kRows[] = {
    {"minilm-l6-v2", "MiniLML6V2", "sentence-transformers/all-MiniLM-L6-v2", "model.safetensors",
     nullptr, 90, 22, T::Embedding, A::Bert},
    {"nomic-embed-text", "NomicEmbedText", "nomic-ai/nomic-embed-text-v1.5", "model.safetensors",
     nullptr, 550, 137, T::Embedding, A::NomicBert},
    {"bge-m3", "BgeM3", "pembrigast/bge-m3-safetensors", "model.safetensors", nullptr, 2200, 567,
     T::Embedding, A::Bert},
    {"minilm-l6-v2-cross-encoder", "MiniLML6V2CrossEncoder", "cross-encoder/ms-marco-MiniLM-L-6-v2",
     "model.safetensors", nullptr, 90, 22, T::ReRanking, A::Bert},
    {"mpnet-base-v2", "MpnetBaseV2", "sentence-transformers/all-mpnet-base-v2", "model.safetensors",
     nullptr, 420, 110, T::Embedding, A::Mpnet},
    {"distilbert-base", "DistilBertBaseCased", "distilbert-base-cased-distilled-squad",
     "model.safetensors", nullptr, 260, 66, T::Embedding, A::Bert},
    {"distilbert-sentiment", "DistilBertSST2",
     "distilbert/distilbert-base-uncased-finetuned-sst-2-english", "model.safetensors", nullptr,
     268, 66, T::SentimentAnalysis, A::Bert},
    {"roberta-sentiment", "TwitterRobertaSentiment",
     "pembrigast/twitter-roberta-base-sentiment-latest-safetensors", "model.safetensors", nullptr,
     499, 125, T::SentimentAnalysis, A::Bert},
    {"bert-sentiment-multilingual", "BertMultilingualSentiment",
     "pembrigast/bert-base-multilingual-uncased-sentiment-safetensors", "model.safetensors",
     nullptr, 681, 168, T::SentimentAnalysis, A::Bert},
    {"toxic-bert", "ToxicBertMultilingual", "pembrigast/toxic-bert-safetensors",
     "model.safetensors", nullptr, 438, 110, T::Classification, A::Bert},
    {"roberta-emotions", "RobertaGoEmotions", "Morvelin/roberta-base-go_emotions",
     "model.safetensors", nullptr, 499, 125, T::Classification, A::Bert},
    {"distilroberta-emotion", "DistilRobertaEmotion",
     "pembrigast/emotion-english-distilroberta-base-safetensors", "model.safetensors", nullptr, 329,
     82, T::Classification, A::Bert},
    {"qwen2.5-0.5b-instruct", "Qwen2_5_0_5B_Instruct", "Qwen/Qwen2.5-0.5B-Instruct",
     "model.safetensors",
     "Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf", 990, 490,
     T::Chat, A::Qwen2},
    {"qwen2.5-1.5b", "Qwen2_5_1_5B_Instruct", "Qwen/Qwen2.5-1.5B-Instruct", "model.safetensors",
     "Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf", 3100, 1540,
     T::Chat, A::Qwen2},
    {"llama3.2-1b-instruct", "Llama3_2_1B_Instruct", "meta-llama/Llama-3.2-1B-Instruct",
     "model.safetensors",
     "quintaves/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf", 2500,
     1230, T::Chat, A::Llama},
    {"llama3.2-3b-instruct", "Llama3_2_3B_Instruct", "meta-llama/Llama-3.2-3B-Instruct",
     "model.safetensors.index.json",
     "quintaves/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q4_K_M.gguf", 6500,
     3210, T::Chat, A::Llama},
    {"phi3.5-mini", "Phi3_5_Mini_Instruct", "microsoft/Phi-3.5-mini-instruct",
     "model.safetensors.index.json",
     "quintaves/Phi-3.5-mini-instruct-GGUF/resolve/main/Phi-3.5-mini-instruct-Q4_K_M.gguf", 7500,
     3800, T::Reasoning, A::Phi3},
    {"mistral-7b", "Mistral7B_v0_3_Instruct", "mistralai/Mistral-7B-Instruct-v0.3",
     "model.safetensors.index.json",
     "quintaves/Mistral-7B-Instruct-v0.3-GGUF/resolve/main/Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
     14500, 7240, T::Chat, A::Mistral},
    {"llama3.1-8b-instruct", "Llama3_1_8B_Instruct", "meta-llama/Llama-3.1-8B-Instruct",
     "model.safetensors.index.json",
     "quintaves/Meta-Llama-3.1-8B-Instruct-GGUF/resolve/main/"
     "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
     16000, 8030, T::Chat, A::Llama},
    {"deepseek-r1-8b", "DeepSeek_R1_Distill_Llama_8B", "deepseek-ai/DeepSeek-R1-Distill-Llama-8B",
     "model.safetensors.index.json",
     "unsloth/DeepSeek-R1-Distill-Llama-8B-GGUF/resolve/main/"
     "DeepSeek-R1-Distill-Llama-8B-Q4_K_M.gguf",
     16000, 8030, T::Reasoning, A::Llama},
    {"flan-t5-base", "FlanT5Base", "google/flan-t5-base", "model.safetensors", nullptr, 990, 250,
     T::Seq2Seq, A::T5},
    {"flan-t5-large", "FlanT5Large", "google/flan-t5-large", "model.safetensors", nullptr, 3000,
     780, T::Seq2Seq, A::T5},
    {"distilbart-cnn", "DistilBartCnn", "pembrigast/distilbart-cnn-12-6", "model.safetensors",
     nullptr, 1000, 306, T::Seq2Seq, A::Bart},
    {"bart-large-cnn", "BartLargeCnn", "facebook/bart-large-cnn", "model.safetensors", nullptr,
     1600, 406, T::Seq2Seq, A::Bart},
    {"whisper-small", "WhisperSmall", "openai/whisper-small", "model.safetensors", nullptr, 1500,
     244, T::SpeechToText, A::Whisper},
    {"whisper-large-v3", "WhisperLargeV3", "openai/whisper-large-v3", "model.safetensors", nullptr,
     7700, 1550, T::SpeechToText, A::Whisper},
    {"distilgpt2", "DistilGpt2", "distilgpt2", "model.safetensors", nullptr, 319, 82, T::Generation,
     A::GPT},
    {"gpt2", "Gpt2", "gpt2", "model.safetensors", nullptr, 548, 117, T::Generation, A::GPT},
};

TEST(ModelCatalogue, EveryEntryMatchesTheTable) {
    // A fixed base keeps the expected URLs independent of the environment variable. It must be set
    // before info() is called, because the URLs follow the base in force at that moment.
    set_hub_base_url("https://hub.example");
    // Stops the test when the counts differ, since the loop indexes kRows by ModelType::kCount and
    // would run past its end if the catalogue were longer.
    ASSERT_EQ(std::size(kRows), ModelType::kCount);
    for (std::size_t i = 0; i < ModelType::kCount; ++i) {
        SCOPED_TRACE(kRows[i].key);
        const ModelType t = ModelType::all()[i];
        const Row& r = kRows[i];
        // Values run from 0 without gaps, so an enum value can serve as a catalogue index.
        EXPECT_EQ(static_cast<std::size_t>(t.value()), i);
        EXPECT_EQ(t.cli_name(), r.key);
        EXPECT_EQ(t.debug_name(), r.variant);
        const ModelInfo info = t.info();
        const std::string base = std::string("https://hub.example/") + r.repo + "/resolve/main/";
        EXPECT_EQ(info.weights_url, base + r.weights);
        EXPECT_EQ(info.config_url, base + "config.json");
        // distilbert-sentiment is the one entry whose tokenizer sits in the onnx folder. The key
        // is wrapped in std::string so that text is compared, not pointers.
        EXPECT_EQ(info.tokenizer_url,
                  base + (std::string(r.key) == "distilbert-sentiment" ? "onnx/tokenizer.json"
                                                                       : "tokenizer.json"));
        if (r.gguf) {
            ASSERT_TRUE(info.gguf_url.has_value());
            EXPECT_EQ(*info.gguf_url, std::string("https://hub.example/") + r.gguf);
        } else {
            EXPECT_FALSE(info.gguf_url.has_value());
        }
        // This check does not depend on kRows: a gguf path dropped from both the table and the
        // catalogue would still fail here.
        EXPECT_EQ(info.gguf_url.has_value(), i >= 12 && i <= 19);
        EXPECT_EQ(info.size_mb, r.size_mb);
        EXPECT_EQ(info.params_millions, r.params);
        EXPECT_EQ(info.task, r.task);
        EXPECT_EQ(info.architecture, r.arch);
        EXPECT_EQ(t.architecture(), r.arch);
        EXPECT_FALSE(info.description.empty());
        // The range covers the chat and reasoning models plus the four Seq2Seq ones at 20 to 23.
        // distilgpt2 and gpt2, at 26 and 27, are expected to return false although their task is
        // Generation.
        EXPECT_EQ(t.is_generation_model(), i >= 12 && i <= 23);
    }
    set_hub_base_url(std::nullopt);
}

TEST(ModelCatalogue, DescriptionsAndTextForms) {
    EXPECT_EQ(ModelType(ModelType::MiniLML6V2).info().description,
              "Fastest sentence embedding model. Ideal for basic RAG.");
    EXPECT_EQ(ModelType(ModelType::Gpt2).info().description,
              "GPT-2 small: general-purpose text generator.");
    EXPECT_EQ(ModelType(ModelType::RobertaGoEmotions).info().description,
              "28 emotion labels (multi-label). Detects nuanced emotions like admiration, "
              "amusement, anger, etc.");
    EXPECT_EQ(display_name(ModelArchitecture::Phi3), "Phi-3 (LongRoPE)");
    EXPECT_EQ(display_name(ModelArchitecture::Whisper), "Whisper (ASR)");
    EXPECT_EQ(architecture_debug_name(ModelArchitecture::NomicBert), "NomicBert");
    // No row of kRows has this task or TextToText, so the catalogue loop does not reach them.
    EXPECT_EQ(task_name(ModelTask::ZeroShotClassification), "ZeroShotClassification");
    EXPECT_EQ(task_name(ModelTask::TextToText), "TextToText");
}

TEST(ModelCatalogue, HubBaseFromEnvironmentAndOverride) {
    set_hub_base_url(std::nullopt);
    ::unsetenv("VEMRIX_HUB_URL");
    EXPECT_EQ(hub_base_url(), "https://huggingface.co");
    ::setenv("VEMRIX_HUB_URL", "http://127.0.0.1:9/", 1);
    // The trailing slash is removed; otherwise the config URL below would contain a double slash.
    // The changed result also shows that the default returned earlier is not cached.
    EXPECT_EQ(hub_base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(ModelType(ModelType::Gpt2).info().config_url,
              "http://127.0.0.1:9/gpt2/resolve/main/config.json");
    // The variable is still set here, so this shows that the override wins.
    set_hub_base_url("http://override");
    EXPECT_EQ(hub_base_url(), "http://override");
    set_hub_base_url(std::nullopt);
    ::unsetenv("VEMRIX_HUB_URL");
}

struct LookupCase {
    const char* name;
    std::optional<ModelType::Value> expected;
};

// Lookup ignores case and accepts a key, a repository path or a file path within it, but it is
// stricter than the suggestions from resolve: 'sentiment' is part of three keys and still finds
// nothing. Surrounding spaces are not trimmed, and an invalid UTF-8 byte leads to no match.
TEST(ModelCatalogue, FromCliNameTable) {
    // The gpt2 file path is also the tail of the distilgpt2 one, which comes earlier in the
    // catalogue, so a plain substring search in order would return the wrong model.
    const LookupCase cases[] = {
        {"gpt2", ModelType::Gpt2},
        {"GPT2", ModelType::Gpt2},
        {"Sentence-Transformers/all-MiniLM-L6-v2", ModelType::MiniLML6V2},
        {"all-minilm-l6-v2", ModelType::MiniLML6V2},
        {"BAAI/bge-m3", ModelType::BgeM3},
        {"gpt2/resolve/main/model.safetensors", ModelType::Gpt2},
        {"distilgpt2/resolve/main/model.safetensors", ModelType::DistilGpt2},
        {"Morvelin/roberta-base-go_emotions", ModelType::RobertaGoEmotions},
        {"openai/whisper-large-v3", ModelType::WhisperLargeV3},
        {"QWEN2.5-0.5B-INSTRUCT", ModelType::Qwen2_5_0_5B_Instruct},
        {"sentiment", std::nullopt},
        {"distilbert-base-cased-distilled-squad", std::nullopt},
        {" gpt2", std::nullopt},
        {"gpt2 ", std::nullopt},
        {"", std::nullopt},
        {"gpt\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ModelType::from_cli_name(c.name);
        // Once presence agrees, a found model implies an expected one, so c.expected can be
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->value(), *c.expected);
        }
    }
}

// Lowercasing can change the byte length: İ goes from two bytes to three, and the invalid byte
// 0xFF becomes the three-byte replacement character U+FFFD. Offsets into the original text
// therefore may not fit the result.
TEST(ModelCatalogue, UnicodeLowercaseIsFullMapping) {
    EXPECT_EQ(unicode_lowercase("ÀBÇ"), "àbç");
    EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot
    EXPECT_EQ(unicode_lowercase("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vemrix
