/*
 * Decides from a catalogue type's architecture, and for two tasks also its catalogue task, whether
 * the model may be used. The embedder, classifier and reranker checks name what they accept, so an
 * architecture outside is_encoder is refused. The chat and generator checks name what they refuse,
 * so an architecture that neither helper nor the Whisper test knows passes. A new architecture
 * value therefore needs a decision here, as it would be usable for chat and generation by default.
 * Each refusal pairs the catalogue key with a reason text in the task's own error type.
 */
#include "api/model_checks/model_suitability.h"

#include <fmt/format.h>

#include <string>

namespace vemrix {

namespace {

// All five checks below call this, with opposite effect: adding an architecture here opens
// embedding, classification and reranking to it and closes chat and generation.
bool is_encoder(ModelArchitecture a) {
    return a == ModelArchitecture::Bert || a == ModelArchitecture::NomicBert ||
           a == ModelArchitecture::Mpnet;
}

// Used by the chat and generator checks, to give these models a reason that points to other tasks.
// The other three checks refuse T5 and Bart simply because is_encoder is false for them.
bool is_seq2seq(ModelArchitecture a) {
    return a == ModelArchitecture::T5 || a == ModelArchitecture::Bart;
}

// Gives the error its own copy of the key, so the error does not depend on the lifetime of what
// cli_name() returns.
std::string model_key_of(ModelType model) { return std::string(model.cli_name()); }

}  // namespace

// Looks at the architecture alone, so an encoder catalogued for another task, such as a
// cross-encoder, passes here too.
EmbedderResult<void> validate_embedder_model(ModelType model) {
    const ModelArchitecture arch = model.architecture();
    if (is_encoder(arch)) return {};
    return EmbedderError::IncompatibleModel(
        model_key_of(model),
        fmt::format("Architecture '{}' is not an encoder. Embedding requires BERT-style models.",
                    display_name(arch)));
}

ClassifierResult<void> validate_classifier_model(ModelType model) {
    const ModelArchitecture arch = model.architecture();
    // The architecture is tested before the task, so a T5 model is refused for its architecture
    // whatever its catalogue task says.
    if (!is_encoder(arch)) {
        return ClassifierError::IncompatibleModel(
            model_key_of(model), fmt::format("Architecture '{}' is not an encoder. Classification "
                                             "requires BERT-style models.",
                                             display_name(arch)));
    }
    const ModelTask task = model.info().task;
    // Embedding is the one task refused; an encoder with another task value passes. A Bert model
    // catalogued for Embedding gets as far as this test and fails it.
    if (task == ModelTask::Embedding) {
        return ClassifierError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Model is designed for {}, not classification.", task_name(task)));
    }
    return {};
}

RerankerResult<void> validate_reranker_model(ModelType model) {
    const ModelArchitecture arch = model.architecture();
    if (!is_encoder(arch)) {
        return RerankerError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Architecture '{}' is not suitable for cross-encoding. Reranking "
                        "requires BERT-style encoder models.",
                        display_name(arch)));
    }
    const ModelTask task = model.info().task;
    // Architecture alone can't separate the two uses of an encoder: an embedding model and a
    // cross-encoder may both be Bert, and the catalogue task tells them apart.
    if (task == ModelTask::Embedding) {
        return RerankerError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Model is designed for {}, not reranking. Cross-encoders "
                        "need a classification head.",
                        task_name(task)));
    }
    return {};
}

ChatResult<std::vector<ModelWarning>> validate_chat_model(ModelType model) {
    const ModelArchitecture arch = model.architecture();
    // The three refusals test for disjoint architectures, so their order does not affect the
    // outcome; they are separate to give each group its own advice.
    if (is_encoder(arch)) {
        return ChatError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Model architecture '{}' is an encoder and cannot generate "
                        "text. Use an Encoder for embeddings instead.",
                        display_name(arch)));
    }
    if (is_seq2seq(arch)) {
        return ChatError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Model architecture '{}' is a seq2seq model designed for "
                        "translation/summarization. Use Translator or Summarizer instead.",
                        display_name(arch)));
    }
    if (arch == ModelArchitecture::Whisper) {
        return ChatError::IncompatibleModel(
            model_key_of(model),
            fmt::format("Model architecture '{}' is designed for speech-to-text transcription. "
                        "Use a SpeechToText model instead.",
                        display_name(arch)));
    }
    std::vector<ModelWarning> warnings;
    // A GPT model is accepted: the warning travels in the success value, and callers must read the
    // list to notice it. Other accepted architectures return an empty list.
    if (arch == ModelArchitecture::GPT) {
        warnings.push_back(
            {WarningLevel::Info,
             fmt::format("Model '{}' is a base model, not instruction-tuned.", model.cli_name())});
    }
    return warnings;
}

GeneratorResult<void> validate_generator_model(ModelType model) {
    const ModelArchitecture arch = model.architecture();
    if (is_encoder(arch)) {
        return GeneratorError::InvalidModel(
            model_key_of(model),
            fmt::format("Architecture '{}' is an encoder and cannot generate text. Use Embedder "
                        "instead.",
                        display_name(arch)));
    }
    if (is_seq2seq(arch)) {
        return GeneratorError::InvalidModel(
            model_key_of(model), fmt::format("Architecture '{}' is a seq2seq model. Use "
                                             "Seq2SeqGenerator, Translator, or Summarizer instead.",
                                             display_name(arch)));
    }
    // Unlike the refusals above, this reason is fixed text and does not go through display_name.
    if (arch == ModelArchitecture::Whisper) {
        return GeneratorError::InvalidModel(
            model_key_of(model),
            "Whisper is designed for speech-to-text. Use Transcriber instead.");
    }
    // GPT is accepted here without remark, since the result has no value that could carry a
    // warning.
    return {};
}

}  // namespace vemrix
