/*
 * Passes texts or text pairs to the tokenizer library and converts its encodings to TokenEncoding,
 * the form the encoder model reads; a library error is returned before any conversion.
 */
#include "engine/model_interfaces/encoder_tokenizer.h"

namespace vemrix {

namespace {

// Takes the encodings by value so that their vectors can be moved out instead of copied; callers
// hand theirs over with std::move.
std::vector<TokenEncoding> to_token_encodings(std::vector<tokenizer::Encoding> encodings) {
    std::vector<TokenEncoding> out;
    out.reserve(encodings.size());
    for (tokenizer::Encoding& e : encodings)
        out.push_back(
            TokenEncoding{std::move(e.ids), std::move(e.attention_mask), std::move(e.type_ids)});
    return out;
}

}  // namespace

Result<std::vector<TokenEncoding>> LibraryEncoderTokenizer::encode_batch(
    const std::vector<std::string>& texts) const {
    VEMRIX_TRY(std::vector<tokenizer::Encoding> encodings, tokenizer_->encode_batch(texts, true));
    return to_token_encodings(std::move(encodings));
}

Result<std::vector<TokenEncoding>> LibraryEncoderTokenizer::encode_pair_batch(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
    VEMRIX_TRY(std::vector<tokenizer::Encoding> encodings,
               tokenizer_->encode_pair_batch(pairs, true));
    return to_token_encodings(std::move(encodings));
}

}  // namespace vemrix
