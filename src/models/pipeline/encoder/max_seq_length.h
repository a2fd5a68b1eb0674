// The longest token sequence an encoder model is given: a request in the
// load settings, the directory's sentence_bert_config.json, or the model's
// own maximum, bounded by what its position table can serve.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "engine/base/result.h"

namespace vemrix {

// The positive "max_seq_length" of `sentence_bert_config.json` in the model
// directory. A missing, unreadable or malformed file, a null and a 0 give none.
std::optional<size_t> load_encoder_pipeline_config(const std::filesystem::path& model_dir);

// A present non-zero request wins; above a non-zero capacity it is the error
// "max_sequence_length {} exceeds what this model can represent ({}). ...".
// Otherwise the file value (debug log when it differs from config_length),
// else config_length; a value above a non-zero capacity is clamped to it
// with a warning log. Logs go to the encoder loader's target.
Result<size_t> resolve_max_seq_length(std::optional<size_t> requested,
                                      std::optional<size_t> from_sentence_config,
                                      size_t config_length, size_t capacity);

// What an encoder's position table can serve: max_position_embeddings less
// the position offset (514 with offset 2 gives 512), 0 (no bound) when the
// configuration declares no positions. A table that the offset uses up is an
// error.
Result<size_t> encoder_position_capacity(size_t max_position_embeddings, size_t position_offset);

}  // namespace vemrix
