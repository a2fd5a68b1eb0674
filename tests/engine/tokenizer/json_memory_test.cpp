// Memory of loading tokenizer.json: the real files and generated wide ones
// (long vocabularies and merge lists of short tokens, wide arrays where
// settings or unread keys go) peak at most four times the file's size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer.h"
#include "support/sanitizer.h"

using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

// Resident memory high-water mark (Linux): reset to the current size, then
// read in bytes. Under AddressSanitizer freed blocks stay resident in its
// quarantine, so there are no figures.
constexpr bool kJsonRssMeaningful = vemrix::testing::kResidentMemoryMeaningful;

bool json_reset_peak_rss() {
    if (!kJsonRssMeaningful) return false;
    malloc_trim(0);
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

size_t json_peak_rss() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Peak growth of resident memory while `path` loads (the tokenizer kept
// until the measure is read); `ok` says whether it loaded.
size_t json_load_peak(const std::string& path, bool& ok) {
    json_reset_peak_rss();
    const size_t before = json_peak_rss();
    auto t = Tokenizer::from_file(path);
    const size_t peak = json_peak_rss();
    ok = t.ok();
    return peak > before ? peak - before : 0;
}

// A code point of the CJK block as UTF-8 (three bytes).
std::string json_cjk(size_t k) {
    const char32_t c = 0x4E00 + static_cast<char32_t>(k % 20000);
    std::string s;
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return s;
}

// A byte-level BPE of `n` two-character merges of CJK characters (the
// shape of the largest real merge lists, at its most compact).
std::string json_wide_bpe(size_t n, bool merges_as_pairs) {
    const size_t chars = 1500;
    std::string s = "{\"model\":{\"type\":\"BPE\",\"vocab\":{";
    size_t id = 0;
    for (size_t k = 0; k < chars; ++k)
        s += (k ? ",\"" : "\"") + json_cjk(k) + "\":" + std::to_string(id++);
    for (size_t m = 0; m < n; ++m)
        s += ",\"" + json_cjk(m / chars) + json_cjk(m % chars) + "\":" + std::to_string(id++);
    s += "},\"merges\":[";
    for (size_t m = 0; m < n; ++m) {
        if (m) s += ",";
        s += merges_as_pairs ? "[\"" + json_cjk(m / chars) + "\",\"" + json_cjk(m % chars) + "\"]"
                             : "\"" + json_cjk(m / chars) + " " + json_cjk(m % chars) + "\"";
    }
    return s + "]}}";
}

std::string json_write_temp(const std::string& name, const std::string& text) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vemrix_json_memory_" + name + ".json");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace

TEST(TokenizerJsonMemory, LoadingPeaksWithinFourTimesTheFile) {
    if (!json_reset_peak_rss() || json_peak_rss() == 0)
        GTEST_SKIP() << "no resident memory figures here";
    struct Case {
        std::string name, path;
        bool loads;
        bool temp;
    };
    std::vector<Case> cases;
    const auto golden =
        std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "tokenizer" / "golden" / "tokenizers";
    for (const auto& entry : std::filesystem::directory_iterator(golden))
        cases.push_back({entry.path().filename().string(),
                         (entry.path() / "tokenizer.json").string(), true, false});
    // Long vocabularies and merge lists of short tokens.
    cases.push_back(
        {"merges as pairs", json_write_temp("pairs", json_wide_bpe(120000, true)), true, true});
    cases.push_back({"merges as strings", json_write_temp("strings", json_wide_bpe(120000, false)),
                     true, true});
    // Wide arrays of empty arrays: in a setting (refused past its budget),
    // under a key nobody reads, and as vocabulary and merges entries.
    std::string arrays;
    for (int i = 0; i < 1000000; ++i) arrays += i ? ",[[]]" : "[[]]";
    const std::string model = R"({"type":"WordLevel","vocab":{"a":0},"unk_token":"a"})";
    cases.push_back(
        {"arrays in a setting",
         json_write_temp("setting", R"({"model":)" + model + R"(,"normalizer":[)" + arrays + "]}"),
         false, true});
    cases.push_back(
        {"arrays under an unread key",
         json_write_temp("unread", R"({"model":)" + model + R"(,"extra":[)" + arrays + "]}"), true,
         true});
    cases.push_back(
        {"arrays as vocabulary",
         json_write_temp("vocab", R"({"model":{"type":"Unigram","vocab":[)" + arrays + "]}}"),
         false, true});
    cases.push_back(
        {"arrays as merges",
         json_write_temp("merges",
                         R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[)" + arrays + "]}}"),
         false, true});
    // Tables built once per process (Unicode data, compiled patterns) are
    // not counted against the first file.
    for (const auto& c : cases) {
        if (!c.temp) {
            ASSERT_TRUE(Tokenizer::from_file(c.path).ok()) << c.name;
        }
    }
    for (const auto& c : cases) {
        const size_t size = std::filesystem::file_size(c.path);
        bool ok = false;
        const size_t peak = json_load_peak(c.path, ok);
        if (c.temp) std::filesystem::remove(c.path);
        std::printf("[memory] %-36s %9zu bytes: peak %9zu bytes, %.2f times\n", c.name.c_str(),
                    size, peak, static_cast<double>(peak) / static_cast<double>(size));
        EXPECT_EQ(ok, c.loads) << c.name;
        EXPECT_LE(peak, 4 * size) << c.name;
    }
}

// The vocabulary and merges are read while the file is parsed: in any order
// of the model's members, with repeated entries and bad ones reported by
// their place, from a string and from a file alike.
TEST(TokenizerJsonReader, StreamedPartsReadAsTheTreeDid) {
    auto load_both = [](const std::string& text) {
        auto from_string = Tokenizer::from_json_string(text);
        const std::string path = json_write_temp("reader", text);
        auto from_file = Tokenizer::from_file(path);
        std::filesystem::remove(path);
        EXPECT_EQ(from_string.ok(), from_file.ok()) << text;
        if (!from_string.ok() && !from_file.ok()) {
            EXPECT_EQ(from_string.error().to_string(), from_file.error().to_string());
        }
        return from_string;
    };
    // Merges before the vocabulary, the subword prefix after both.
    auto bpe = load_both(
        R"({"model":{"merges":["a ##b",["ab","##c"]],"vocab":{"a":0,"##b":1,"##c":2,"ab":3,"abc":4},)"
        R"("type":"BPE","continuing_subword_prefix":"##"},"version":"1.0","extra":[[{"x":[1,2]}]]})");
    ASSERT_TRUE(bpe.ok()) << bpe.error().to_string();
    EXPECT_EQ(bpe->encode("abc", false)->ids, (std::vector<uint32_t>{4}));
    // A repeated token keeps its last id; ids without a token have none.
    auto repeated =
        load_both(R"({"model":{"type":"WordLevel","vocab":{"a":0,"b":1,"a":2},"unk_token":"b"}})");
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ(repeated->token_to_id("a"), 2u);
    EXPECT_EQ(repeated->id_to_token(2), "a");
    EXPECT_EQ(repeated->id_to_token(0), std::nullopt);
    EXPECT_EQ(repeated->vocab_size(false), 3u);
    // A repeated piece is found as its first; every piece keeps its id.
    auto pieces = load_both(
        R"({"model":{"type":"Unigram","vocab":[["a",-1],["a",-2],["b",-3]],"unk_id":2}})");
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(pieces->token_to_id("a"), 0u);
    EXPECT_EQ(pieces->id_to_token(1), "a");
    // Bad entries name their place; null parts count as absent.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"model":{"type":"BPE","vocab":{"a":0,"x":"1"},"merges":[]}})", R"(model.vocab["x"])"},
        {R"({"model":{"type":"BPE","vocab":{"a":0,"x":[1]},"merges":[]}})", R"(model.vocab["x"])"},
        {R"({"model":{"type":"BPE","vocab":{"a":0,"x":4294967296}}})", R"(model.vocab["x"])"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a a",5]}})", "model.merges[1]"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a  a"]}})", "model.merges[0]"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[["a","a","a"]]}})", "model.merges[0]"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})", "model.merges"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":"a a"}})", "model.merges"},
        {R"({"model":{"type":"Unigram","vocab":[["a",-1],["b"]]}})", "model.vocab[1]"},
        {R"({"model":{"type":"Unigram","vocab":[["a",-1],[["b"],1]]}})", "model.vocab[1]"},
        {R"({"model":{"type":"Unigram","vocab":{"a":1}}})", "model.vocab"},
        {R"({"model":{"type":"WordLevel","vocab":[["a",1]]}})", "model.vocab"},
        {R"({"model":{"type":"WordLevel","vocab":null}})", "model.vocab"},
        {R"({"model":{"type":"WordLevel","vocab":{"a":0,"b":5000000}}})", "model.vocab"},
        {R"({"model":{"type":"WordLevel","vocab":{"a":0}},"normalizer":{"type":1}})", "normalizer"},
        {R"({"model":{"type":"WordLevel","vocab":{"a":0}}, "decoder":)", "not valid JSON"},
        {R"([{"model":{}}])", "(root)"},
    };
    for (const auto& [text, where] : bad) {
        auto t = load_both(text);
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_NE(t.error().to_string().find(where), std::string::npos) << text << "\n"
                                                                        << t.error().to_string();
    }
}
