// BM25 keyword index over the documents of one segment, addressed by local
// document id, with its stored form (bm25.bin).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // The same for a query already split into terms (bm25_tokenize).
    std::vector<std::pair<uint64_t, float>> search_terms(const std::vector<std::string>& terms,
                                                         size_t k) const;
    // Bytes of memory the index holds (an estimate of its heap use).
    uint64_t memory_bytes() const;

    // The stored form: document frequencies, lengths, average length, document
    // count, postings, parameters, term sets, total length. Map entries are
    // written in ascending key order.
    std::string serialize() const;
    // Refuses data that ends early, holds invalid UTF-8 terms, trailing bytes,
    // or fewer document lengths than documents.
    static Result<Bm25Index> deserialize(std::string_view bytes);

    uint64_t doc_count() const { return doc_count_; }
    float avg_doc_len() const { return avg_doc_len_; }
    uint64_t total_length() const { return total_length_; }
    const std::vector<uint64_t>& doc_lengths() const { return doc_lengths_; }
    const Bm25Params& params() const { return params_; }
    // The number of documents holding `term`, when the index has an entry for it.
    std::optional<uint64_t> doc_freq(std::string_view term) const;
    // The term's postings in order of addition, or null.
    const std::vector<Posting>* postings_of(std::string_view term) const;

  private:
    // Document frequency and postings of one term share a table entry; the
    // flags keep apart "no entry" and "empty entry" in either stored map.
    struct TermEntry {
        uint64_t doc_freq = 0;
        std::vector<Posting> postings;
        bool has_doc_freq = false;
        bool has_postings = false;
        uint64_t last_add = 0;  // the add_document call that last touched the entry
        // Each posting's share of a document's score, made once when a stored
        // index is loaded (empty while documents are added).
        std::vector<float> contributions;
    };
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using TermTable = std::unordered_map<std::string, TermEntry, StringHash, std::equal_to<>>;

    TermEntry& entry(std::string_view term);

    TermTable terms_;
    std::vector<uint64_t> doc_lengths_;
    // Each document's length term k1 * (1 - b + b * length / average), made
    // once when a stored index is loaded (empty while documents are added).
    std::vector<float> length_norms_;
    float avg_doc_len_ = 0.0f;
    uint64_t doc_count_ = 0;
    Bm25Params params_;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> term_docs_;  // stored only
    uint64_t total_length_ = 0;
    uint64_t add_generation_ = 0;
};

}  // namespace vemrix
