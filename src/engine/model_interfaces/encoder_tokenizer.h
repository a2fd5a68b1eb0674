// The encoder models' view of our tokenizer library: batches encoded with
// special tokens, with the truncation and padding the loader set.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/model_interfaces/encoder_model.h"
#include "engine/tokenizer/tokenizer.h"

namespace vemrix {

class LibraryEncoderTokenizer final : public EncoderTokenizer {
  public:
    explicit LibraryEncoderTokenizer(std::shared_ptr<const tokenizer::Tokenizer> tokenizer)
        : tokenizer_(std::move(tokenizer)) {}

    Result<std::vector<TokenEncoding>> encode_batch(
        const std::vector<std::string>& texts) const override;
    // Two-segment inputs (query first); type ids as the post-processor sets them.
    Result<std::vector<TokenEncoding>> encode_pair_batch(
        const std::vector<std::pair<std::string, std::string>>& pairs) const;

    const tokenizer::Tokenizer& library() const { return *tokenizer_; }

  private:
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
};

}  // namespace vemrix
