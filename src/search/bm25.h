// BM25 keyword index over the documents of one segment, addressed by local
// document id, with its stored form (bm25.bin).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/result.h"

namespace vemrix {

// Lower-cases the text (full Unicode mapping), splits it at every character that
// is neither alphabetic nor numeric and keeps the pieces of at least two bytes.
std::vector<std::string> bm25_tokenize(std::string_view text);

struct Bm25Params {
    float k1 = 1.2f;
    float b = 0.75f;
    float param3 = 0.25f;  // stored only
};

class Bm25Index {
public:
    using Posting = std::pair<uint64_t, uint64_t>;  // (document id, term frequency)

    Bm25Index() = default;

    void add_document(uint64_t id, std::string_view text);

    // Best first, at most k; ties in ascending document id; only scores > 0.
    std::vector<std::pair<uint64_t, float>> search(std::string_view query, size_t k) const;

    // The stored form. Map entries are written in ascending key order.
    std::string serialize() const;
    // Refuses data that ends early, holds invalid UTF-8 terms, trailing bytes,
    // or fewer document lengths than documents.
    static Result<Bm25Index> deserialize(std::string_view bytes);

    uint64_t doc_count() const { return doc_count_; }
    float avg_doc_len() const { return avg_doc_len_; }
    uint64_t total_length() const { return total_length_; }
    const std::vector<uint64_t>& doc_lengths() const { return doc_lengths_; }
    const std::unordered_map<std::string, uint64_t>& doc_freqs() const { return doc_freqs_; }
    const std::unordered_map<std::string, std::vector<Posting>>& postings() const { return postings_; }
    const Bm25Params& params() const { return params_; }

private:
    std::unordered_map<std::string, uint64_t> doc_freqs_;
    std::vector<uint64_t> doc_lengths_;
    float avg_doc_len_ = 0.0f;
    uint64_t doc_count_ = 0;
    std::unordered_map<std::string, std::vector<Posting>> postings_;
    Bm25Params params_;
    std::unordered_map<std::string, std::unordered_set<uint64_t>> term_docs_;
    uint64_t total_length_ = 0;
};

}  // namespace vemrix
