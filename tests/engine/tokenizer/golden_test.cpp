// Conformance against reference encodings: every record of the golden
// directory (and of $VEMRIX_TOKENIZER_GOLDEN_DIR when set) must match.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

// The directory in the test data always comes first. The one from the environment is added to it,
// not put in its place, so the tests walk both.
std::vector<fs::path> golden_dirs() {
    std::vector<fs::path> dirs{fs::path(VEMRIX_TEST_DATA_DIR) / "tokenizer" / "golden"};
    // A variable that is set but empty counts as unset; an empty path would make the tests look
    // for "records" under the working directory.
    if (const char* extra = std::getenv("VEMRIX_TOKENIZER_GOLDEN_DIR"); extra != nullptr && *extra != 0)
        dirs.emplace_back(extra);
    return dirs;
}

// Holds one parsed value per non-empty line, in file order. Empty lines are skipped because
// parsing one would throw, and a malformed line throws out of the calling test.
std::vector<json> read_jsonl(const fs::path& p) {
    std::vector<json> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// Gives each offset as a two-element array, the form the records use: the pairs (0, 3) and (3, 5)
// become [[0,3],[3,5]].
json offsets_json(const Encoding& e) {
    json a = json::array();
    for (const auto& [s, t] : e.offsets) a.push_back({s, t});
    return a;
}

// A token that belongs to no input sequence has an empty optional, which becomes null so that it
// stays distinct from sequence 0.
json sequence_ids_json(const Encoding& e) {
    json a = json::array();
    for (const auto& s : e.sequence_ids()) a.push_back(s ? json(*s) : json(nullptr));
    return a;
}

// Compares the fields the record holds; returns the first difference.
std::string compare_encoding(const Tokenizer& tok, const Encoding& e, const json& r, bool with_decoded) {
    // A field missing from the record counts as equal, so records may hold only some of the
    // fields. Numbers compare by value whatever integer type they are stored in, while arrays must
    // agree in order and length.
    auto diff = [&](const char* field, const json& got) -> std::string {
        if (!r.contains(field)) return "";
        if (r[field] == got) return "";
        return std::string(field) + ": expected " + r[field].dump() + "\n got " + got.dump();
    };
    std::string d;
    if (!(d = diff("ids", json(e.ids))).empty()) return d;
    if (!(d = diff("tokens", json(e.tokens))).empty()) return d;
    if (!(d = diff("offsets", offsets_json(e))).empty()) return d;
    if (!(d = diff("type_ids", json(e.type_ids))).empty()) return d;
    if (!(d = diff("attention_mask", json(e.attention_mask))).empty()) return d;
    if (!(d = diff("special_tokens_mask", json(e.special_tokens_mask))).empty()) return d;
    if (!(d = diff("sequence_ids", sequence_ids_json(e))).empty()) return d;
    // The record may give just the number of overflowing windows without their contents, so the
    // count is checked apart from the windows below.
    if (r.contains("n_overflowing") && r["n_overflowing"] != json(e.overflowing.size()))
        return "n_overflowing: expected " + r["n_overflowing"].dump() + " got " + std::to_string(e.overflowing.size());
    if (r.contains("overflowing")) {
        // Stopping at the shorter list keeps both lookups in range. Windows are compared by a
        // recursive call with decoding off, and the index goes in front of the message, as in
        // "overflowing[1] ids: expected ...".
        for (size_t k = 0; k < r["overflowing"].size() && k < e.overflowing.size(); ++k) {
            d = compare_encoding(tok, e.overflowing[k], r["overflowing"][k], false);
            if (!d.empty()) return "overflowing[" + std::to_string(k) + "] " + d;
        }
    }
    if (with_decoded && r.contains("decoded")) {
        // Decoding starts from the ids just produced, not those in the record. It comes last, so
        // when the record holds ids they have already been found equal and a difference here
        // points at decode.
        auto dec = tok.decode(e.ids, true);
        if (!dec.ok()) return "decode failed: " + dec.error().to_string();
        if (r["decoded"] != json(*dec)) return "decoded: expected " + r["decoded"].dump() + "\n got " + json(*dec).dump();
    }
    return "";
}

// Counts the records of one file. An empty diff means a match; the counts cover every record, but
// only the first eight messages are kept so that a broad failure stays readable.
struct Tally {
    size_t same = 0, total = 0;
    std::vector<std::string> failures;
    void add(const std::string& where, const std::string& diff) {
        ++total;
        if (diff.empty()) {
            ++same;
        } else if (failures.size() < 8) {
            failures.push_back(where + ": " + diff);
        }
    }
};

// The kept messages are added as separate failures, then the counts are compared, which also
// covers mismatches past the eighth. None of these checks is fatal, so the caller goes on to the
// next file.
void report(const std::string& name, const Tally& t) {
    std::printf("[golden] %-28s %zu / %zu identical\n", name.c_str(), t.same, t.total);
    for (const auto& f : t.failures) ADD_FAILURE() << name << " " << f;
    EXPECT_EQ(t.same, t.total) << name;
}

Result<Tokenizer> load(const fs::path& dir, const std::string& name) {
    return Tokenizer::from_file((dir / "tokenizers" / name / "tokenizer.json").string());
}

// Absent keys take the defaults written here: length 512, no stride, longest first, cutting on the
// right. A key that is present with a value of the wrong type, null included, throws.
TruncationParams truncation_of(const json& o) {
    TruncationParams p;
    p.max_length = o.value("max_length", 512);
    p.stride = o.value("stride", 0);
    const std::string strategy = o.value("strategy", "LongestFirst");
    // Any other strategy name ends up as LongestFirst, so a new strategy needs its own branch
    // here.
    p.strategy = strategy == "OnlyFirst"    ? TruncationStrategy::OnlyFirst
                 : strategy == "OnlySecond" ? TruncationStrategy::OnlySecond
                                            : TruncationStrategy::LongestFirst;
    p.direction = o.value("direction", "right") == "left" ? Direction::Left : Direction::Right;
    return p;
}

PaddingParams padding_of(const json& o) {
    PaddingParams p;
    // A max_length that is not null selects a fixed length even if the strategy says otherwise. A
    // record with the strategy "Fixed" must therefore carry max_length, which is read in both
    // cases. Without either, the PaddingParams defaults for the length stand.
    if (o.value("strategy", "BatchLongest") == "Fixed" || (o.contains("max_length") && !o["max_length"].is_null())) {
        p.batch_longest = false;
        p.fixed_length = o["max_length"].get<size_t>();
    }
    p.direction = o.value("direction", "right") == "left" ? Direction::Left : Direction::Right;
    p.pad_id = o.value("pad_id", 0u);
    p.pad_type_id = o.value("pad_type_id", 0u);
    p.pad_token = o.value("pad_token", std::string("[PAD]"));
    return p;
}

}  // namespace

// Each records file is named after the tokenizer it belongs to, and gets one Tally of its own. A
// missing records directory or a tokenizer that does not load ends the whole test, while a
// differing record is only tallied.
TEST(TokenizerGolden, EncodeAndDecodeMatchReference) {
    for (const auto& dir : golden_dirs()) {
        ASSERT_TRUE(fs::is_directory(dir / "records")) << dir;
        for (const auto& entry : fs::directory_iterator(dir / "records")) {
            const std::string file = entry.path().filename().string();
            // Options files also end in ".jsonl", so they have to be excluded by their longer
            // ending; their records have another layout and are read by the next test.
            if (file.size() < 6 || file.ends_with(".options.jsonl") || !file.ends_with(".jsonl")) continue;
            // Drops the six characters of ".jsonl": "gpt2.jsonl" has ten, which leaves "gpt2".
            const std::string name = file.substr(0, file.size() - 6);
            auto tok = load(dir, name);
            ASSERT_TRUE(tok.ok()) << name << ": " << tok.error().to_string();
            Tally t;
            for (const auto& r : read_jsonl(entry.path())) {
                // The suffix tells apart two records of the same text encoded with and without
                // special tokens.
                const std::string where = r.value("text_id", "?") + (r["add_special_tokens"].get<bool>() ? "+sp" : "");
                auto e = tok->encode(r["text"].get<std::string>(), r["add_special_tokens"].get<bool>());
                t.add(where, e.ok() ? compare_encoding(*tok, *e, r, true) : "encode failed: " + e.error().to_string());
            }
            report(name, t);
        }
    }
}

TEST(TokenizerGolden, OptionsMatchReference) {
    for (const auto& dir : golden_dirs()) {
        for (const auto& entry : fs::directory_iterator(dir / "records")) {
            const std::string file = entry.path().filename().string();
            if (!file.ends_with(".options.jsonl")) continue;
            // ".options.jsonl" is 14 characters long, so "gpt2.options.jsonl" gives "gpt2", the
            // same directory name the plain records use.
            const std::string name = file.substr(0, file.size() - 14);
            auto loaded = load(dir, name);
            ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().to_string();
            Tally t;
            for (const auto& r : read_jsonl(entry.path())) {
                // Truncation and padding are set on a copy, so the settings of one record do not
                // carry over to the next and the file is loaded only once.
                Tokenizer tok = *loaded;
                const std::string where = r.value("case", "?");
                const json& opt = r["options"];
                std::string setup_error;
                if (opt.contains("truncation") && !opt["truncation"].is_null()) {
                    auto st = tok.set_truncation(truncation_of(opt["truncation"]));
                    if (!st.ok()) setup_error = st.error().to_string();
                }
                if (opt.contains("padding") && !opt["padding"].is_null()) tok.set_padding(padding_of(opt["padding"]));
                const bool add = r["add_special_tokens"].get<bool>();
                const std::string kind = r["kind"].get<std::string>();
                std::string diff;
                // Settings that are refused satisfy a record that expects an error, and nothing is
                // encoded. In this and the later branches it is enough that an error occurs; its
                // text is not compared.
                if (!setup_error.empty()) {
                    diff = r.contains("error") ? "" : "setup failed: " + setup_error;
                } else if (kind == "batch") {
                    std::vector<std::string> texts = r["texts"].get<std::vector<std::string>>();
                    auto res = tok.encode_batch(texts, add);
                    if (r.contains("error")) {
                        diff = res.ok() ? "expected an error: " + r["error"].dump() : "";
                    } else if (!res.ok()) {
                        diff = "encode failed: " + res.error().to_string();
                    } else if (res->size() != r["encodings"].size()) {
                        diff = "batch size differs";
                    } else {
                        // Stops at the first encoding that differs, since a record yields one
                        // message.
                        for (size_t k = 0; k < res->size() && diff.empty(); ++k) {
                            // A batch record keeps its decoded texts in a list beside the
                            // encodings. Copying entry k into a copy of encoding k gives
                            // compare_encoding the layout of a single record.
                            json rk = r["encodings"][k];
                            rk["decoded"] = r["decoded"][k];
                            diff = compare_encoding(tok, (*res)[k], rk, true);
                        }
                    }
                } else {
                    // Every kind other than "batch" and "pair" is encoded as a single text.
                    Result<Encoding> res = kind == "pair"
                                               ? tok.encode_pair(r["text"].get<std::string>(),
                                                                 r["text_pair"].get<std::string>(), add)
                                               : tok.encode(r["text"].get<std::string>(), add);
                    if (r.contains("error")) {
                        diff = res.ok() ? "expected an error: " + r["error"].dump() : "";
                    } else {
                        diff = res.ok() ? compare_encoding(tok, *res, r, true) : "encode failed: " + res.error().to_string();
                    }
                }
                t.add(where, diff);
            }
            report(name + " (options)", t);
        }
    }
}
