// The model family of a model directory, read from its config.json: the
// string "model_type", else the first entry of "architectures" when it is a
// string. The embedder and the classifier map the family to the catalogue
// type the directory is then treated as; their wording and accepted
// families differ.
#pragma once

#include <filesystem>

#include "api/errors/classifier_error.h"
#include "api/errors/embedder_error.h"
#include "engine/hub/registry.h"

namespace vemrix {

// Lower-cased family containing "nomic": nomic-embed-text; else "mpnet":
// mpnet-base-v2; else "bert": minilm-l6-v2. Anything else is refused with
// the directory as the model name.
EmbedderResult<ModelType> detect_embedder_model_type(const std::filesystem::path& dir);

// A family whose lower-cased name contains "bert" gives the cross-encoder
// type; anything else is refused, quoting the family as written.
ClassifierResult<ModelType> detect_classifier_model_type(const std::filesystem::path& dir);

// A path as UTF-8 text, invalid sequences shown as U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace vemrix
