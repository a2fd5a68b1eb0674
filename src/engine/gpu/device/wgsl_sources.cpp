/*
 * Builds complete WGSL shader texts from embedded sources by splicing in the pieces named on
 * #include lines. wgsl_source answers from a cache under a mutex and on a miss calls compose_wgsl,
 * which has compose_at recurse through the includes and then stops on a text that still holds an
 * opening {{ of a mark. The sources come through a lookup argument, so composing is not tied to
 * the embedded table that wgsl_source passes. Malformed directives, unknown paths and unused keys
 * stop through invariant_stopf; no error value is returned.
 */
#include "engine/gpu/device/wgsl_sources.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

namespace {

// The root source is depth 0, so eight levels of includes below it are accepted and a ninth stops.
// The same bound ends the recursion when a source includes itself, directly or in a ring.
constexpr int kMaxIncludeDepth = 8;
constexpr std::string_view kIncludeDirective = "#include";

std::optional<std::string_view> embedded_wgsl(std::string_view path) {
    for (size_t i = 0; i < kWgslSourceCount; ++i)
        if (path == kWgslSources[i].path) return std::string_view(kWgslSources[i].source);
    return std::nullopt;
}

struct WgslInclude {
    std::string path;
    std::vector<std::pair<std::string, std::string>> values;
};

// `#include "PATH" KEY=VALUE ...` (after the directive word).
WgslInclude parse_wgsl_include(std::string_view from, std::string_view rest) {
    WgslInclude inc;
    const auto fail = [&](const char* why) {
        invariant_stopf("WGSL source '{}': {} in #include{}", from, why, rest);
    };
    size_t i = rest.find_first_not_of(' ');
    if (i == std::string_view::npos || rest[i] != '"') fail("no quoted path");
    const size_t close = rest.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) fail("no quoted path");
    inc.path = std::string(rest.substr(i + 1, close - i - 1));
    i = close + 1;
    while (true) {
        i = rest.find_first_not_of(' ', i);
        if (i == std::string_view::npos) break;
        // For the last token find returns npos, so the end is clamped to the length of rest.
        const size_t end = std::min(rest.find(' ', i), rest.size());
        const std::string_view token = rest.substr(i, end - i);
        const size_t eq = token.find('=');
        if (eq == 0 || eq == std::string_view::npos || eq + 1 == token.size())
            fail("a value that is not KEY=VALUE");
        for (char c : token.substr(0, eq))
            if (!((c >= 'A' && c <= 'Z') || c == '_')) fail("a key that is not upper case");
        inc.values.emplace_back(std::string(token.substr(0, eq)),
                                std::string(token.substr(eq + 1)));
        i = end;
    }
    return inc;
}

std::string compose_at(std::string_view path, const WgslLookup& lookup, int depth) {
    if (depth > kMaxIncludeDepth)
        invariant_stopf("WGSL source '{}': includes nested more than {} deep", path,
                        kMaxIncludeDepth);
    const std::optional<std::string_view> text = lookup(path);
    if (!text) invariant_stopf("WGSL source '{}' is not embedded in the library", path);
    std::string out;
    out.reserve(text->size());
    for (size_t start = 0; start < text->size();) {
        const size_t nl = text->find('\n', start);
        // The newline stays part of the line, so ordinary lines are copied byte for byte.
        const size_t end = nl == std::string_view::npos ? text->size() : nl + 1;
        const std::string_view line = text->substr(start, end - start);
        start = end;
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string_view::npos ||
            line.substr(first, kIncludeDirective.size()) != kIncludeDirective) {
            out.append(line);
            continue;
        }
        std::string_view rest = line.substr(first + kIncludeDirective.size());
        // Without this trim the line ending would become part of the last value.
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' '))
            rest.remove_suffix(1);
        const WgslInclude inc = parse_wgsl_include(path, rest);
        // The piece is composed with its own includes before the values go in, so a key also
        // reaches marks that a deeper include passed up, as in WIDTH={{WIDTH}}.
        std::string body = compose_at(inc.path, lookup, depth + 1);
        for (const auto& [key, value] : inc.values) {
            const std::string mark = "{{" + key + "}}";
            size_t at = body.find(mark);
            if (at == std::string::npos)
                invariant_stopf("WGSL source '{}': '{}' does not use {}", path, inc.path, key);
            // The search resumes after the inserted text. With WIDTH={{WIDTH}} the value equals
            // the mark, and searching again from the same place would never end.
            for (; at != std::string::npos; at = body.find(mark, at + value.size()))
                body.replace(at, mark.size(), value);
        }
        // The directive's own newline was dropped with its line; without this one, the piece's
        // last line would run into the includer's next line.
        if (!body.empty() && body.back() != '\n') body.push_back('\n');
        out.append(body);
    }
    return out;
}

}  // namespace

std::string compose_wgsl(std::string_view path, const WgslLookup& lookup) {
    std::string text = compose_at(path, lookup, 0);
    // A piece may hand its own values on to the pieces it includes: only the
    // whole shader must have none left.
    if (const size_t left = text.find("{{"); left != std::string::npos)
        invariant_stopf("WGSL source '{}' leaves {} without a value", path,
                        text.substr(left, text.find("}}", left) + 2 - left));
    return text;
}

std::string_view wgsl_source(std::string_view path) {
    // Composed once per path; the map's strings stay where they are.
    static std::mutex mu;
    static std::map<std::string, std::string, std::less<>> composed;
    // The lock is held while composing too, so two threads asking for the same new path cannot
    // both build it.
    std::lock_guard<std::mutex> g(mu);
    if (auto it = composed.find(path); it != composed.end()) return it->second;
    std::string text = compose_wgsl(path, embedded_wgsl);
    return composed.emplace(std::string(path), std::move(text)).first->second;
}

std::vector<std::string_view> wgsl_source_paths() {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < kWgslSourceCount; ++i) out.emplace_back(kWgslSources[i].path);
    return out;
}

}  // namespace vemrix
