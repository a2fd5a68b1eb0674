// What a host hands the C boundary, given arbitrary bytes: C strings checked
// as UTF-8 (and NULL), copies of returned strings and names, glob patterns
// and the per-call search options record with its metadata filter. Besides
// staying inside its memory, each is checked against a plain model of its
// rule: a reference UTF-8 validator, the copy contracts, a memoised matcher of
// the glob subset without brackets and braces, the option defaults.
//
// Input: a 21-byte header (zero-padded when shorter), then fields separated
// by the byte 0x1E:
//   byte 0      bit 0: source_pattern NULL, bit 1: filter_key NULL,
//               bit 2: filter_value NULL, bit 3: no "source" metadata,
//               bit 4: metadata holds the filter key (with field 6 as value)
//   bytes 1-4   mode (int32, little-endian)     bytes 5-12 top_k (uint64)
//   bytes 13-16 use_reranker (int32)            bytes 17-20 threshold (float bits)
//   fields      0 source_pattern, 1 filter_key, 2 filter_value, 3 source
//               value, 4 glob pattern, 5 glob text, 6 metadata value
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/searcher/searcher.h"
#include "capi/search_options.h"
#include "capi/strings.h"
#include "rag/glob.h"
#include "rag/metadata_filter.h"

namespace {

using namespace vemrix;

[[noreturn]] void capi_fuzz_fail() { __builtin_trap(); }
void capi_fuzz_check(bool ok) {
    if (!ok) capi_fuzz_fail();
}

// RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF.
bool capi_fuzz_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp, min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The text a C string carries: its bytes before the first NUL.
std::string_view capi_fuzz_c_text(const std::string& s) {
    return std::string_view(s.c_str(), std::strlen(s.c_str()));
}

// take_cstr, to_owned_cstr and the two name copies on one field.
void capi_fuzz_strings(const std::string& field, size_t cap) {
    capi_fuzz_check(!capi::take_cstr(nullptr));
    const std::string_view text = capi_fuzz_c_text(field);
    const auto taken = capi::take_cstr(field.c_str());
    capi_fuzz_check(taken.has_value() == capi_fuzz_utf8(text));
    if (taken) capi_fuzz_check(taken->data() == field.c_str() && *taken == text);

    // The view may hold NUL bytes: the copy ends at the first.
    char* owned = capi::to_owned_cstr(field);
    capi_fuzz_check(std::strlen(owned) == text.size() && text == owned);
    std::free(owned);

    // Exactly `cap` bytes, so that a write past them is caught.
    char* buf = cap ? static_cast<char*>(std::malloc(cap)) : nullptr;
    const size_t counted = capi::copy_name_counting_bytes(field, buf, cap);
    if (cap == 0) {
        capi_fuzz_check(counted == field.size());
    } else {
        const size_t n = std::min(field.size(), cap - 1);
        capi_fuzz_check(counted == n && buf[n] == '\0' && std::memcmp(buf, field.data(), n) == 0);
    }
    capi_fuzz_check(capi::copy_name_counting_bytes(field, nullptr, cap) == field.size());
    const size_t reported = capi::copy_name_reporting_size(field, buf, cap);
    capi_fuzz_check(reported == field.size() + 1);
    if (cap != 0) {
        const size_t n = std::min(field.size(), cap - 1);
        capi_fuzz_check(buf[n] == '\0' && std::memcmp(buf, field.data(), n) == 0);
    }
    std::free(buf);
}

// One element of a glob pattern without brackets or braces.
struct CapiFuzzGlobElem {
    enum Kind { kByte, kAnyButSlash, kStar, kDoubleStar, kDoubleStarSlash, kFail } kind;
    unsigned char byte = 0;
};

// The elements of `p` as the matcher reads them, or none when `p` holds a
// bracket or a brace (not modelled here).
std::optional<std::vector<CapiFuzzGlobElem>> capi_fuzz_glob_elems(std::string_view p) {
    std::vector<CapiFuzzGlobElem> out;
    for (size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '[' || c == '{') return std::nullopt;
        if (c == '*') {
            if (i + 1 < p.size() && p[i + 1] == '*') {
                if (i + 2 < p.size() && p[i + 2] == '/') {
                    out.push_back({CapiFuzzGlobElem::kDoubleStarSlash});
                    i += 3;
                } else {
                    out.push_back({CapiFuzzGlobElem::kDoubleStar});
                    i += 2;
                }
            } else {
                out.push_back({CapiFuzzGlobElem::kStar});
                ++i;
            }
        } else if (c == '?') {
            out.push_back({CapiFuzzGlobElem::kAnyButSlash});
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) {
                out.push_back({CapiFuzzGlobElem::kFail});
                ++i;
                continue;
            }
            char x = p[i + 1];
            x = x == 'n' ? '\n' : x == 'r' ? '\r' : x == 't' ? '\t' : x == 'b' ? '\b' : x;
            out.push_back({CapiFuzzGlobElem::kByte, static_cast<unsigned char>(x)});
            i += 2;
        } else {
            out.push_back({CapiFuzzGlobElem::kByte, static_cast<unsigned char>(c)});
            ++i;
        }
    }
    return out;
}

// Whether elements [e..] match text [t..]; memoised over (e, t).
bool capi_fuzz_glob_model(const std::vector<CapiFuzzGlobElem>& el, std::string_view text, size_t e,
                          size_t t, std::vector<signed char>& memo) {
    signed char& m = memo[e * (text.size() + 1) + t];
    if (m >= 0) return m != 0;
    bool r;
    if (e == el.size()) {
        r = t == text.size();
    } else {
        const CapiFuzzGlobElem& x = el[e];
        auto rest = [&](size_t te) { return capi_fuzz_glob_model(el, text, e + 1, te, memo); };
        switch (x.kind) {
            case CapiFuzzGlobElem::kByte:
                r = t < text.size() && static_cast<unsigned char>(text[t]) == x.byte && rest(t + 1);
                break;
            case CapiFuzzGlobElem::kAnyButSlash:
                r = t < text.size() && text[t] != '/' && rest(t + 1);
                break;
            case CapiFuzzGlobElem::kFail:
                r = false;
                break;
            case CapiFuzzGlobElem::kStar:
                r = false;
                for (size_t u = t;; ++u) {
                    if (rest(u)) {
                        r = true;
                        break;
                    }
                    if (u == text.size() || text[u] == '/') break;
                }
                break;
            case CapiFuzzGlobElem::kDoubleStar:
                r = false;
                for (size_t u = t; u <= text.size() && !r; ++u) r = rest(u);
                break;
            case CapiFuzzGlobElem::kDoubleStarSlash:
                // Nothing at all, or any run ending in '/'.
                r = rest(t);
                for (size_t u = t; u < text.size() && !r; ++u)
                    if (text[u] == '/') r = rest(u + 1);
                break;
        }
    }
    m = r ? 1 : 0;
    return r;
}

void capi_fuzz_glob(std::string_view pattern, std::string_view text) {
    const bool got = glob_match(pattern, text);
    // A leading "!" inverts, and two cancel.
    capi_fuzz_check(glob_match("!" + std::string(pattern), text) == !got);
    std::string_view plain = pattern;
    bool invert = false;
    while (!plain.empty() && plain.front() == '!') {
        invert = !invert;
        plain.remove_prefix(1);
    }
    if (plain.size() > 64 || text.size() > 64) return;
    const auto elems = capi_fuzz_glob_elems(plain);
    if (!elems) return;
    std::vector<signed char> memo((elems->size() + 1) * (text.size() + 1), -1);
    capi_fuzz_check(got == (capi_fuzz_glob_model(*elems, text, 0, 0, memo) != invert));
}

std::string_view capi_fuzz_field(const std::vector<std::string>& fields, size_t i) {
    return i < fields.size() ? std::string_view(fields[i]) : std::string_view();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 21;
    uint8_t head[kHeader] = {};
    std::memcpy(head, data, std::min(size, kHeader));
    std::vector<std::string> fields(1);
    for (size_t i = std::min(size, kHeader); i < size; ++i) {
        if (data[i] == 0x1E) {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    auto read = [&](size_t at, void* out, size_t n) { std::memcpy(out, head + at, n); };
    const uint8_t flags = head[0];
    VemrixSearchOptions o{};
    uint64_t top_k = 0;
    uint32_t threshold_bits = 0;
    read(1, &o.mode, 4);
    read(5, &top_k, 8);
    read(13, &o.use_reranker, 4);
    read(17, &threshold_bits, 4);
    o.top_k = static_cast<size_t>(top_k);
    std::memcpy(&o.threshold, &threshold_bits, 4);

    // The C strings: fields 0 to 2 for the record (each NULL on its flag bit).
    const std::string pattern(capi_fuzz_field(fields, 0)), key(capi_fuzz_field(fields, 1)),
        value(capi_fuzz_field(fields, 2));
    o.source_pattern = (flags & 1) ? nullptr : pattern.c_str();
    o.filter_key = (flags & 2) ? nullptr : key.c_str();
    o.filter_value = (flags & 4) ? nullptr : value.c_str();
    for (size_t i = 0; i < fields.size() && i < 8; ++i)
        capi_fuzz_strings(fields[i], (head[1 + i] ^ head[9 + i]) % 24);

    // The record, against its defaults and the UTF-8 rule of its strings.
    SearchOptions opts;
    const VemrixErrorCode code = capi::take_options(o, opts);
    auto valid = [](const char* s) {
        return s == nullptr || capi_fuzz_utf8(std::string_view(s, std::strlen(s)));
    };
    const bool all_valid = valid(o.source_pattern) && valid(o.filter_key) && valid(o.filter_value);
    capi_fuzz_check((code == VEMRIX_OK) == all_valid);
    if (code != VEMRIX_OK) {
        capi_fuzz_check(code == VEMRIX_ERROR_INVALID_UTF8);
    } else {
        capi_fuzz_check(opts.mode.has_value() == (o.mode >= 0));
        if (opts.mode)
            capi_fuzz_check(*opts.mode == (o.mode == 0   ? SearchMode::Keyword
                                           : o.mode == 1 ? SearchMode::Semantic
                                                         : SearchMode::Hybrid));
        capi_fuzz_check(opts.top_k == (o.top_k ? std::optional<uint64_t>(o.top_k) : std::nullopt));
        capi_fuzz_check(
            opts.rerank ==
            (o.use_reranker >= 0 ? std::optional<bool>(o.use_reranker != 0) : std::nullopt));
        capi_fuzz_check(opts.threshold.has_value() == (o.threshold > 0.0f));
        const bool has_pattern = o.source_pattern != nullptr;
        const bool has_pair = o.filter_key != nullptr && o.filter_value != nullptr;
        capi_fuzz_check(opts.filter.has_value() == (has_pattern || has_pair));
        if (opts.filter) {
            const MetadataFilter& f = *opts.filter;
            capi_fuzz_check(f.patterns_.size() == (has_pattern ? 1u : 0u));
            capi_fuzz_check(f.required_.size() == (has_pair ? 1u : 0u));
            if (has_pattern) capi_fuzz_check(f.patterns_[0] == capi_fuzz_c_text(pattern));
            if (has_pair) {
                const auto it = f.required_.find(std::string(capi_fuzz_c_text(key)));
                capi_fuzz_check(it != f.required_.end() && it->second == capi_fuzz_c_text(value));
            }

            // The filter on one hit's metadata.
            Metadata md;
            const std::string source(capi_fuzz_field(fields, 3));
            if (!(flags & 8)) md["source"] = source;
            if ((flags & 16) && has_pair)
                md[std::string(capi_fuzz_c_text(key))] = std::string(capi_fuzz_field(fields, 6));
            bool want = true;
            for (const auto& [k, v] : f.required_) {
                const auto it = md.find(k);
                want = want && it != md.end() && it->second == v;
            }
            if (want && has_pattern) {
                const auto it = md.find("source");
                if (it == md.end()) {
                    want = false;
                } else {
                    const std::string& p = f.patterns_[0];
                    const std::string_view name = source_file_name(it->second);
                    want = glob_match(
                        p, p.find('/') != std::string::npos ? std::string_view(it->second) : name);
                }
            }
            capi_fuzz_check(f.matches(md) == want);
        }
        // The candidate count a search with these options asks for.
        const uint64_t docs = top_k ^ threshold_bits;
        const uint64_t k = opts.top_k.value_or(10);
        const bool reranking = opts.rerank.value_or(false);
        const unsigned __int128 asked =
            reranking ? static_cast<unsigned __int128>(k) * 5 : static_cast<unsigned __int128>(k);
        const uint64_t want_n = static_cast<uint64_t>(
            std::min<unsigned __int128>(std::min<unsigned __int128>(asked, UINT64_MAX), docs));
        capi_fuzz_check(search_candidate_count(k, reranking, docs) == want_n);
    }

    // The last ordinary component of a source value lies inside it.
    {
        const std::string source(capi_fuzz_field(fields, 3));
        const std::string_view name = source_file_name(source);
        capi_fuzz_check(name.data() >= source.data() &&
                        name.data() + name.size() <= source.data() + source.size());
        if (name.size() != source.size())
            capi_fuzz_check(!name.empty() && name.find('/') == std::string_view::npos &&
                            name != "." && name != "..");
    }

    // Glob patterns on their own and on the record's pattern.
    capi_fuzz_glob(capi_fuzz_field(fields, 4), capi_fuzz_field(fields, 5));
    capi_fuzz_glob(capi_fuzz_field(fields, 0), capi_fuzz_field(fields, 3));
    return 0;
}
