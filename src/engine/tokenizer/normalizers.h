// Normalizers: text transforms applied before pre-tokenization, each keeping
// the alignment to the original text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/normalized_string.h"

namespace vemrix::tokenizer {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(NormalizedString& s) const = 0;
};

using NormalizerPtr = std::shared_ptr<const Normalizer>;

// Unicode normalization forms with alignment tracking.
void normalize_nfd(NormalizedString& s);
void normalize_nfkd(NormalizedString& s);
void normalize_nfc(NormalizedString& s);
void normalize_nfkc(NormalizedString& s);

// Builds a normalizer from its tokenizer.json object; `path` names it in errors.
Result<NormalizerPtr> normalizer_from_json(const Json& j, const std::string& path);

}  // namespace vemrix::tokenizer
