// Post-processors: add special tokens around the encoded sequence(s) and
// set type ids.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/encoding.h"
#include "engine/tokenizer/json_fields.h"

namespace vemrix::tokenizer {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // Special tokens added to one sequence or a pair.
    virtual size_t added_tokens(bool is_pair) const = 0;
    // Works on the list of one or two encodings in place.
    virtual Status process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const = 0;
};

using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

Result<PostProcessorPtr> post_processor_from_json(const Json& j, const std::string& path);

// The whole step: sequence ids, the processor (or plain concatenation when
// there is none), then one merged encoding.
Result<Encoding> post_process(const PostProcessor* processor, Encoding a, std::optional<Encoding> b,
                              bool add_special_tokens);

// Moves offsets past leading and trailing spaces of byte-level tokens.
void trim_byte_level_offsets(Encoding& e, bool add_prefix_space);

}  // namespace vemrix::tokenizer
