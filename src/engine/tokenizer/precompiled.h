// SentencePiece's precompiled normalization map: a double-array trie over
// UTF-8 keys and a blob of NUL-terminated replacement strings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/normalized_string.h"

namespace vemrix::tokenizer {

class PrecompiledCharsMap {
public:
    static Result<std::shared_ptr<const PrecompiledCharsMap>> from_bytes(std::string_view bytes);
    static Result<std::shared_ptr<const PrecompiledCharsMap>> from_base64(std::string_view b64);

    // Replacement of the shortest key that prefixes `chunk`; false when none.
    bool transform(std::string_view chunk, std::string_view& out) const;
    void normalize(NormalizedString& s) const;

private:
    std::vector<uint32_t> trie_;
    std::string normalized_;
    // transform() of each single ASCII character: offset + 1 of its
    // replacement in normalized_ (with its length), 0 when it has none.
    struct AsciiEntry {
        uint32_t at = 0;
        uint32_t len = 0;
    };
    std::array<AsciiEntry, 128> ascii_{};
};

Result<std::string> base64_decode(std::string_view s);

}  // namespace vemrix::tokenizer
