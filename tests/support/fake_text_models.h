// Stand-in models for indexing and search tests: a bag-of-words hashing
// embedder (deterministic, unit length) and a word-overlap reranker, both
// counting their calls and able to misbehave on demand.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/embedder/text_embedding.h"
#include "api/reranker/text_reranker.h"

namespace vemrix::testing {

// Splits text into runs of letters and digits, keeping their case: "GPU-based, v2" gives "GPU",
// "based" and "v2". The results are views into `text`, whose storage must outlive them.
inline std::vector<std::string_view> fake_model_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Hashes each word to a slot and counts hits, so texts that share words get similar vectors.
class FakeEmbedding : public TextEmbedding {
  public:
    explicit FakeEmbedding(uint64_t dim = 16, std::string name = "fake-embedder")
        : dim_(dim), name_(std::move(name)) {}
    uint64_t dimension() const override { return dim_; }
    std::string model_name() const override { return name_; }
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const override {
        // Counted before the failure check, so failed calls show up in the totals as well.
        ++calls;
        batch_sizes.push_back(texts.size());
        if (fail) return EmbedderError::EmbeddingFailed(Error("fake embedding failure"));
        std::vector<std::vector<float>> out;
        for (std::string_view t : texts) out.push_back(embed(t));
        // Returns a successful result with one vector fewer than there were texts, to exercise
        // callers that check the count.
        if (drop_one && !out.empty()) out.pop_back();
        return out;
    }
    std::vector<float> embed(std::string_view text) const {
        std::vector<float> v(dim_, 0.0f);
        // A small constant in slot 0 keeps the norm above zero: text without words becomes the
        // unit vector along slot 0 instead of dividing by zero.
        v[0] = 0.01f;
        for (std::string_view w : fake_model_words(text)) {
            // Xor then multiply per character, wrapping at 64 bits. Lowercasing first puts "Cat"
            // and "cat" in the same slot.
            uint64_t h = 1469598103934665603ull;
            for (char c : w) h = (h ^ static_cast<unsigned char>(std::tolower(c))) * 1099511628211ull;
            // Words use slots 1 to dim_ - 1, leaving slot 0 to the constant, so dim_ must be at
            // least 2 for the modulus to be valid.
            v[1 + h % (dim_ - 1)] += 1.0f;
        }
        float n = 0;
        for (float x : v) n += x * x;
        n = std::sqrt(n);
        for (float& x : v) x /= n;
        return v;
    }

    mutable std::atomic<int> calls{0};
    mutable std::vector<size_t> batch_sizes;
    bool fail = false;
    bool drop_one = false;

  private:
    uint64_t dim_;
    std::string name_;
};

// Scores documents in input order, one score each, unless `fail` is set, which wins over `custom`.
class FakeReranker : public TextReranker {
  public:
    std::string model_name() const override { return "minilm-l6-v2-cross-encoder"; }
    RerankerResult<std::vector<float>> score(
        std::string_view query, std::span<const std::string_view> documents) const override {
        ++calls;
        last_count = documents.size();
        if (fail) return RerankerError::RerankingFailed(Error("fake rerank failure"));
        std::vector<float> out;
        const auto q = fake_model_words(query);
        for (std::string_view d : documents) {
            if (custom) {
                out.push_back(custom(d));
                continue;
            }
            // Counts equal pairs, so repeats multiply: query "red red" against "red fox red"
            // scores 4. Case matters here, unlike in the embedder.
            float s = 0;
            for (std::string_view w : fake_model_words(d))
                for (std::string_view x : q) s += (w == x) ? 1.0f : 0.0f;
            out.push_back(s);
        }
        return out;
    }

    mutable int calls = 0;
    mutable size_t last_count = 0;
    bool fail = false;
    // When set, replaces the overlap score and sees only the document, not the query.
    std::function<float(std::string_view)> custom;
};

}  // namespace vemrix::testing
