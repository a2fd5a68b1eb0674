// A quick first pass over tokenizer.json for its two large arrays: the
// vocabulary and the merges of the root's "model" object make up nearly all
// of a large file, and reading them with a general JSON parser (a value per
// string, an event per value) took most of a load. This pass finds them,
// reads them straight into their tables and leaves the rest of the text,
// read as if those two values were empty, to the general reader.
//
// It only takes the well-formed common case: any form it does not expect
// (an escape it cannot decode, invalid UTF-8, an id that is not a plain
// non-negative integer, a repeated key, an entry of another shape, a text
// that is not an object) makes it give up, and the general reader then reads
// the whole text and reports whatever is wrong with the messages it always
// gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizer/models.h"

namespace vemrix::tokenizer {

struct ScannedModelTables {
    // Where the vocabulary and merges values lie in the text, in text order,
    // and the empty container ("{}" or "[]", the shape they had) that the
    // general reader reads in their place.
    struct Cut {
        size_t begin, end;
        std::string_view empty;
    };
    std::vector<Cut> cuts;
    bool has_vocab = false;   // "model"."vocab" was an object or an array
    bool has_merges = false;  // "model"."merges" was an array
    // The tables read: `vocab` for an object vocabulary, `pieces` and
    // `scores` for an array of [piece, score], `merges` for the merges.
    StreamedModelParts parts;
};

// Nothing when neither array was found or the text has a form this pass
// does not take.
std::optional<ScannedModelTables> scan_model_tables(std::string_view text);

}  // namespace vemrix::tokenizer
