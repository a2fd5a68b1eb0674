/*
 * Holds the model catalogue as one constant table and answers questions about a model by indexing
 * that table with its enum value. A name enters through from_cli_name, which lower-cases it and
 * searches the keys, then the aliases; the ModelType found selects the row that info, cli_name and
 * the other accessors read. Addresses are not stored but built on each call from a hub base, so
 * they follow the current setting. Everything rests on one rule: row i of the table describes enum
 * value i.
 */
#include "engine/hub/registry.h"

#include <utf8proc.h>

#include <array>
#include <utility>

#include "engine/hub/hub_settings.h"
#include "engine/text/utf8.h"

namespace vemrix {
namespace {

// One catalogue row. Its texts are pointers to string literals, which live as long as the program,
// so the views that cli_name and debug_name return stay valid.
struct Entry {
    // Must be written in lower case: from_cli_name lower-cases the input but not this text, so a
    // capital letter here could never match.
    const char* key;
    const char* variant;
    // Used in the addresses with its letter case kept. The cache folder name is derived from it
    // too, so after a change here, files already downloaded are looked for under a different
    // folder.
    const char* repo;
    // The ending steers the download: fetch_model_files treats a name ending in ".index.json" as a
    // list of shards to fetch one by one, and any other as a single weights file.
    const char* weights_file;
    const char* gguf_repo;  // nullptr: none
    // Must be set whenever gguf_repo is, because info_on then makes a string_view from it, which
    // is undefined for a null pointer.
    const char* gguf_file;
    std::uint64_t size_mb;
    std::uint64_t params_millions;
    ModelTask task;
    ModelArchitecture arch;
    const char* description;
};

using Task = ModelTask;
using Arch = ModelArchitecture;

constexpr const char* kSingle = "model.safetensors";
constexpr const char* kIndex = "model.safetensors.index.json";

// The rows must stand in the order of ModelType::Value, since entry() indexes by value and
// from_cli_name turns a row number back into a value. Too many rows fail to compile, but a missing
// one does not: the array would end in a row of null pointers, which from_cli_name would then
// compare with. A new model therefore needs its enum value, the count and its row at the same
// position.
const std::array<Entry, ModelType::kCount> kEntries = {{
    {"minilm-l6-v2", "MiniLML6V2", "sentence-transformers/all-MiniLM-L6-v2", kSingle, nullptr,
     nullptr, 90, 22, Task::Embedding, Arch::Bert,
     "Fastest sentence embedding model. Ideal for basic RAG."},
    {"nomic-embed-text", "NomicEmbedText", "nomic-ai/nomic-embed-text-v1.5", kSingle, nullptr,
     nullptr, 550, 137, Task::Embedding, Arch::NomicBert,
     "Modern standard for RAG. 8192 context length, matryoshka embeddings."},
    {"bge-m3", "BgeM3", "pembrigast/bge-m3-safetensors", kSingle, nullptr, nullptr, 2200, 567,
     Task::Embedding, Arch::Bert,
     "Massive multilingual embedding model. State of the art for diverse languages."},
    {"minilm-l6-v2-cross-encoder", "MiniLML6V2CrossEncoder", "cross-encoder/ms-marco-MiniLM-L-6-v2",
     kSingle, nullptr, nullptr, 90, 22, Task::ReRanking, Arch::Bert,
     "Cross-encoder for passage reranking. Use for search result reordering, NOT sentiment."},
    {"mpnet-base-v2", "MpnetBaseV2", "sentence-transformers/all-mpnet-base-v2", kSingle, nullptr,
     nullptr, 420, 110, Task::Embedding, Arch::Mpnet, "High-quality sentence embedding model."},
    {"distilbert-base", "DistilBertBaseCased", "distilbert-base-cased-distilled-squad", kSingle,
     nullptr, nullptr, 260, 66, Task::Embedding, Arch::Bert,
     "Lightweight DistilBERT for question answering."},
    {"distilbert-sentiment", "DistilBertSST2",
     "distilbert/distilbert-base-uncased-finetuned-sst-2-english", kSingle, nullptr, nullptr, 268,
     66, Task::SentimentAnalysis, Arch::Bert,
     "Fast binary sentiment (positive/negative). Best for simple yes/no sentiment."},
    {"roberta-sentiment", "TwitterRobertaSentiment",
     "pembrigast/twitter-roberta-base-sentiment-latest-safetensors", kSingle, nullptr, nullptr, 499,
     125, Task::SentimentAnalysis, Arch::Bert,
     "3-class sentiment (negative/neutral/positive). Optimized for social media text."},
    {"bert-sentiment-multilingual", "BertMultilingualSentiment",
     "pembrigast/bert-base-multilingual-uncased-sentiment-safetensors", kSingle, nullptr, nullptr,
     681, 168, Task::SentimentAnalysis, Arch::Bert,
     "5-star sentiment (1-5). Multilingual: EN, DE, FR, ES, IT, NL."},
    {"toxic-bert", "ToxicBertMultilingual", "pembrigast/toxic-bert-safetensors", kSingle, nullptr,
     nullptr, 438, 110, Task::Classification, Arch::Bert,
     "Toxic comment classifier. Detects: toxic, severe_toxic, obscene, threat, insult, "
     "identity_hate."},
    {"roberta-emotions", "RobertaGoEmotions", "Morvelin/roberta-base-go_emotions", kSingle, nullptr,
     nullptr, 499, 125, Task::Classification, Arch::Bert,
     "28 emotion labels (multi-label). Detects nuanced emotions like admiration, amusement, anger, "
     "etc."},
    {"distilroberta-emotion", "DistilRobertaEmotion",
     "pembrigast/emotion-english-distilroberta-base-safetensors", kSingle, nullptr, nullptr, 329,
     82, Task::Classification, Arch::Bert,
     "7 emotions: anger, disgust, fear, joy, neutral, sadness, surprise."},
    {"qwen2.5-0.5b-instruct", "Qwen2_5_0_5B_Instruct", "Qwen/Qwen2.5-0.5B-Instruct", kSingle,
     "Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf", 990, 490, Task::Chat,
     Arch::Qwen2, "Tiny logic engine. Perfect for structured output and sanity checks."},
    {"qwen2.5-1.5b", "Qwen2_5_1_5B_Instruct", "Qwen/Qwen2.5-1.5B-Instruct", kSingle,
     "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf", 3100, 1540, Task::Chat,
     Arch::Qwen2, "Balanced edge model. Good reasoning in a small package."},
    {"llama3.2-1b-instruct", "Llama3_2_1B_Instruct", "meta-llama/Llama-3.2-1B-Instruct", kSingle,
     "quintaves/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q4_K_M.gguf", 2500, 1230,
     Task::Chat, Arch::Llama, "Official Meta edge model. Very fast, good general chat."},
    {"llama3.2-3b-instruct", "Llama3_2_3B_Instruct", "meta-llama/Llama-3.2-3B-Instruct", kIndex,
     "quintaves/Llama-3.2-3B-Instruct-GGUF", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 6500, 3210,
     Task::Chat, Arch::Llama, "The 3B standard. Excellent balance of speed and coherence."},
    {"phi3.5-mini", "Phi3_5_Mini_Instruct", "microsoft/Phi-3.5-mini-instruct", kIndex,
     "quintaves/Phi-3.5-mini-instruct-GGUF", "Phi-3.5-mini-instruct-Q4_K_M.gguf", 7500, 3800,
     Task::Reasoning, Arch::Phi3,
     "Microsoft's 3.8B reasoning champion. Punches way above its weight."},
    {"mistral-7b", "Mistral7B_v0_3_Instruct", "mistralai/Mistral-7B-Instruct-v0.3", kIndex,
     "quintaves/Mistral-7B-Instruct-v0.3-GGUF", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", 14500, 7240,
     Task::Chat, Arch::Mistral, "Mistral v0.3. Extremely reliable 7B model for all tasks."},
    {"llama3.1-8b-instruct", "Llama3_1_8B_Instruct", "meta-llama/Llama-3.1-8B-Instruct", kIndex,
     "quintaves/Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 16000,
     8030, Task::Chat, Arch::Llama, "The open source standard. Robust, smart, and safe."},
    {"deepseek-r1-8b", "DeepSeek_R1_Distill_Llama_8B", "deepseek-ai/DeepSeek-R1-Distill-Llama-8B",
     kIndex, "unsloth/DeepSeek-R1-Distill-Llama-8B-GGUF",
     "DeepSeek-R1-Distill-Llama-8B-Q4_K_M.gguf", 16000, 8030, Task::Reasoning, Arch::Llama,
     "State-of-the-Art reasoning distilled from DeepSeek R1."},
    {"flan-t5-base", "FlanT5Base", "google/flan-t5-base", kSingle, nullptr, nullptr, 990, 250,
     Task::Seq2Seq, Arch::T5, "General purpose instruction follower (Text-to-Text)."},
    {"flan-t5-large", "FlanT5Large", "google/flan-t5-large", kSingle, nullptr, nullptr, 3000, 780,
     Task::Seq2Seq, Arch::T5,
     "Powerful instruction follower. Great for translation and summarization."},
    {"distilbart-cnn", "DistilBartCnn", "pembrigast/distilbart-cnn-12-6", kSingle, nullptr, nullptr,
     1000, 306, Task::Seq2Seq, Arch::Bart, "Distilled BART for fast summarization."},
    {"bart-large-cnn", "BartLargeCnn", "facebook/bart-large-cnn", kSingle, nullptr, nullptr, 1600,
     406, Task::Seq2Seq, Arch::Bart, "BART large fine-tuned for summarization."},
    {"whisper-small", "WhisperSmall", "openai/whisper-small", kSingle, nullptr, nullptr, 1500, 244,
     Task::SpeechToText, Arch::Whisper, "OpenAI Whisper small for speech-to-text transcription."},
    {"whisper-large-v3", "WhisperLargeV3", "openai/whisper-large-v3", kSingle, nullptr, nullptr,
     7700, 1550, Task::SpeechToText, Arch::Whisper,
     "OpenAI Whisper large v3 for high-accuracy speech-to-text transcription."},
    {"distilgpt2", "DistilGpt2", "distilgpt2", kSingle, nullptr, nullptr, 319, 82, Task::Generation,
     Arch::GPT, "Distilled GPT-2 for lightweight text generation."},
    {"gpt2", "Gpt2", "gpt2", kSingle, nullptr, nullptr, 548, 117, Task::Generation, Arch::GPT,
     "GPT-2 small: general-purpose text generator."},
}};

// A further accepted spelling of a model. Aliases only serve exact lookup; the suggestions of
// ModelType::resolve are drawn from the keys alone.
struct Alias {
    const char* alias;
    ModelType::Value type;
};

// Like the keys, aliases must be in lower case to match. The order of rows matters only for a
// repeated alias, where the first one wins, and an alias equal to some key is never reached
// because keys are searched first. The last two rows accept the part of a weights address that
// follows the hub base.
const Alias kAliases[] = {
    {"all-minilm-l6-v2", ModelType::MiniLML6V2},
    {"sentence-transformers/all-minilm-l6-v2", ModelType::MiniLML6V2},
    {"nomic-embed-text-v1.5", ModelType::NomicEmbedText},
    {"nomic-ai/nomic-embed-text-v1.5", ModelType::NomicEmbedText},
    {"baai/bge-m3", ModelType::BgeM3},
    {"ms-marco-minilm-l-6-v2", ModelType::MiniLML6V2CrossEncoder},
    {"cross-encoder/ms-marco-minilm-l-6-v2", ModelType::MiniLML6V2CrossEncoder},
    {"all-mpnet-base-v2", ModelType::MpnetBaseV2},
    {"sentence-transformers/all-mpnet-base-v2", ModelType::MpnetBaseV2},
    {"distilbert-base-uncased-finetuned-sst-2-english", ModelType::DistilBertSST2},
    {"twitter-roberta-base-sentiment-latest", ModelType::TwitterRobertaSentiment},
    {"bert-base-multilingual-uncased-sentiment", ModelType::BertMultilingualSentiment},
    {"bert-base-multilingual-uncased-sentiment-safetensors", ModelType::BertMultilingualSentiment},
    {"unitary/toxic-bert", ModelType::ToxicBertMultilingual},
    {"toxic-bert-safetensors", ModelType::ToxicBertMultilingual},
    {"roberta-base-go_emotions", ModelType::RobertaGoEmotions},
    {"morvelin/roberta-base-go_emotions", ModelType::RobertaGoEmotions},
    {"emotion-english-distilroberta-base", ModelType::DistilRobertaEmotion},
    {"distilbart-cnn-12-6", ModelType::DistilBartCnn},
    {"pembrigast/distilbart-cnn-12-6", ModelType::DistilBartCnn},
    {"facebook/bart-large-cnn", ModelType::BartLargeCnn},
    {"openai/whisper-small", ModelType::WhisperSmall},
    {"openai/whisper-large-v3", ModelType::WhisperLargeV3},
    {"distilgpt2/resolve/main/model.safetensors", ModelType::DistilGpt2},
    {"gpt2/resolve/main/model.safetensors", ModelType::Gpt2},
};

// Builds the list of all models from the numbers 0 to N - 1, so that it cannot drift from the enum
// the way a hand-written list could. This needs enum values that run from 0 without gaps.
template <std::size_t... I>
constexpr std::array<ModelType, sizeof...(I)> make_all(std::index_sequence<I...>) {
    // The pack expands to one element per index, in order: ModelType of value 0, then 1, and so
    // on, so element i has the value i.
    return {ModelType(static_cast<ModelType::Value>(I))...};
}

const std::array<ModelType, ModelType::kCount> kAll =
    make_all(std::make_index_sequence<ModelType::kCount>{});

// The index is not checked, so the value must be below kCount. The reference points into the
// constant table and may be kept.
const Entry& entry(ModelType t) { return kEntries[static_cast<std::size_t>(t.value())]; }

// Joins the parts as they are, without escaping. The base must come without a trailing "/", or the
// address gets a double one; hub_base_url already strips it. For the repository "gpt2" and the
// file "config.json", the text after the base is "/gpt2/resolve/main/config.json".
std::string hub_file_url(const std::string& base, const char* repo, std::string_view file) {
    std::string url = base;
    url += '/';
    url += repo;
    url += "/resolve/main/";
    url += file;
    return url;
}

}  // namespace

// The names are listed in the enum's order and picked by its number, so a new architecture needs
// its name at the same position here and in display_name. There is no bounds check: a value beyond
// the list would read past its end. The array is static, so the returned view outlives the call.
std::string_view architecture_debug_name(ModelArchitecture a) {
    static constexpr std::string_view names[] = {"Llama", "Qwen2", "Mistral",   "Phi3",
                                                 "Bert",  "Mpnet", "NomicBert", "T5",
                                                 "Bart",  "GPT",   "Whisper"};
    return names[static_cast<std::size_t>(a)];
}

std::string_view display_name(ModelArchitecture a) {
    static constexpr std::string_view names[] = {"Llama (Standard)",
                                                 "Qwen2 (Biased)",
                                                 "Mistral (SWA)",
                                                 "Phi-3 (LongRoPE)",
                                                 "BERT",
                                                 "Mpnet",
                                                 "Nomic-BERT",
                                                 "T5",
                                                 "BART",
                                                 "GPT",
                                                 "Whisper (ASR)"};
    return names[static_cast<std::size_t>(a)];
}

// Follows the same rule as the architecture names: the position in the list is the enum's number,
// so inserting a task in the middle of the enum without doing so here shifts every later name.
std::string_view task_name(ModelTask t) {
    static constexpr std::string_view names[] = {"Embedding",
                                                 "ReRanking",
                                                 "Classification",
                                                 "Chat",
                                                 "Reasoning",
                                                 "SentimentAnalysis",
                                                 "ZeroShotClassification",
                                                 "Seq2Seq",
                                                 "Generation",
                                                 "Summarization",
                                                 "Translation",
                                                 "SpeechToText",
                                                 "TextToText"};
    return names[static_cast<std::size_t>(t)];
}

// Points at the first of kCount elements and carries no length, so callers must stop at kCount
// themselves.
const ModelType* ModelType::all() { return kAll.data(); }

// Asks for the hub base on every call. A later set_hub_base_url therefore shows in the next
// result, while a ModelInfo obtained earlier keeps its old addresses.
ModelInfo ModelType::info() const { return info_on(hub_base_url()); }

// Builds a fresh ModelInfo for the given base without consulting the settings. ModelType::repo_id
// relies on this: it passes the default base, so that folder names stay the same whichever hub is
// in use.
ModelInfo ModelType::info_on(std::string_view hub_base) const {
    const Entry& e = entry(*this);
    const std::string base(hub_base);
    ModelInfo info;
    info.weights_url = hub_file_url(base, e.repo, e.weights_file);
    // For this one model the tokenizer is taken from the repository's "onnx" folder. Only the
    // address differs: fetch_model_files still stores it as tokenizer.json.
    info.tokenizer_url = hub_file_url(
        base, e.repo, value_ == DistilBertSST2 ? "onnx/tokenizer.json" : "tokenizer.json");
    // fetch_model_files derives the address of the optional sentence_bert_config.json by replacing
    // this "config.json" ending, so another ending would switch that file off.
    info.config_url = hub_file_url(base, e.repo, "config.json");
    // Without a GGUF repository gguf_url stays unset, and fetch_model_files falls back to the
    // safetensors weights even when GGUF is preferred.
    if (e.gguf_repo != nullptr) info.gguf_url = hub_file_url(base, e.gguf_repo, e.gguf_file);
    info.description = e.description;
    info.size_mb = e.size_mb;
    info.params_millions = e.params_millions;
    info.task = e.task;
    info.architecture = e.arch;
    return info;
}

std::string_view ModelType::cli_name() const { return entry(*this).key; }
std::string_view ModelType::debug_name() const { return entry(*this).variant; }
ModelArchitecture ModelType::architecture() const { return entry(*this).arch; }

// Decides by position, not by the task field: the answer is true for the rows from
// "qwen2.5-0.5b-instruct" to "bart-large-cnn", both included. A model added between these two
// becomes a generation model by its place alone, and moving either end changes the answer for
// others.
bool ModelType::is_generation_model() const {
    return value_ >= Qwen2_5_0_5B_Instruct && value_ <= BartLargeCnn;
}

// Lower-cases one code point at a time, without regard to its neighbours or to a locale, so the
// same name gives the same text on every machine. The result can be longer than the input in
// bytes, which makes the reserved size only a first estimate. Empty input gives an empty string.
std::string unicode_lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Skipping a single byte lets decoding resume at the next valid character and guarantees
        // that the loop ends. A lone 0xFF between "a" and "b" gives "a", U+FFFD, "b", so broken
        // input still yields valid UTF-8 and simply matches no key.
        if (n <= 0) {  // invalid byte: replacement character, skip one byte
            append_utf8(out, 0xFFFD);
            p += 1;
            left -= 1;
            continue;
        }
        if (cp == 0x0130) {
            // The one unconditional lower-case mapping to two characters:
            // capital I with dot above becomes "i" + combining dot above.
            out += 'i';
            append_utf8(out, 0x0307);
        } else {
            // utf8proc_tolower maps one code point to one code point and returns those without a
            // lower-case form unchanged, so digits, "-" and "/" in model names pass through.
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
        }
        // Pointer and remaining length must move by the same amount, since the length is what
        // keeps utf8proc_iterate inside the text, which need not end in NUL.
        p += n;
        left -= n;
    }
    return out;
}

// Matches whole names only, ignoring case; partial or misspelt names are left to
// ModelType::resolve. "BAAI/bge-m3" becomes "baai/bge-m3", equals no key, and is then found among
// the aliases as BgeM3.
std::optional<ModelType> ModelType::from_cli_name(std::string_view name) {
    const std::string lower = unicode_lowercase(name);
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
        // The row number is the enum value, which holds only while the table keeps the enum's
        // order.
        if (lower == kEntries[i].key) return ModelType(static_cast<Value>(i));
    }
    for (const Alias& a : kAliases) {
        if (lower == a.alias) return ModelType(a.type);
    }
    return std::nullopt;
}

}  // namespace vemrix
