// Tokenizer failures as the model interfaces report them.
#pragma once

#include "engine/base/result.h"

namespace vemrix {

// "Tokenization failed: {}" with the tokenizer error's text.
Error wrap_tokenization_error(const Error& tokenizer_error);
// "Decoding failed: {}" with the tokenizer error's text.
Error wrap_decoding_error(const Error& tokenizer_error);

}  // namespace vemrix
