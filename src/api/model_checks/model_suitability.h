// Whether a catalogue model suits a task. Pure decisions over the type: no
// file is read and nothing is downloaded, so the task builders run them
// right after resolving a key and before the model cache is consulted. A
// refusal carries the catalogue key and the reason in the task's own error.
#pragma once

#include <vector>

#include "api/errors/chat_error.h"
#include "api/errors/generator_error.h"
#include "api/errors/classifier_error.h"
#include "api/errors/model_warning.h"
#include "api/errors/embedder_error.h"
#include "api/errors/reranker_error.h"
#include "engine/hub/registry.h"

namespace vemrix {

// Encoder architectures (BERT, Nomic-BERT, Mpnet) pass.
EmbedderResult<void> validate_embedder_model(ModelType model);
// Encoders whose catalogue task is not Embedding pass.
ClassifierResult<void> validate_classifier_model(ModelType model);
// The same partition as the classifier's, with the reranker's reasons.
RerankerResult<void> validate_reranker_model(ModelType model);
// Decoder chat families pass; GPT-2 passes with one Info warning (a base
// model); encoders, seq2seq and speech models are refused.
ChatResult<std::vector<ModelWarning>> validate_chat_model(ModelType model);
// The chat partition without the warning.
GeneratorResult<void> validate_generator_model(ModelType model);

}  // namespace vemrix
