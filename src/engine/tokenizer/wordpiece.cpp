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
        bool found = false;
        while (start < end) {
            const std::string_view value =
                start > 0 ? std::string_view(buf).substr(0, head.size() + end - start) : seq.substr(0, end);
            if (const auto id = vocab_.id_of(value)) {
                out.push_back(Token{*id, std::string(value), {start, end}});
                found = true;
                break;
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
