/*
 * Splits text into the sequence of vocabulary pieces with the highest total score, by dynamic
 * programming over byte positions. create() derives what the search relies on: the lowest score,
 * the longest piece and a bit filter of piece prefixes. tokenize() runs forward, recording the
 * best piece that ends at each position, then walks back from the end and emits the tokens in text
 * order. The filter and the piece index are both probed with one running hash, so create() and
 * tokenize() must hash in the same way.
 */
#include <cmath>
#include <limits>

#include "engine/tokenizer/models.h"
#include "engine/tokenizer/thread_scratch.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

// pieces must arrive with its index already built, since nothing here indexes it and tokenize()
// finds pieces only through it. scores needs an entry for each piece.
Result<std::shared_ptr<UnigramModel>> UnigramModel::create(TokenStrings pieces,
                                                           std::vector<double> scores,
                                                           std::optional<uint32_t> unk_id,
                                                           bool byte_fallback) {
    if (pieces.size() == 0) return make_error("Unigram vocabulary is empty");
    // A missing unk_id is accepted; tokenize() then fails on text containing a character that is
    // not a piece by itself.
    if (unk_id && *unk_id >= pieces.size())
        return make_error("unk_id {} is outside the vocabulary of {} pieces", *unk_id,
                          pieces.size());
    auto m = std::shared_ptr<UnigramModel>(new UnigramModel());
    m->pieces_ = std::move(pieces);
    m->scores_ = std::move(scores);
    m->unk_id_ = unk_id;
    m->byte_fallback_ = byte_fallback;
    m->min_score_ = std::numeric_limits<double>::infinity();
    size_t piece_bytes = 0;
    for (size_t i = 0; i < m->pieces_.size(); ++i) {
        m->min_score_ = std::min(m->min_score_, m->scores_[i]);
        const size_t n = m->pieces_.at(static_cast<uint32_t>(i)).size();
        m->max_piece_bytes_ = std::max(m->max_piece_bytes_, n);
        piece_bytes += n;
    }
    // About 16 bits per prefix (at most one prefix per byte), so that few
    // absent prefixes find their bit set.
    size_t words = 1;
    while (words * 64 < 16 * piece_bytes && words < (size_t{1} << 22)) words *= 2;
    // For 1000 bytes of pieces 16000 bits are wanted, which doubling reaches at 256 words (16384
    // bits). The size stops at 2^22 words, 32 MiB; past that the filter only gets fuller and
    // rejects less.
    m->prefix_bits_.assign(words, 0);
    for (size_t i = 0; i < m->pieces_.size(); ++i) {
        const std::string_view piece = m->pieces_.at(static_cast<uint32_t>(i));
        uint64_t hash = TokenHash::kStart;
        // Marks every prefix that ends on a character, the whole piece included: "abc" marks "a",
        // "ab" and "abc". A collision can make an absent prefix look present but cannot hide a
        // real one.
        for (size_t end = 0; end < piece.size();) {
            const size_t from = end;
            end += std::min(utf8_len(static_cast<unsigned char>(piece[end])), piece.size() - end);
            hash = TokenHash::extend(hash, piece.substr(from, end - from));
            const size_t slot = hash_slot(TokenHash::finish(hash), words * 64);
            m->prefix_bits_[slot / 64] |= uint64_t{1} << (slot % 64);
        }
    }
    return m;
}

Status UnigramModel::tokenize(std::string_view s, std::vector<Token>& out) const {
    if (s.empty()) return ok_status();
    constexpr double kUnkPenalty = 10.0;
    // With a lowest score of -12 an unknown character scores -22, worse than any piece.
    const double unk_score = min_score_ - kUnkPenalty;
    struct Node {
        size_t id = 0;
        double score = 0.0;
        size_t starts_at = 0;
        bool set = false;
    };
    // best[k] describes the best split of the first k bytes. The vector is reused by later calls
    // on the thread, and assign clears what the previous text left.
    thread_local std::vector<Node> best;
    best.assign(s.size() + 1, Node{});
    size_t start = 0;
    while (start < s.size()) {
        // This score is final: pieces ending here began earlier, and the previous step left at
        // least a single-character or unknown node at this position.
        const double here = best[start].score;
        const size_t mblen = std::min(utf8_len(static_cast<unsigned char>(s[start])), s.size() - start);
        bool has_single = false;
        size_t end = start;
        const size_t limit = std::min(s.size(), start + max_piece_bytes_);
        uint64_t hash = TokenHash::kStart;  // of s[start, end), extended with each character
        while (end < limit) {
            const size_t from = end;
            end += std::min(utf8_len(static_cast<unsigned char>(s[end])), s.size() - end);
            // A character crossing the limit would make the candidate longer than the longest
            // piece.
            if (end > limit) break;
            hash = TokenHash::extend(hash, s.substr(from, end - from));
            const uint64_t finished = TokenHash::finish(hash);
            if (!may_be_prefix(finished)) break;  // no piece goes on from here
            const auto id = pieces_.find_hashed(s.substr(start, end - start), finished);
            if (!id) continue;
            const double cand = scores_[*id] + here;
            Node& t = best[end];
            // On a tie the earlier start stays. With "a" and "b" at -1 each and "ab" at -1.5,
            // position 2 first gets -1.5, and -2 through "b" does not replace it.
            if (!t.set || cand > t.score) t = {*id, cand, start, true};
            if (end - start == mblen) has_single = true;
        }
        // The unknown node is offered even when a longer piece covers this character, and it keeps
        // the next position reachable.
        if (!has_single) {
            if (!unk_id_) return make_error("Unigram error: Encountered an unknown token but `unk_id` is missing");
            Node& t = best[start + mblen];
            const double cand = unk_score + here;
            if (!t.set || cand > t.score) t = {*unk_id_, cand, start, true};
        }
        start += mblen;
    }
    // Walk back, fusing consecutive unknown pieces.
    struct Range {
        size_t start, end;
        size_t id;  // the piece's id, or SIZE_MAX for fused unknown pieces
    };
    thread_local std::vector<Range> range_store;
    ScratchLease lease(range_store);
    std::vector<Range>& ranges = *lease;  // reversed
    constexpr size_t kFused = SIZE_MAX;
    size_t ends_at = s.size();
    size_t fused_end = 0;
    bool fusing = false;
    while (ends_at > 0) {
        const Node& n = best[ends_at];
        if (!n.set) return make_error("Unigram error: no segmentation found");
        const size_t st = n.starts_at;
        // Unknown characters at [2,3) and [3,4) after a piece at [0,2) set fused_end to 4;
        // reaching the piece pushes {2,4} and then {0,2}.
        if (unk_id_ && n.id == *unk_id_) {
            if (!fusing) {
                fused_end = ends_at;
                fusing = true;
            }
        } else {
            if (fusing) {
                ranges.push_back({ends_at, fused_end, kFused});
                fusing = false;
            }
            ranges.push_back({st, ends_at, n.id});
        }
        ends_at = st;
    }
    // Text that starts with unknown characters meets no piece to close the run.
    if (fusing) ranges.push_back({0, fused_end, kFused});
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        const auto [a, b, node_id] = *it;
        const std::string_view piece = s.substr(a, b - a);
        // A lattice node's id is the piece found for its text.
        if (node_id != kFused) {
            out.push_back(Token{static_cast<uint32_t>(node_id), std::string(piece), {a, b}});
            continue;
        }
        // Text spelling the unknown piece itself was also put in a fused range, and is found here.
        if (const auto found = pieces_.find(piece)) {
            out.push_back(Token{*found, std::string(piece), {a, b}});
            continue;
        }
        if (byte_fallback_) {
            // Collected apart so that one missing byte piece leaves no partial output. C3 A9
            // becomes <0xC3> and <0xA9>, both with the offsets of the whole range.
            std::vector<Token> bytes;
            bool all = true;
            for (unsigned char c : piece) {
                const std::string name = fmt::format("<0x{:02X}>", c);
                const auto bt = pieces_.find(name);
                if (!bt) {
                    all = false;
                    break;
                }
                bytes.push_back(Token{*bt, name, {a, b}});
            }
            if (all) {
                for (auto& t : bytes) out.push_back(std::move(t));
                continue;
            }
        }
        if (!unk_id_) return make_error("Unigram error: Encountered an unknown token but `unk_id` is missing");
        out.push_back(Token{*unk_id_, std::string(piece), {a, b}});
    }
    return ok_status();
}

}  // namespace vemrix::tokenizer
