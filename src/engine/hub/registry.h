// The model catalogue: every model the library knows by a short key, with its
// hub files, size, task and architecture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

enum class ModelArchitecture : std::uint8_t {
    Llama = 0,
    Qwen2 = 1,
    Mistral = 2,
    Phi3 = 3,
    Bert = 4,
    Mpnet = 5,
    NomicBert = 6,
    T5 = 7,
    Bart = 8,
    GPT = 9,
    Whisper = 10,
};

// Variant name ("Qwen2").
std::string_view architecture_debug_name(ModelArchitecture a);
// Text for people ("Qwen2 (Biased)").
std::string_view display_name(ModelArchitecture a);

enum class ModelTask : std::uint8_t {
    Embedding = 0,
    ReRanking = 1,
    Classification = 2,
    Chat = 3,
    Reasoning = 4,
    SentimentAnalysis = 5,
    ZeroShotClassification = 6,
    Seq2Seq = 7,
    Generation = 8,
    Summarization = 9,
    Translation = 10,
    SpeechToText = 11,
    TextToText = 12,
};

std::string_view task_name(ModelTask t);

// One catalogue entry. Addresses are complete hub URLs built on the current
// hub base address (see hub_settings.h).
struct ModelInfo {
    std::string weights_url;
    std::string tokenizer_url;
    std::string config_url;
    std::optional<std::string> gguf_url;
    std::string_view description;
    std::uint64_t size_mb = 0;
    std::uint64_t params_millions = 0;
    ModelTask task = ModelTask::Embedding;
    ModelArchitecture architecture = ModelArchitecture::Bert;
};

// A catalogue key. A small value class so that the entry's operations read as
// ModelType::from_cli_name(...), t.info(), t.cache_folder_name(root).
class ModelType {
  public:
    enum Value : std::uint8_t {
        MiniLML6V2 = 0,
        NomicEmbedText,
        BgeM3,
        MiniLML6V2CrossEncoder,
        MpnetBaseV2,
        DistilBertBaseCased,
        DistilBertSST2,
        TwitterRobertaSentiment,
        BertMultilingualSentiment,
        ToxicBertMultilingual,
        RobertaGoEmotions,
        DistilRobertaEmotion,
        Qwen2_5_0_5B_Instruct,
        Qwen2_5_1_5B_Instruct,
        Llama3_2_1B_Instruct,
        Llama3_2_3B_Instruct,
        Phi3_5_Mini_Instruct,
        Mistral7B_v0_3_Instruct,
        Llama3_1_8B_Instruct,
        DeepSeek_R1_Distill_Llama_8B,
        FlanT5Base,
        FlanT5Large,
        DistilBartCnn,
        BartLargeCnn,
        WhisperSmall,
        WhisperLargeV3,
        DistilGpt2,
        Gpt2,
    };
    static constexpr std::size_t kCount = 28;

    constexpr ModelType(Value v) : value_(v) {}
    constexpr Value value() const { return value_; }
    constexpr operator Value() const { return value_; }

    // All entries in catalogue order.
    static const ModelType* all();

    // The entry's record on the current hub base address.
    ModelInfo info() const;
    // The entry's record on the given base address (scheme and host).
    ModelInfo info_on(std::string_view hub_base) const;
    // The catalogue key ("minilm-l6-v2").
    std::string_view cli_name() const;
    // Variant name ("MiniLML6V2").
    std::string_view debug_name() const;
    ModelArchitecture architecture() const;
    // The decoder chat models and the T5 and BART entries.
    bool is_generation_model() const;

    // Key or alias lookup after full Unicode lower-casing; no trimming.
    static std::optional<ModelType> from_cli_name(std::string_view name);
    // Lookup, or the "Unknown model ..." message with suggestions.
    static Result<ModelType> resolve(std::string_view name);

    // "owner/name" (or "name/resolve" for single-name repositories).
    std::string repo_id() const;
    // The model folder under `cache_root`; touches no file.
    std::filesystem::path cache_folder_name(const std::filesystem::path& cache_root) const;
    // Whether config.json, tokenizer.json and whole safetensors weights are in
    // the model folder, each readable: model.safetensors, or the shard index
    // with every shard it names (model_files_present in model_fetch.h).
    bool is_downloaded(const std::filesystem::path& cache_root) const;

  private:
    Value value_;
};

// Full Unicode lower-case mapping of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lowercase(std::string_view text);

}  // namespace vemrix
