/*
 * Reads a rope scaling section from JSON or from GGUF metadata into a RopeScalingConfig. The JSON
 * text path parses in two passes: SectionSax builds a value tree while noting where top-level
 * members end, then read_section converts that tree and uses the noted ends to place its errors.
 * An already parsed value goes straight to read_section, without positions. The GGUF path looks up
 * individual metadata keys and fills gaps with defaults. In the JSON paths, null is a successful
 * result that holds no config.
 */
#include "engine/models/rope_scaling_config.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/utils/json_errors.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

namespace {

using json = nlohmann::json;

constexpr const char* kStructName = "struct RopeScalingConfig";

Error type_error(const json& v, std::string_view expected) {
    return make_error("invalid type: {}, expected {}", json_value_description(v), expected);
}

// Integers are accepted too and narrowed through double, so 8 and 8.0 both give 8.0f; null is an
// error here, unlike in read_list.
Result<float> read_f32(const json& v) {
    if (!v.is_number()) return type_error(v, "f32");
    return static_cast<float>(v.get<double>());
}

// A non-negative integer may be held as signed when the value was built in code, hence the second
// branch. A float such as 4096.0 is a type error even though it is whole.
Result<uint64_t> read_usize(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < 0) return make_error("invalid value: integer `{}`, expected usize", i);
        return static_cast<uint64_t>(i);
    }
    return type_error(v, "usize");
}

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.get<std::string>();
}

// null gives an absent list, while [] gives a present but empty one. The first element that is not
// a number fails the whole list.
Result<std::optional<std::vector<float>>> read_list(const json& v) {
    if (v.is_null()) return std::optional<std::vector<float>>();
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<float> out;
    out.reserve(v.size());
    for (const json& e : v) {
        VEMRIX_TRY(float f, read_f32(e));
        out.push_back(f);
    }
    return std::optional<std::vector<float>>(std::move(out));
}

// Member index of a key, or -1 for a key that names no member.
int member_of(std::string_view key) {
    // The order is a contract: these indices select the cases in set_member, the names in
    // member_name and the element positions of the array form.
    static constexpr std::string_view kKeys[] = {
        "factor",    "high_freq_factor", "low_freq_factor", "original_max_position_embeddings",
        "rope_type", "long_factor",      "short_factor"};
    // "type" is an alias of "rope_type". Sharing index 4 makes a section that holds both count as
    // a duplicate.
    if (key == "type") return 4;
    for (int i = 0; i < 7; ++i)
        if (key == kKeys[i]) return i;
    return -1;
}

const char* member_name(int m) {
    static constexpr const char* kNames[] = {
        "factor",    "high_freq_factor", "low_freq_factor", "original_max_position_embeddings",
        "rope_type", "long_factor",      "short_factor"};
    return kNames[m];
}

// Converts one value and stores it in the member with index m. A failed read returns its error
// without a position; read_section appends that.
Status set_member(RopeScalingConfig& c, int m, const json& v) {
    switch (m) {
        case 0: {
            VEMRIX_TRY(c.factor, read_f32(v));
            break;
        }
        case 1: {
            VEMRIX_TRY(c.high_freq_factor, read_f32(v));
            break;
        }
        case 2: {
            VEMRIX_TRY(c.low_freq_factor, read_f32(v));
            break;
        }
        case 3: {
            VEMRIX_TRY(c.original_max_position_embeddings, read_usize(v));
            break;
        }
        case 4: {
            VEMRIX_TRY(c.rope_type, read_string(v));
            break;
        }
        case 5: {
            VEMRIX_TRY(c.long_factor, read_list(v));
            break;
        }
        case 6: {
            VEMRIX_TRY(c.short_factor, read_list(v));
            break;
        }
        default:
            break;
    }
    return ok_status();
}

// Reads the section; `where(i)` gives the position suffix for member value i
// of an object (in document order) or element i of an array.
template <typename Where>
Result<std::optional<RopeScalingConfig>> read_section(const json& v, Where&& where) {
    if (v.is_null()) return std::optional<RopeScalingConfig>();
    RopeScalingConfig c;
    if (v.is_object()) {
        bool seen[7] = {};
        size_t i = 0;
        // nlohmann keeps object members sorted by key; `where` is told the key.
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            const int m = member_of(it.key());
            // Unknown keys are skipped without looking at their values, so extra settings do not
            // fail the load.
            if (m < 0) continue;
            // An object holds a key once, so what trips this is the alias pair. Keys come sorted,
            // so "rope_type" is stored first and the error is placed at "type", though it names
            // `rope_type`.
            if (seen[m])
                return Error(fmt::format("duplicate field `{}`", member_name(m)) + where(it.key()));
            seen[m] = true;
            auto st = set_member(c, m, it.value());
            if (!st.ok()) return Error(st.error().to_string() + where(it.key()));
        }
        return std::optional<RopeScalingConfig>(std::move(c));
    }
    if (v.is_array()) {
        // The array form is positional and may be short; members past its end keep their defaults.
        // For example [8.0, 4.0, 1.0, 8192, "llama3"] sets factor 8, high 4, low 1, original
        // length 8192 and the type, leaving both factor lists unset.
        if (v.size() > 7)
            return Error(
                fmt::format("invalid length {}, expected fewer elements in array", v.size()) +
                where(std::string()));
        for (size_t i = 0; i < v.size(); ++i) {
            auto st = set_member(c, static_cast<int>(i), v[i]);
            if (!st.ok()) return Error(st.error().to_string() + where(std::to_string(i)));
        }
        return std::optional<RopeScalingConfig>(std::move(c));
    }
    return Error(type_error(v, kStructName).message() + where(std::string()));
}

// A char iterator that publishes how far the parser has read.
struct CountingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // The parser works on its own copy of the iterator, so progress goes out through this shared
    // pointer. Null means nothing is published.
    const char** mark = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        // After a read, the mark stands one past the last character consumed.
        if (mark) *mark = p;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// Builds the value and notes where each top-level member or element ended,
// stopping at the first member given twice.
class SectionSax : public nlohmann::json_sax<json> {
  public:
    // Takes the address of the caller's mark rather than its value, because the mark moves while
    // the parser runs. It must outlive this handler.
    SectionSax(const char* const* mark) : mark_(mark) {}

    json root;
    std::string error;
    const char* error_at = nullptr;
    std::map<std::string, const char*> member_end;  // top-level key or element index -> end

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool b) override { return put(json(b)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& s) override { return put(json(s)); }
    bool binary(binary_t& b) override { return put(json::binary(b)); }
    bool start_object(std::size_t) override {
        // Placed in its parent before being pushed, since place() stores into whatever container
        // is on top of the stack.
        json* j = place(json::object());
        stack_.push_back(j);
        // Depth 1 right after the push means this object is the root; for a root array the flag
        // stays false.
        if (stack_.size() == 1) top_is_object_ = true;
        return true;
    }
    bool key(string_t& k) override {
        // Duplicates are checked on the root object's keys alone. In nested objects a repeated key
        // overwrites the earlier value, as do repeated unknown keys at the top. Returning false
        // stops the parse, leaving error and error_at for deserialize.
        if (stack_.size() == 1 && top_is_object_) {
            const int m = member_of(k);
            if (m >= 0 && !seen_.insert(m).second) {
                error = fmt::format("duplicate field `{}`", member_name(m));
                error_at = *mark_;
                return false;
            }
            // Kept apart from key_, which nested keys overwrite; the top-level name is still
            // needed when a nested value closes.
            top_key_ = k;
        }
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        json* j = place(json::array());
        stack_.push_back(j);
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception...] " prefix.
        if (const size_t p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        error = what;
        error_at = *mark_;
        return false;
    }

  private:
    // Stores a new value where the parser is and returns it.
    json* place(json v) {
        // An empty stack means the value is the root itself. Otherwise it is appended to the open
        // array or stored under the latest key of the open object.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    void note_top_value_end() {
        // Depth 1 means a direct child of the root has just been completed. Deeper values are
        // ignored, and closing the root leaves depth 0, so nothing is noted for it. In an array
        // the newest element has index size - 1.
        if (stack_.size() != 1) return;
        if (top_is_object_)
            member_end[top_key_] = *mark_;
        else
            member_end[std::to_string(stack_.back()->size() - 1)] = *mark_;
    }
    bool put(json v) {
        place(std::move(v));
        note_top_value_end();
        return true;
    }
    bool close() {
        // Popping first makes a closed child of the root look like a finished value at depth 1.
        stack_.pop_back();
        note_top_value_end();
        return true;
    }

    const char* const* mark_;
    // Open containers, outermost first. The pointers stay valid because a parent array grows only
    // while it is on top, when no pointer to one of its elements is on the stack.
    std::vector<json*> stack_;
    bool top_is_object_ = false;
    std::string key_, top_key_;
    std::set<int> seen_;
};

// A null position stands for the end of the text.
std::string position_suffix(std::string_view text, const char* at) {
    return json_position_suffix(text, at ? static_cast<size_t>(at - text.data()) : text.size());
}

}  // namespace

// There is no source text here, so errors carry no position suffix.
Result<std::optional<RopeScalingConfig>> RopeScalingConfig::from_json(const json& value) {
    return read_section(value, [](const std::string&) { return std::string(); });
}

Result<std::optional<RopeScalingConfig>> RopeScalingConfig::deserialize(std::string_view text) {
    // Text that is empty or just JSON whitespace gets its own end-of-input message before the
    // parser is started.
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t' ||
                                   text[first] == '\n' || text[first] == '\r'))
        ++first;
    if (first == text.size())
        return Error("EOF while parsing a value" + position_suffix(text, nullptr));

    const char* mark = text.data();
    SectionSax sax(&mark);
    // Only the begin iterator publishes its position; the end iterator is there for comparison.
    CountingIter begin{text.data(), &mark}, end{text.data() + text.size(), nullptr};
    const bool ok = json::sax_parse(begin, end, &sax);
    // Syntax errors and repeated members surface here, ahead of wrong types, which are found in
    // the second pass. So a bad factor early in the text is not reported if the text is also
    // malformed later.
    if (!ok || !sax.error.empty()) return Error(sax.error + position_suffix(text, sax.error_at));
    const char* last = text.data() + text.size();
    return read_section(sax.root, [&](const std::string& key) {
        // Errors about the section as a whole, such as a wrong kind of value or too many elements,
        // have no noted end and point to the end of the text.
        auto it = sax.member_end.find(key);
        return position_suffix(text, it == sax.member_end.end() ? last : it->second);
    });
}

}  // namespace vemrix

namespace vemrix {

// Builds the config from metadata keys under the architecture's prefix. The scaling type decides
// whether there is a config at all: without it the result is empty even if a factor is present,
// and llama_fallback does not apply to it.
std::optional<RopeScalingConfig> rope_scaling_from_gguf(const WeightLoader& loader,
                                                        std::string_view arch,
                                                        uint64_t default_original_max,
                                                        bool llama_fallback) {
    const auto type = loader.get_string(fmt::format("{}.rope.scaling.type", arch));
    if (!type) return std::nullopt;
    // The architecture's own key wins; the "llama." key is tried when that one is absent and the
    // fallback is on. For arch "qwen2" the factor is looked up as qwen2.rope.scaling.factor, then
    // llama.rope.scaling.factor.
    auto f32 = [&](std::string_view suffix) -> std::optional<float> {
        if (auto v = loader.get_f32(fmt::format("{}.{}", arch, suffix))) return v;
        if (llama_fallback) return loader.get_f32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    };
    auto u32 = [&](std::string_view suffix) -> std::optional<uint32_t> {
        if (auto v = loader.get_u32(fmt::format("{}.{}", arch, suffix))) return v;
        if (llama_fallback) return loader.get_u32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    };
    RopeScalingConfig c;
    c.rope_type = std::string(*type);
    // A missing factor becomes 1, which leaves frequencies unstretched. The long and short factor
    // lists are not read here and keep their defaults.
    c.factor = f32("rope.scaling.factor").value_or(1.0f);
    c.low_freq_factor = f32("rope.scaling.low_freq_factor").value_or(1.0f);
    c.high_freq_factor = f32("rope.scaling.high_freq_factor").value_or(1.0f);
    const auto orig = u32("rope.scaling.orig_ctx_len");
    c.original_max_position_embeddings = orig ? *orig : default_original_max;
    return c;
}

}  // namespace vemrix
