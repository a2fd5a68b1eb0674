#include "engine/tokenizer/models.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

Result<std::shared_ptr<WordPieceModel>> WordPieceModel::create(VocabTable vocab, std::string unk, std::string prefix,
                                                               size_t max_chars) {
    auto m = std::shared_ptr<WordPieceModel>(new WordPieceModel());
    m->vocab_ = std::move(vocab);
    m->unk_ = std::move(unk);
    m->prefix_ = std::move(prefix);
    m->max_chars_ = max_chars;
    for (uint32_t e = 0; e < m->vocab_.size(); ++e)
        m->max_token_bytes_ =
            std::max(m->max_token_bytes_, m->vocab_.token(static_cast<uint32_t>(e)).size());
    // About 16 bits per token, so that few absent candidates find theirs set.
    size_t words = 1;
    while (words * 64 < 16 * m->vocab_.size() && words < (size_t{1} << 22)) words *= 2;
    m->token_bits_.assign(words, 0);
    for (uint32_t e = 0; e < m->vocab_.size(); ++e) {
        const size_t slot = hash_slot(TokenHash::of(m->vocab_.token(e)), words * 64);
        m->token_bits_[slot / 64] |= uint64_t{1} << (slot % 64);
    }
    return m;
}

Status WordPieceModel::tokenize(std::string_view seq, std::vector<Token>& out) const {
    auto unk = [&]() -> Status {
        const auto id = vocab_.id_of(unk_);
        if (!id) return make_error("WordPiece error: Missing [UNK] token from the vocabulary");
        out.push_back(Token{*id, unk_, {0, seq.size()}});
        return ok_status();
    };
    if (utf8_count(seq) > max_chars_) return unk();
    const size_t first = out.size();
    // Candidates after the first piece are looked up with the prefix, built
    // in one buffer: `prefix_` then the candidate.
    thread_local std::string buf;
    size_t start = 0;
    while (start < seq.size()) {
        size_t end = seq.size();
        // No token is longer than the longest vocabulary entry.
        if (end - start > max_token_bytes_) {
            end = start + max_token_bytes_;
            while (end > start && (static_cast<unsigned char>(seq[end]) & 0xC0) == 0x80) --end;
        }
        std::string_view head;  // what precedes the candidate in its lookup string
        if (start > 0) {
            buf.assign(prefix_);
            buf.append(seq.substr(start, end - start));
            head = std::string_view(buf).substr(0, prefix_.size());
        }
        // Hash of every candidate (the lookup string up to each character
        // end), in one pass: candidates whose hash no token has are skipped.
        thread_local std::vector<uint64_t> hashes;  // by candidate end - start
        hashes.assign(end - start + 1, 0);
        uint64_t h = TokenHash::extend(TokenHash::kStart, head);
        for (size_t i = start; i < end;) {
            const size_t n = std::min(utf8_len(static_cast<unsigned char>(seq[i])), end - i);
            h = TokenHash::extend(h, seq.substr(i, n));
            i += n;
            hashes[i - start] = TokenHash::finish(h);
        }
        bool found = false;
        while (start < end) {
            if (may_be_token(hashes[end - start])) {
                const std::string_view value =
                    start > 0 ? std::string_view(buf).substr(0, head.size() + end - start) : seq.substr(0, end);
                if (const auto id = vocab_.id_of(value)) {
                    out.push_back(Token{*id, std::string(value), {start, end}});
                    found = true;
                    break;
                }
            }
            // Drop the last character.
            --end;
            while (end > start && (static_cast<unsigned char>(seq[end]) & 0xC0) == 0x80) --end;
        }
        if (!found) {
            out.resize(first);
            return unk();
        }
        start = end;
    }
    return ok_status();
}

Status WordLevelModel::tokenize(std::string_view piece, std::vector<Token>& out) const {
    if (auto id = vocab_.id_of(piece)) {
        out.push_back(Token{*id, std::string(piece), {0, piece.size()}});
        return ok_status();
    }
    const auto unk = vocab_.id_of(unk_);
    if (!unk) return make_error("WordLevel error: Missing [UNK] token from the vocabulary");
    out.push_back(Token{*unk, unk_, {0, piece.size()}});
    return ok_status();
}

}  // namespace vemrix::tokenizer
