#include "search/bm25.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "search/binary_codec.h"
#include "search/types.h"
#include "search/unicode_text.h"

namespace vemrix {
namespace {

bool bm25_is_numeric(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL ||
           cat == UTF8PROC_CATEGORY_NO;
}

bool is_cased_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
           cat == UTF8PROC_CATEGORY_LT;
}

// Decodes the code point at s[i]; an invalid byte reads as U+FFFD of length 1.
char32_t bm25_decode_at(std::string_view s, size_t i, size_t& len) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
        len = 1;
        return U'\uFFFD';
    }
    len = static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

// Calls f(term) for every term of the text, in order. The view passed to f is
// valid only during the call.
template <typename F>
void for_each_term(std::string_view text, F&& f) {
    std::string cur;
    auto flush = [&] {
        if (cur.size() >= 2) f(std::string_view(cur));
        cur.clear();
    };
    auto take = [&](char32_t lc) {
        if (lc < 0x80) {
            if ((lc >= 'a' && lc <= 'z') || (lc >= '0' && lc <= '9'))
                cur.push_back(static_cast<char>(lc));
            else
                flush();
        } else if (is_unicode_alphabetic(lc) || bm25_is_numeric(lc)) {
            append_utf8(cur, lc);
        } else {
            flush();
        }
    };
    char32_t prev = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // ASCII: letters lower-case, digits stay, everything else separates.
            if (b >= 'A' && b <= 'Z')
                cur.push_back(static_cast<char>(b + 32));
            else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
                cur.push_back(static_cast<char>(b));
            else
                flush();
            prev = b;
            ++i;
            continue;
        }
        size_t len;
        const char32_t c = bm25_decode_at(text, i, len);
        // The full lower-case mapping beyond the simple one: dotted capital I
        // becomes two characters, and capital sigma ends a word as final sigma.
        if (c == 0x0130) {
            take(U'i');
            take(0x0307);
        } else if (c == 0x03A3) {
            char32_t next = 0;
            if (i + len < text.size()) {
                size_t nl;
                next = bm25_decode_at(text, i + len, nl);
            }
            take(is_cased_letter(prev) && !is_cased_letter(next) ? char32_t{0x03C2}
                                                                 : char32_t{0x03C3});
        } else {
            take(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
        prev = c;
        i += len;
    }
    flush();
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
    std::vector<std::string> terms;
    for_each_term(text, [&](std::string_view t) { terms.emplace_back(t); });
    return terms;
}

Bm25Index::TermEntry& Bm25Index::entry(std::string_view term) {
    auto it = terms_.find(term);
    if (it == terms_.end()) it = terms_.emplace(std::string(term), TermEntry{}).first;
    return it->second;
}

std::optional<uint64_t> Bm25Index::doc_freq(std::string_view term) const {
    auto it = terms_.find(term);
    if (it == terms_.end() || !it->second.has_doc_freq) return std::nullopt;
    return it->second.doc_freq;
}

const std::vector<Bm25Index::Posting>* Bm25Index::postings_of(std::string_view term) const {
    auto it = terms_.find(term);
    if (it == terms_.end() || !it->second.has_postings) return nullptr;
    return &it->second.postings;
}

namespace {
// A document's length term of the BM25 score; searches of a loaded index read
// it from a table made with this very expression.
inline float bm25_length_norm(float k1, float b, uint64_t length, float avg_doc_len) {
    return k1 * ((1.0f - b) + b * static_cast<float>(length) / avg_doc_len);
}

// A term's inverse document frequency among n documents.
inline float bm25_idf(float n, uint64_t doc_freq) {
    const float df = static_cast<float>(doc_freq);
    return std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
}

// One posting's share of its document's score: searches of a loaded index
// read it from a table made with this very expression.
inline float bm25_contribution(float idf, uint64_t tf_count, float k1_plus_1, float norm) {
    const float tf = static_cast<float>(tf_count);
    return idf * tf * k1_plus_1 / (tf + norm);
}

// Per-thread working arrays of keyword searches, all zero between searches:
// a search clears only the entries it visited, so a segment's search does
// not pay for clearing (or allocating) arrays the size of the segment.
struct Bm25SearchScratch {
    std::vector<float> score;
    std::vector<uint32_t> seen_term;  // 1 + index of the last query term that visited the doc
    std::vector<uint64_t> touched;    // the documents visited, in first-visit order
    size_t n_touched = 0;

    void reserve(size_t n) {
        // Each array checked on its own: an allocation failure may leave one grown.
        if (score.size() < n || seen_term.size() < n || touched.size() < n) {
            score.resize(n, 0.0f);
            seen_term.resize(n, 0);
            touched.resize(n);
        }
    }
    // Puts back the zeros of the entries visited (also when the search stops
    // early with an exception).
    struct Reset {
        Bm25SearchScratch& s;
        ~Reset() {
            for (size_t t = 0; t < s.n_touched; ++t) {
                const auto d = static_cast<size_t>(s.touched[t]);
                s.score[d] = 0.0f;
                s.seen_term[d] = 0;
            }
            s.n_touched = 0;
        }
    };
};

// Segments up to this many documents share the thread's arrays; a larger
// one gets its own for the search (so no thread keeps huge arrays).
constexpr size_t kBm25ScratchMaxDocs = size_t{1} << 18;

Bm25SearchScratch& bm25_search_scratch() {
    thread_local Bm25SearchScratch scratch;
    return scratch;
}
}  // namespace

void Bm25Index::add_document(uint64_t id, std::string_view text) {
    length_norms_.clear();
    // One table lookup per term occurrence: the first occurrence in this call
    // appends a posting and counts the document, later ones raise its frequency.
    const uint64_t gen = ++add_generation_;
    uint64_t len = 0;
    for_each_term(text, [&](std::string_view t) {
        ++len;
        TermEntry& e = entry(t);
        if (e.last_add == gen) {
            ++e.postings.back().second;
            return;
        }
        e.last_add = gen;
        e.postings.emplace_back(id, 1);
        e.has_postings = true;
        ++e.doc_freq;
        e.has_doc_freq = true;
    });
    if (doc_lengths_.size() <= id) doc_lengths_.resize(static_cast<size_t>(id) + 1, 0);
    doc_lengths_[static_cast<size_t>(id)] = len;
    doc_count_ = std::max(doc_count_, id + 1);
    total_length_ += len;
    avg_doc_len_ = static_cast<float>(total_length_) / static_cast<float>(doc_count_);
}

std::vector<std::pair<uint64_t, float>> Bm25Index::search(std::string_view query, size_t k) const {
    if (doc_count_ == 0 || k == 0) return {};
    return search_terms(bm25_tokenize(query), k);
}

uint64_t Bm25Index::memory_bytes() const {
    // Hash nodes: the key string, the entry, a next pointer and the cached hash.
    constexpr uint64_t kNode = sizeof(std::string) + sizeof(TermEntry) + 2 * sizeof(void*);
    uint64_t n = sizeof(*this) + terms_.bucket_count() * sizeof(void*);
    for (const auto& [term, e] : terms_) {
        n += kNode + (term.size() > 15 ? term.capacity() : 0);
        n += e.postings.capacity() * sizeof(Posting) + e.contributions.capacity() * sizeof(float);
    }
    n += doc_lengths_.capacity() * sizeof(uint64_t) + length_norms_.capacity() * sizeof(float);
    for (const auto& [term, ids] : term_docs_)
        n += sizeof(term_docs_[0]) + term.capacity() + ids.capacity() * sizeof(uint64_t);
    return n;
}

std::vector<std::pair<uint64_t, float>> Bm25Index::search_terms(
    const std::vector<std::string>& terms, size_t k) const {
    std::vector<std::pair<uint64_t, float>> out;
    if (doc_count_ == 0 || k == 0 || terms.empty()) return out;
    std::vector<const TermEntry*> q;
    q.reserve(terms.size());
    for (const std::string& t : terms) {
        auto it = terms_.find(std::string_view(t));
        q.push_back(it == terms_.end() ? nullptr : &it->second);
    }
    const size_t n = static_cast<size_t>(doc_count_);
    const float nf = static_cast<float>(doc_count_);
    const float k1 = params_.k1, b = params_.b;

    // Each document's score is the sum over the query terms, in query order, of
    // the contribution of the term's first posting for that document. Walking
    // the postings term by term adds the same values in the same order as a
    // walk document by document, in time proportional to the postings touched.
    std::optional<Bm25SearchScratch> own;
    Bm25SearchScratch& scratch = n <= kBm25ScratchMaxDocs ? bm25_search_scratch() : own.emplace();
    scratch.reserve(n);
    const Bm25SearchScratch::Reset reset{scratch};
    std::vector<float> local_norms;
    const float* norms = length_norms_.data();
    // The tables of a loaded index (adding a document drops the length table,
    // and with it the use of the shares).
    const bool loaded = length_norms_.size() == n;
    if (!loaded) {
        // An index built in memory: the length terms made here, once per search.
        local_norms.resize(n);
        for (size_t d = 0; d < n; ++d)
            local_norms[d] = bm25_length_norm(k1, b, doc_lengths_[d], avg_doc_len_);
        norms = local_norms.data();
    }
    float* const sc = scratch.score.data();
    uint32_t* const seen = scratch.seen_term.data();
    uint64_t* const visited = scratch.touched.data();
    size_t n_touched = 0;  // kept in a register; handed to the reset after the walk
    const float k1_plus_1 = k1 + 1.0f;
    for (size_t qi = 0; qi < q.size(); ++qi) {
        const TermEntry* e = q[qi];
        if (e == nullptr || !e->has_postings || !e->has_doc_freq || e->doc_freq == 0) continue;
        const uint32_t mark = static_cast<uint32_t>(qi + 1);
        const Posting* const first = e->postings.data();
        const Posting* const end = first + e->postings.size();
        if (loaded && e->contributions.size() == e->postings.size()) {
            // A loaded index: each posting's share is in the table.
            const float* share = e->contributions.data();
            for (const Posting* p = first; p != end; ++p) {
                const uint64_t doc = p->first;
                if (doc >= n) continue;
                const size_t d = static_cast<size_t>(doc);
                const uint32_t was = seen[d];
                if (was == mark) continue;  // only the first entry for a document counts
                seen[d] = mark;
                if (was == 0) visited[n_touched++] = doc;
                if (p->second != 0) sc[d] += share[p - first];
            }
            continue;
        }
        const float idf = bm25_idf(nf, e->doc_freq);
        for (const Posting* p = first; p != end; ++p) {
            const uint64_t doc = p->first;
            if (doc >= n) continue;
            const size_t d = static_cast<size_t>(doc);
            const uint32_t was = seen[d];
            if (was == mark) continue;  // only the first entry for a document counts
            seen[d] = mark;
            if (was == 0) visited[n_touched++] = doc;
            if (p->second == 0) continue;
            sc[d] += bm25_contribution(idf, p->second, k1_plus_1, norms[d]);
        }
    }
    scratch.n_touched = n_touched;
    // The best k scored documents (best first, ties by ascending id: a total
    // order, so the set is the same however it is gathered), kept as a heap
    // whose front ranks last while the visited documents are offered.
    auto before = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& c) {
        if (score_ranks_before(a.second, c.second)) return true;
        if (score_ranks_before(c.second, a.second)) return false;
        return a.first < c.first;
    };
    out.reserve(std::min(k, n_touched));
    for (size_t t = 0; t < n_touched; ++t) {
        const uint64_t d = visited[t];
        const float s = sc[static_cast<size_t>(d)];
        if (!(s > 0.0f)) continue;
        const std::pair<uint64_t, float> hit{d, s};
        if (out.size() < k) {
            out.push_back(hit);
            std::push_heap(out.begin(), out.end(), before);
        } else if (before(hit, out.front())) {
            std::pop_heap(out.begin(), out.end(), before);
            out.back() = hit;
            std::push_heap(out.begin(), out.end(), before);
        }
    }
    std::sort(out.begin(), out.end(), before);
    return out;
}

std::string Bm25Index::serialize() const {
    std::vector<const TermTable::value_type*> sorted;
    sorted.reserve(terms_.size());
    size_t n_df = 0, n_post = 0, bytes = 64;
    for (const auto& e : terms_) {
        sorted.push_back(&e);
        n_df += e.second.has_doc_freq;
        n_post += e.second.has_postings;
        bytes += 2 * (8 + e.first.size()) + 16 + 16 * e.second.postings.size();
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    ByteWriter w;
    w.reserve(bytes + 8 * doc_lengths_.size());
    w.put_u64(n_df);
    for (auto* e : sorted) {
        if (!e->second.has_doc_freq) continue;
        w.put_str(e->first);
        w.put_u64(e->second.doc_freq);
    }
    w.put_u64(doc_lengths_.size());
    for (uint64_t l : doc_lengths_) w.put_u64(l);
    w.put_f32(avg_doc_len_);
    w.put_u64(doc_count_);
    w.put_u64(n_post);
    for (auto* e : sorted) {
        if (!e->second.has_postings) continue;
        w.put_str(e->first);
        w.put_u64(e->second.postings.size());
        for (const auto& [d, tf] : e->second.postings) {
            w.put_u64(d);
            w.put_u64(tf);
        }
    }
    w.put_f32(params_.k1);
    w.put_f32(params_.b);
    w.put_f32(params_.param3);
    w.put_u64(term_docs_.size());
    for (const auto& [term, ids] : term_docs_) {
        w.put_str(term);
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
    ix.terms_.reserve(static_cast<size_t>(n_df));
    for (uint64_t i = 0; i < n_df; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t df, r.u64());
        TermEntry& e = ix.entry(term);
        e.doc_freq = df;
        e.has_doc_freq = true;
    }
    VEMRIX_TRY(uint64_t n_len, r.count(8));
    ix.doc_lengths_.resize(static_cast<size_t>(n_len));
    VEMRIX_TRY_STATUS(r.raw(ix.doc_lengths_.data(), ix.doc_lengths_.size() * 8));
    VEMRIX_TRY(float avg, r.f32());
    ix.avg_doc_len_ = avg;
    VEMRIX_TRY(uint64_t dc, r.u64());
    ix.doc_count_ = dc;
    VEMRIX_TRY(uint64_t n_post, r.count(16));
    for (uint64_t i = 0; i < n_post; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t p, r.count(16));
        // Postings are stored as (u64, u64) pairs, the in-memory layout of Posting.
        static_assert(sizeof(Posting) == 16);
        std::vector<Posting> list(static_cast<size_t>(p));
        VEMRIX_TRY_STATUS(r.raw(static_cast<void*>(list.data()), list.size() * sizeof(Posting)));
        TermEntry& e = ix.entry(term);
        e.postings = std::move(list);  // a repeated key keeps its last value
        e.has_postings = true;
    }
    VEMRIX_TRY(float k1, r.f32());
    VEMRIX_TRY(float b, r.f32());
    VEMRIX_TRY(float p3, r.f32());
    ix.params_ = Bm25Params{k1, b, p3};
    VEMRIX_TRY(uint64_t n_td, r.count(16));
    for (uint64_t i = 0; i < n_td; ++i) {
        VEMRIX_TRY(std::string term, r.str(true));
        VEMRIX_TRY(uint64_t s, r.count(8));
        std::vector<uint64_t> ids(static_cast<size_t>(s));
        VEMRIX_TRY_STATUS(r.raw(ids.data(), ids.size() * 8));
        ix.term_docs_.emplace_back(std::move(term), std::move(ids));
    }
    VEMRIX_TRY(uint64_t total, r.u64());
    ix.total_length_ = total;
    if (r.remaining() != 0)
        return make_error("{} trailing bytes after the keyword index", r.remaining());
    if (ix.doc_lengths_.size() < ix.doc_count_)
        return make_error("keyword index holds {} document lengths for {} documents",
                          ix.doc_lengths_.size(), ix.doc_count_);
    ix.length_norms_.resize(static_cast<size_t>(ix.doc_count_));
    for (size_t d = 0; d < ix.length_norms_.size(); ++d)
        ix.length_norms_[d] =
            bm25_length_norm(ix.params_.k1, ix.params_.b, ix.doc_lengths_[d], ix.avg_doc_len_);
    const float nf = static_cast<float>(ix.doc_count_);
    const float k1_plus_1 = ix.params_.k1 + 1.0f;
    for (auto& [term, e] : ix.terms_) {
        if (!e.has_postings || !e.has_doc_freq || e.doc_freq == 0) continue;
        const float idf = bm25_idf(nf, e.doc_freq);
        e.contributions.resize(e.postings.size());
        for (size_t i = 0; i < e.postings.size(); ++i) {
            const auto [doc, tf] = e.postings[i];
            e.contributions[i] = doc < ix.doc_count_ && tf != 0
                                     ? bm25_contribution(idf, tf, k1_plus_1,
                                                         ix.length_norms_[static_cast<size_t>(doc)])
                                     : 0.0f;
        }
    }
    return ix;
}

}  // namespace vemrix
