/*
 * Builds a byte pair encoding model and splits text pieces into its tokens. `create` resolves the
 * merges to ids and fills the lookup tables that the later steps read. `tokenize` cuts a piece at
 * word marks where the vocabulary allows it, and tokenize_word answers from a sharded cache or
 * calls merge_word. merge_word turns characters into symbols, and merge_all joins neighbours in
 * rank order. Symbols carry an id and a byte length, from which tokenize_word works out the
 * offsets.
 */
#include <algorithm>
#include <queue>
#include <string>
#include <vector>

#include "engine/base/pool.h"
#include "engine/tokenizer/models.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

namespace {

// The word mark of SentencePiece vocabularies, U+2581.
constexpr std::string_view kWordMark = "\xE2\x96\x81";

}  // namespace

Result<std::shared_ptr<BpeModel>> BpeModel::create(VocabTable vocab, const MergeList& merges,
                                                   BpeOptions options) {
    auto m = std::shared_ptr<BpeModel>(new BpeModel());
    m->vocab_ = std::move(vocab);
    m->opt_ = std::move(options);
    const size_t prefix_len = m->opt_.continuing_subword_prefix ? m->opt_.continuing_subword_prefix->size() : 0;
    // The ids of every merge are looked up side by side on the pool (the
    // vocabulary is only read); the table is then filled in rank order, and
    // the first merge in rank order that fails is the one reported.
    struct MergeIds {
        uint32_t a = 0, b = 0, merged = 0;
        uint8_t missing = 0;  // 1: the left part, 2: the right one, 3: the merged token
    };
    std::vector<MergeIds> ids(merges.size());
    pool::parallel_ranges(0, merges.size(), 8192, [&](size_t lo, size_t hi) {
        std::string merged;
        for (size_t rank = lo; rank < hi; ++rank) {
            const auto [a, b] = merges.at(rank);
            // Each rank writes its own slot, so the ranges running side by side need no lock.
            MergeIds& r = ids[rank];
            const auto a_id = m->vocab_.id_of(a);
            // The right part is looked up only when the left one was found, so `missing` names the
            // first part that failed.
            const auto b_id = a_id ? m->vocab_.id_of(b) : std::nullopt;
            if (!a_id || !b_id) {
                r.missing = a_id ? 2 : 1;
                continue;
            }
            merged.assign(a);
            // The prefix is dropped from the right part: with "##", the merge of "un" and "##do"
            // makes "undo". The min keeps substr from throwing when the part is shorter than the
            // prefix.
            merged.append(b.substr(std::min(prefix_len, b.size())));
            const auto n_id = m->vocab_.id_of(merged);
            if (!n_id) {
                r.missing = 3;
                continue;
            }
            r.a = *a_id;
            r.b = *b_id;
            r.merged = *n_id;
        }
    });
    m->merges_.reserve(merges.size());
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        const MergeIds& r = ids[rank];
        if (r.missing != 0) {
            const auto [a, b] = merges.at(rank);
            if (r.missing == 1) return make_error("merge {} refers to \"{}\", which is not in the vocabulary", rank, a);
            if (r.missing == 2) return make_error("merge {} refers to \"{}\", which is not in the vocabulary", rank, b);
            std::string merged(a);
            merged.append(b.substr(std::min(prefix_len, b.size())));
            return make_error("merge {} makes \"{}\", which is not in the vocabulary", rank, merged);
        }
        // The left id fills the high 32 bits and the right id the low ones, so (a, b) and (b, a)
        // are different keys. pair_key in merge_all must build the same layout.
        m->merges_.set((static_cast<uint64_t>(r.a) << 32) | r.b, static_cast<uint32_t>(rank), r.merged);
    }
    // Cutting at word marks is allowed only if no token has a mark after another character, since
    // a merge could then cross the cut. A prefix, a suffix or ignore_merges depends on the whole
    // piece and rules it out too.
    m->split_at_word_marks_ = !m->opt_.continuing_subword_prefix && !m->opt_.end_of_word_suffix &&
                              !m->opt_.ignore_merges && m->vocab_.id_of(kWordMark).has_value();
    for (uint32_t e = 0; m->split_at_word_marks_ && e < m->vocab_.size(); ++e) {
        const std::string_view t = m->vocab_.token(e);
        // The search starts at 1 because a mark at the front begins a word. A mark right after
        // another mark is accepted, so "▁▁" keeps the split on, while "a▁" turns it off.
        for (size_t p = t.find(kWordMark, 1); p != std::string_view::npos;
             p = t.find(kWordMark, p + 1)) {
            if (p < kWordMark.size() ||
                t.substr(p - kWordMark.size(), kWordMark.size()) != kWordMark) {
                m->split_at_word_marks_ = false;
                break;
            }
        }
    }
    m->small_char_ids_.fill(-1);
    // Characters below 512 get a direct table, which spares merge_word a vocabulary lookup for
    // them; -1 means no id.
    for (char32_t c = 0; c < 512; ++c) {
        if (auto id = m->vocab_.id_of(utf8_encode(c))) m->small_char_ids_[c] = *id;
    }
    m->byte_ids_.fill(-1);
    if (m->opt_.byte_fallback) {
        for (int b = 0; b < 256; ++b) {
            // Byte tokens are spelled with two uppercase hex digits, so byte 10 is looked up as
            // "<0x0A>".
            if (auto id = m->vocab_.id_of(fmt::format("<0x{:02X}>", b))) m->byte_ids_[b] = *id;
        }
    }
    return m;
}

Status BpeModel::merge_word(std::string_view w, std::vector<Symbol>& symbols) const {
    symbols.clear();
    symbols.reserve(w.size());
    const bool has_prefix = opt_.continuing_subword_prefix && !opt_.continuing_subword_prefix->empty();
    const bool has_suffix = opt_.end_of_word_suffix && !opt_.end_of_word_suffix->empty();
    bool have_unk = false;
    Symbol unk{0, 0};
    std::string buf;
    size_t i = 0;
    while (i < w.size()) {
        const size_t start = i;
        const char32_t c = utf8_next(w, i);
        const size_t byte_len = i - start;
        const bool is_first = start == 0, is_last = i >= w.size();
        std::optional<uint32_t> id;
        std::string_view s = w.substr(start, byte_len);
        // The plain lookup serves characters that take neither prefix nor suffix. A one-character
        // word is both first and last, so it can take the suffix but not the prefix.
        if (!(has_prefix && !is_first) && !(has_suffix && is_last)) {
            if (c < 512) {
                if (small_char_ids_[c] >= 0) id = static_cast<uint32_t>(small_char_ids_[c]);
            } else {
                id = vocab_.id_of(s);
            }
        } else {
            buf.clear();
            if (!is_first && has_prefix) buf += *opt_.continuing_subword_prefix;
            buf.append(s);
            if (is_last && has_suffix) buf += *opt_.end_of_word_suffix;
            s = buf;
            id = vocab_.id_of(buf);
        }
        if (id) {
            // An unknown symbol is held back so that later ones can join it. It has to go out
            // before the known symbol to keep the text order.
            if (have_unk) {
                symbols.push_back(unk);
                have_unk = false;
            }
            symbols.push_back({*id, static_cast<uint32_t>(byte_len)});
            continue;
        }
        if (opt_.byte_fallback) {
            bool all = true;
            // Bytes are used only if every one has an id. A missing "é" becomes the symbols for C3
            // and A9, each of length 1.
            for (unsigned char b : s) all &= byte_ids_[b] >= 0;
            if (all) {
                for (unsigned char b : s) symbols.push_back({static_cast<uint32_t>(byte_ids_[b]), 1});
                continue;
            }
        }
        if (opt_.unk_token) {
            const auto unk_id = vocab_.id_of(*opt_.unk_token);
            if (!unk_id) return make_error("unk token \"{}\" is not in the vocabulary", *opt_.unk_token);
            // With fuse_unk, two unknown characters of 2 bytes in a row become one symbol of
            // length 4; without it they stay two symbols of length 2.
            if (have_unk && opt_.fuse_unk) {
                unk.len += static_cast<uint32_t>(byte_len);
            } else {
                if (have_unk) symbols.push_back(unk);
                unk = {*unk_id, static_cast<uint32_t>(byte_len)};
                have_unk = true;
            }
        }
    }
    if (have_unk) symbols.push_back(unk);
    merge_all(symbols);
    return ok_status();
}

// Joins symbols in place as a linked list over an array, with a heap of candidate pairs. A merge
// keeps the left node, adds the right node's length and marks the right node dead with length 0,
// so positions stay valid and the total length doesn't change.
void BpeModel::merge_all(std::vector<Symbol>& symbols) const {
    const size_t n = symbols.size();
    if (n < 2) return;
    struct Node {
        uint32_t id, len;
        int32_t prev, next;
    };
    struct Merge {
        uint32_t pos, rank, new_id;
    };
    // Lowest rank first, then leftmost.
    auto worse = [](const Merge& a, const Merge& b) {
        return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
    };
    // The buffers are kept per thread to save allocations; `nodes` is overwritten in full and
    // `heap` cleared on each call.
    thread_local std::vector<Node> nodes;
    thread_local std::vector<Merge> heap;
    nodes.resize(n);
    heap.clear();
    for (size_t k = 0; k < n; ++k)
        nodes[k] = {symbols[k].id, symbols[k].len, static_cast<int32_t>(k) - 1,
                    k + 1 < n ? static_cast<int32_t>(k + 1) : -1};
    auto pair_key = [](uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; };
    for (size_t k = 0; k + 1 < n; ++k) {
        // The table entry holds the rank first and the merged id second.
        if (const uint32_t* m = merges_.get(pair_key(nodes[k].id, nodes[k + 1].id)))
            heap.push_back({static_cast<uint32_t>(k), m[0], m[1]});
    }
    std::make_heap(heap.begin(), heap.end(), worse);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), worse);
        const Merge top = heap.back();
        heap.pop_back();
        Node& cur = nodes[top.pos];
        // The left node was itself merged away, or has no right neighbour any more. With "a b" at
        // rank 0 and "b c" at rank 1, the text "abc" first makes "ab", and the entry for "b c"
        // then finds node 1 dead.
        if (cur.len == 0 || cur.next < 0) continue;
        const size_t next_pos = static_cast<size_t>(cur.next);
        const Node right = nodes[next_pos];
        const uint32_t* m = merges_.get(pair_key(cur.id, right.id));
        // Heap entries are not removed when a neighbour changes, so the pair is looked up again
        // and must still give the id it was queued with.
        if (m == nullptr || m[1] != top.new_id) continue;  // stale entry
        cur.id = top.new_id;
        cur.len += right.len;
        cur.next = right.next;
        nodes[next_pos].len = 0;
        if (right.next >= 0) nodes[static_cast<size_t>(right.next)].prev = static_cast<int32_t>(top.pos);
        // The merged node has a new id, so the pairs on both its sides are new candidates.
        if (cur.prev >= 0) {
            const Node& p = nodes[static_cast<size_t>(cur.prev)];
            if (const uint32_t* pm = merges_.get(pair_key(p.id, cur.id))) {
                heap.push_back({static_cast<uint32_t>(cur.prev), pm[0], pm[1]});
                std::push_heap(heap.begin(), heap.end(), worse);
            }
        }
        if (cur.next >= 0) {
            const Node& q = nodes[static_cast<size_t>(cur.next)];
            if (const uint32_t* nm = merges_.get(pair_key(cur.id, q.id))) {
                heap.push_back({top.pos, nm[0], nm[1]});
                std::push_heap(heap.begin(), heap.end(), worse);
            }
        }
    }
    symbols.clear();
    for (size_t k = 0; k < n; ++k)
        if (nodes[k].len != 0) symbols.push_back({nodes[k].id, nodes[k].len});
}

Status BpeModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
    if (piece.empty()) return ok_status();
    // A piece that is a token as a whole is taken as it is; otherwise it goes through the merges
    // below.
    if (opt_.ignore_merges) {
        if (auto id = vocab_.id_of(piece)) {
            out.push_back(Token{*id, std::string(piece), {0, piece.size()}});
            return ok_status();
        }
    }
    if (!split_at_word_marks_) return tokenize_word(piece, 0, out);
    // Words start at a "▁" that follows another character.
    size_t start = 0;
    for (size_t p = piece.find(kWordMark, 1); p != std::string_view::npos;
         p = piece.find(kWordMark, p + 1)) {
        if (p >= kWordMark.size() &&
            piece.substr(p - kWordMark.size(), kWordMark.size()) == kWordMark)
            continue;
        // `start` is passed along so that offsets count from the whole piece. "▁a▁b" has marks at
        // bytes 0 and 4, giving "▁a" with shift 0 and "▁b" with shift 4.
        VEMRIX_TRY_STATUS(tokenize_word(piece.substr(start, p - start), start, out));
        start = p;
    }
    return tokenize_word(piece.substr(start), start, out);
}

Status BpeModel::tokenize_word(std::string_view piece, size_t shift,
                               std::vector<Token>& out) const {
    auto emit = [&](const std::vector<Symbol>& symbols) {
        size_t pos = shift;
        for (const auto& s : symbols) {
            // The token's text comes from the vocabulary, not from the input, so an unknown symbol
            // shows the unk token while its offsets still cover the source bytes.
            const auto v = vocab_.at(s.id);
            out.push_back(Token{s.id, v ? std::string(*v) : std::string(), {pos, pos + s.len}});
            pos += s.len;
        }
    };
    const bool cacheable = cache_enabled_ && piece.size() < kMaxCachedWord;
    Shard* shard = nullptr;
    if (cacheable) {
        shard = &cache_[StringHash{}(piece) % kShards];
        std::lock_guard lock(shard->mu);
        auto it = shard->map.find(piece);
        if (it != shard->map.end()) {
            // The symbols belong to the shard's map, so they are read out while its lock is held.
            // They hold lengths, not offsets, so one entry serves the word at any shift.
            emit(it->second);
            return ok_status();
        }
    }
    thread_local std::vector<Symbol> symbols;
    // Runs without the lock, so slow words don't block the shard; two threads may then work out
    // the same word. An error returns here and nothing is cached.
    VEMRIX_TRY_STATUS(merge_word(piece, symbols));
    emit(symbols);
    if (cacheable) {
        std::lock_guard lock(shard->mu);
        // A full shard takes no new words, and nothing is evicted here.
        if (shard->map.size() < kShardCapacity) shard->map.emplace(std::string(piece), symbols);
    }
    return ok_status();
}

// Locks one shard at a time, so while other threads add words the sum may not match any single
// moment.
size_t BpeModel::cache_size() const {
    size_t n = 0;
    for (auto& s : cache_) {
        std::lock_guard lock(s.mu);
        n += s.map.size();
    }
    return n;
}

}  // namespace vemrix::tokenizer
