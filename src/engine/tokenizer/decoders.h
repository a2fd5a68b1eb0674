// Decoders: turn token strings back into text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"

namespace vemrix::tokenizer {

class Decoder {
public:
    virtual ~Decoder() = default;
    // Transforms the token list (each step of a sequence feeds the next).
    virtual Status decode_chain(std::vector<std::string>& tokens) const = 0;
    // The joined result.
    Result<std::string> decode(std::vector<std::string> tokens) const;
};

using DecoderPtr = std::shared_ptr<const Decoder>;

Result<DecoderPtr> decoder_from_json(const Json& j, const std::string& path);

}  // namespace vemrix::tokenizer
