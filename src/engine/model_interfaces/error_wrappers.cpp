/*
 * Puts a fixed prefix naming the failed step before the tokenizer error's own text.
 */
#include "engine/model_interfaces/error_wrappers.h"

namespace vemrix {

Error wrap_tokenization_error(const Error& tokenizer_error) {
    return Error("Tokenization failed: " + tokenizer_error.to_string());
}

Error wrap_decoding_error(const Error& tokenizer_error) {
    return Error("Decoding failed: " + tokenizer_error.to_string());
}

}  // namespace vemrix
