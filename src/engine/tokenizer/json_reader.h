// Parsing tokenizer.json in one pass without a tree of the whole file: the
// large parts of the "model" object (its vocabulary and merges) go straight
// into compact tables, keys that the tokenizer does not read are skipped,
// and the rest (normalizer, pre-tokenizer, post-processor, decoder, added
// tokens, truncation, padding and the model's settings) becomes a small
// tree.
#pragma once

#include <istream>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/models.h"

namespace vemrix::tokenizer {

struct ParsedTokenizerJson {
    Json tree;                 // the root object without the streamed parts
    StreamedModelParts model;  // vocabulary and merges of "model"
};

// `tree_budget` bounds the memory the tree may take (estimated as it is
// built); a file past it is refused.
Result<ParsedTokenizerJson> parse_tokenizer_json(std::string_view text, size_t tree_budget);
// The same, reading the text from a stream (a file need not be held whole).
Result<ParsedTokenizerJson> parse_tokenizer_json(std::istream& in, size_t tree_budget);

}  // namespace vemrix::tokenizer
