#include "search/bm25.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "search/binary_codec.h"
#include "search/types.h"
#include "search/unicode_text.h"

namespace vemrix {
namespace {

bool is_alphabetic(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_MC:
            return true;
        case UTF8PROC_CATEGORY_MN:
            // Vowel signs and similar marks of many scripts are alphabetic; the
            // generic combining diacritic blocks are not.
            return !((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
                     (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
                     (c >= 0xFE20 && c <= 0xFE2F));
        default:
            return false;
    }
}

bool is_numeric(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_cased_letter(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// Full default lower-case mapping: the simple mapping plus the one-to-many and
// context-dependent cases (dotted capital I, final sigma).
std::u32string to_lower_full(const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c == 0x0130) {
            out.push_back(U'i');
            out.push_back(0x0307);
        } else if (c == 0x03A3) {
            const bool after_letter = i > 0 && is_cased_letter(in[i - 1]);
            const bool before_letter = i + 1 < in.size() && is_cased_letter(in[i + 1]);
            out.push_back(after_letter && !before_letter ? char32_t{0x03C2} : char32_t{0x03C3});
        } else {
            out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
    const std::u32string lower = to_lower_full(utf8_to_u32(text));
    std::vector<std::string> terms;
    std::string cur;
    auto push = [&] {
        if (cur.size() >= 2) terms.push_back(cur);
        cur.clear();
    };
    for (char32_t c : lower) {
        if (is_alphabetic(c) || is_numeric(c)) {
            append_utf8(cur, c);
        } else {
            push();
        }
    }
    push();
    return terms;
}

void Bm25Index::add_document(uint64_t id, std::string_view text) {
    const std::vector<std::string> terms = bm25_tokenize(text);
    const uint64_t len = terms.size();
    if (doc_lengths_.size() <= id) doc_lengths_.resize(static_cast<size_t>(id) + 1, 0);
    doc_lengths_[static_cast<size_t>(id)] = len;
    std::unordered_map<std::string_view, uint64_t> tf;
    std::vector<std::string_view> order;
    for (const auto& t : terms) {
        auto [it, inserted] = tf.try_emplace(t, 0);
        if (inserted) order.push_back(t);
        ++it->second;
    }
    for (std::string_view t : order) {
        std::string key(t);
        postings_[key].emplace_back(id, tf[t]);
        ++doc_freqs_[key];
    }
    doc_count_ = std::max(doc_count_, id + 1);
    total_length_ += len;
    avg_doc_len_ = static_cast<float>(total_length_) / static_cast<float>(doc_count_);
}

std::vector<std::pair<uint64_t, float>> Bm25Index::search(std::string_view query, size_t k) const {
    std::vector<std::pair<uint64_t, float>> out;
    if (doc_count_ == 0 || k == 0) return out;
    const std::vector<std::string> q = bm25_tokenize(query);
    if (q.empty()) return out;
    const size_t n = static_cast<size_t>(doc_count_);
    const float nf = static_cast<float>(doc_count_);
    const float k1 = params_.k1, b = params_.b;

    // Each document's score is the sum over the query terms, in query order, of
    // the contribution of the term's first posting for that document. Walking
    // the postings term by term adds the same values in the same order as a
    // walk document by document, in time proportional to the postings touched.
    std::vector<float> score(n, 0.0f);
    std::vector<uint32_t> seen_term(n, 0);  // 1 + index of the last query term that visited the doc
    std::vector<uint64_t> touched;
    for (size_t qi = 0; qi < q.size(); ++qi) {
        auto pit = postings_.find(q[qi]);
        if (pit == postings_.end()) continue;
        auto dit = doc_freqs_.find(q[qi]);
        if (dit == doc_freqs_.end() || dit->second == 0) continue;
        const float df = static_cast<float>(dit->second);
        const float idf = std::log((nf - df + 0.5f) / (df + 0.5f) + 1.0f);
        const uint32_t mark = static_cast<uint32_t>(qi + 1);
        for (const auto& [doc, tf_count] : pit->second) {
            if (doc >= doc_count_) continue;
            const size_t d = static_cast<size_t>(doc);
            if (seen_term[d] == mark) continue;  // only the first entry for a document counts
            if (seen_term[d] == 0) touched.push_back(doc);
            seen_term[d] = mark;
            if (tf_count == 0) continue;
            const float tf = static_cast<float>(tf_count);
            const float dl = static_cast<float>(doc_lengths_[d]);
            const float norm = k1 * ((1.0f - b) + b * dl / avg_doc_len_);
            score[d] += idf * tf * (k1 + 1.0f) / (tf + norm);
        }
    }
    std::sort(touched.begin(), touched.end());
    for (uint64_t d : touched) {
        const float s = score[static_cast<size_t>(d)];
        if (s > 0.0f) out.emplace_back(d, s);
    }
    auto before = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& c) {
        if (score_ranks_before(a.second, c.second)) return true;
        if (score_ranks_before(c.second, a.second)) return false;
        return a.first < c.first;
    };
    if (out.size() > k) {
        std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), before);
        out.resize(k);
    } else {
        std::sort(out.begin(), out.end(), before);
    }
    return out;
}

namespace {

template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
    std::vector<const typename Map::value_type*> v;
    v.reserve(m.size());
    for (const auto& e : m) v.push_back(&e);
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return v;
}

}  // namespace

std::string Bm25Index::serialize() const {
    ByteWriter w;
    w.put_u64(doc_freqs_.size());
    for (auto* e : sorted_entries(doc_freqs_)) {
        w.put_str(e->first);
        w.put_u64(e->second);
    }
    w.put_u64(doc_lengths_.size());
    for (uint64_t l : doc_lengths_) w.put_u64(l);
    w.put_f32(avg_doc_len_);
    w.put_u64(doc_count_);
    w.put_u64(postings_.size());
    for (auto* e : sorted_entries(postings_)) {
        w.put_str(e->first);
        w.put_u64(e->second.size());
        for (const auto& [d, tf] : e->second) {
            w.put_u64(d);
            w.put_u64(tf);
        }
    }
    w.put_f32(params_.k1);
    w.put_f32(params_.b);
    w.put_f32(params_.param3);
    w.put_u64(term_docs_.size());
    for (auto* e : sorted_entries(term_docs_)) {
        w.put_str(e->first);
        std::vector<uint64_t> ids(e->second.begin(), e->second.end());
        std::sort(ids.begin(), ids.end());
        w.put_u64(ids.size());
        for (uint64_t d : ids) w.put_u64(d);
    }
    w.put_u64(total_length_);
    return w.take();
}

Result<Bm25Index> Bm25Index::deserialize(std::string_view bytes) {
    ByteReader r(bytes);
    Bm25Index ix;
    // Each map entry takes at least a length prefix (8) and a u64 value (8).
    VEMRIX_TRY(uint64_t n_df, r.count(16));
    ix.doc_freqs_.reserve(static_cast<size_t>(n_df));
    for (uint64_t i = 0; i < n_df; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t df, r.u64());
        ix.doc_freqs_[std::move(term)] = df;
    }
    VEMRIX_TRY(uint64_t n_len, r.count(8));
    ix.doc_lengths_.resize(static_cast<size_t>(n_len));
    for (auto& l : ix.doc_lengths_) {
        VEMRIX_TRY(uint64_t v, r.u64());
        l = v;
    }
    VEMRIX_TRY(float avg, r.f32());
    ix.avg_doc_len_ = avg;
    VEMRIX_TRY(uint64_t dc, r.u64());
    ix.doc_count_ = dc;
    VEMRIX_TRY(uint64_t n_post, r.count(16));
    ix.postings_.reserve(static_cast<size_t>(n_post));
    for (uint64_t i = 0; i < n_post; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t p, r.count(16));
        std::vector<Posting> list(static_cast<size_t>(p));
        for (auto& [d, tf] : list) {
            VEMRIX_TRY(uint64_t dv, r.u64());
            VEMRIX_TRY(uint64_t tv, r.u64());
            d = dv;
            tf = tv;
        }
        ix.postings_[std::move(term)] = std::move(list);
    }
    VEMRIX_TRY(float k1, r.f32());
    VEMRIX_TRY(float b, r.f32());
    VEMRIX_TRY(float p3, r.f32());
    ix.params_ = Bm25Params{k1, b, p3};
    VEMRIX_TRY(uint64_t n_td, r.count(16));
    for (uint64_t i = 0; i < n_td; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t s, r.count(8));
        auto& set = ix.term_docs_[std::move(term)];
        for (uint64_t j = 0; j < s; ++j) {
            VEMRIX_TRY(uint64_t d, r.u64());
            set.insert(d);
        }
    }
    VEMRIX_TRY(uint64_t total, r.u64());
    ix.total_length_ = total;
    if (r.remaining() != 0) return make_error("{} trailing bytes after the keyword index", r.remaining());
    if (ix.doc_lengths_.size() < ix.doc_count_)
        return make_error("keyword index holds {} document lengths for {} documents", ix.doc_lengths_.size(),
                          ix.doc_count_);
    return ix;
}

}  // namespace vemrix
