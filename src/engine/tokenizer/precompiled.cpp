/*
 * Rewrites characters of a text by a replacement map loaded from a binary blob. from_base64()
 * decodes the blob, and from_bytes() cuts it into a double-array trie and a pool of NUL-terminated
 * strings, then looks up ASCII characters in advance. normalize() walks the text by grapheme
 * cluster, asks that table or transform() for a replacement and records kept and changed stretches
 * in a Rewriter.
 */
#include "engine/tokenizer/precompiled.h"

#include <cstring>

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

// Gathers six bits per character and emits a byte once eight are pending: "TQ==" gives 19 and 16,
// so acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is 'M'. The four bits left are
// dropped.
Result<std::string> base64_decode(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : s) {
        if (c == '=') {
            ++pad;
            continue;
        }
        if (c == '\n' || c == '\r') continue;
        const int v = val(c);
        if (v < 0 || pad > 0) return make_error("invalid base64 data");
        // Old bits may run off the top of acc, as at most the low 12 are still pending.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (pad > 2) return make_error("invalid base64 padding");
    return out;
}

// Expects a 4-byte trie size, the trie as 32-bit units, then the strings: 20 bytes with a trie
// size of 8 give two units and 8 bytes of strings.
Result<std::shared_ptr<const PrecompiledCharsMap>> PrecompiledCharsMap::from_bytes(std::string_view b) {
    if (b.size() < 4) return make_error("precompiled charsmap too short");
    uint32_t trie_size;
    std::memcpy(&trie_size, b.data(), 4);
    if (trie_size % 4 != 0 || trie_size > b.size() - 4)
        return make_error("precompiled charsmap trie size {} does not fit in {} bytes", trie_size, b.size());
    auto m = std::make_shared<PrecompiledCharsMap>();
    m->trie_.resize(trie_size / 4);
    if (trie_size > 0) std::memcpy(m->trie_.data(), b.data() + 4, trie_size);
    m->normalized_ = std::string(b.substr(4 + trie_size));
    // transform() reads trie_[0] without a test, so this must come before the loop below.
    if (m->trie_.empty()) return make_error("precompiled charsmap has an empty trie");
    for (int c = 1; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        std::string_view r;
        if (!m->transform(std::string_view(&ch, 1), r)) continue;
        // The offset is stored plus one, so that 0 can mean no replacement.
        m->ascii_[c] = {static_cast<uint32_t>(r.data() - m->normalized_.data()) + 1,
                        static_cast<uint32_t>(r.size())};
    }
    return std::shared_ptr<const PrecompiledCharsMap>(std::move(m));
}

Result<std::shared_ptr<const PrecompiledCharsMap>> PrecompiledCharsMap::from_base64(std::string_view b64) {
    VEMRIX_TRY(std::string bytes, base64_decode(b64));
    return from_bytes(bytes);
}

// Finds the shortest key that starts chunk. It may succeed before the end of chunk, and
// normalize() then replaces the chunk as a whole. out points into normalized_ and lives as long as
// the map; an empty out is still a success and deletes the text.
bool PrecompiledCharsMap::transform(std::string_view chunk, std::string_view& out) const {
    // Double-array trie walk (darts layout); every index is bounds-checked
    // because the map comes from the file.
    auto offset = [](uint32_t unit) -> size_t { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    // Bit 31 stays in the label, so a unit holding a value cannot equal a byte. Unit 0xD61 has
    // label 'a', leaf bit 8 set and offset 0xD61 >> 10 = 3; with bit 9 set too, the offset would
    // be 3 << 8 = 768.
    auto label = [](uint32_t unit) -> uint32_t { return unit & ((1u << 31) | 0xFFu); };
    auto has_leaf = [](uint32_t unit) { return ((unit >> 8) & 1u) == 1u; };
    auto value = [](uint32_t unit) -> uint32_t { return unit & ((1u << 31) - 1); };
    size_t node = 0;
    uint32_t unit = trie_[0];
    node ^= offset(unit);
    for (unsigned char c : chunk) {
        if (c == 0) break;
        node ^= c;
        if (node >= trie_.size()) return false;
        unit = trie_[node];
        if (label(unit) != c) return false;
        node ^= offset(unit);
        if (node >= trie_.size()) return false;
        if (has_leaf(unit)) {
            const size_t index = value(trie_[node]);
            if (index >= normalized_.size()) return false;
            size_t end = normalized_.find('\0', index);
            if (end == std::string::npos) end = normalized_.size();
            const std::string_view r = std::string_view(normalized_).substr(index, end - index);
            // normalize() decodes the result with utf8_next(), so invalid UTF-8 counts as no
            // match.
            if (utf8_invalid_at(r) != std::string_view::npos) return false;
            out = r;
            return true;  // the first (shortest) match is the one used
        }
    }
    return false;
}

void PrecompiledCharsMap::normalize(NormalizedString& s) const {
    const std::string& text = s.get();
    NormalizedString::Rewriter rw(s);
    size_t kept = 0;  // start of the characters not replaced since the last replacement
    // New characters replace old ones one for one; extra new characters are
    // insertions and missing ones are removals charged to the last entry.
    auto replace = [&](size_t from_start, std::string_view from, std::string_view to) {
        rw.keep(kept, from_start);
        kept = from_start + from.size();
        const size_t n = utf8_count(to);
        // One character replaced by "fi" gives diff = 1 and inserted_from = 1: 'f' takes the old
        // place and 'i' is an insertion. Two replaced by one give diff = -1.
        const long diff = static_cast<long>(n) - static_cast<long>(utf8_count(from));
        const size_t inserted_from = diff > 0 ? n - static_cast<size_t>(diff) : n;
        size_t i = 0;
        for (size_t k = 0; i < to.size(); ++k) rw.change(utf8_next(to, i), k >= inserted_from ? 1 : 0);
        if (diff < 0) rw.adjust_last(static_cast<int>(diff));
    };
    bool modified = false;
    size_t g_start = 0;
    while (g_start < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[g_start]);
        // An ASCII character followed by another (or the end) is a grapheme
        // cluster of its own, but for CR LF.
        if (b < 0x80 && (g_start + 1 == text.size() || (static_cast<unsigned char>(text[g_start + 1]) < 0x80 &&
                                                        !(b == '\r' && text[g_start + 1] == '\n')))) {
            const AsciiEntry e = ascii_[b];
            if (e.at != 0) {
                replace(g_start, std::string_view(text).substr(g_start, 1),
                        std::string_view(normalized_).substr(e.at - 1, e.len));
                modified = true;
            }
            ++g_start;
            continue;
        }
        // One extended grapheme cluster.
        size_t i = g_start;
        char32_t prev = utf8_next(text, i);
        // Carried from pair to pair within a cluster and reset for the next one.
        int32_t state = 0;
        size_t g_end = i;
        while (g_end < text.size()) {
            size_t j = g_end;
            const char32_t c = utf8_next(text, j);
            if (grapheme_break(prev, c, &state)) break;
            prev = c;
            g_end = j;
        }
        const std::string_view g = std::string_view(text).substr(g_start, g_end - g_start);
        std::string_view norm;
        // The limit is in bytes: e with U+0301 has 3 and is tried whole. Longer or unmatched
        // clusters go character by character, and characters without a replacement stay.
        if (g.size() < 6 && transform(g, norm)) {
            replace(g_start, g, norm);
            modified = true;
        } else {
            size_t k = 0;
            while (k < g.size()) {
                const size_t from = k;
                utf8_next(g, k);
                const std::string_view part = g.substr(from, k - from);
                if (transform(part, norm)) {
                    replace(g_start + from, part, norm);
                    modified = true;
                }
            }
        }
        g_start = g_end;
    }
    if (!modified) return;
    // Text after the last replacement has not been recorded yet and would be missing from the
    // result.
    rw.keep(kept, text.size());
    rw.finish();
}

}  // namespace vemrix::tokenizer
