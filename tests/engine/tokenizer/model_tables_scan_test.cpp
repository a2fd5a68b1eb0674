// The quick pass over the vocabulary and merges gives exactly what the
// general reader gives (the stream reader never takes the quick pass): the
// same tables, the same errors with the same texts, on the real tokenizers
// and on texts built to sit at the edges of what the pass takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tokenizer/json_reader.h"
#include "engine/tokenizer/model_tables_scan.h"

using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

// Both readers get this same limit, 1048576, so a text that goes past it must fail alike in both.
constexpr size_t kBudget = size_t{1} << 20;

// Everything the model builder reads of a parse, as one text.
std::string describe(const Result<ParsedTokenizerJson>& r) {
    // A failed parse is reduced to its error text, so comparing two descriptions also compares the
    // wording of errors.
    if (!r.ok()) return "error: " + r.error().to_string();
    const StreamedModelParts& m = r->model;
    std::ostringstream o;
    // The shape and the two stored errors are printed even when the parse succeeded, because the
    // model parts can carry an error of their own beside a good tree.
    o << "tree " << r->tree.dump() << "\nshape " << static_cast<int>(m.vocab_shape);
    o << "\nvocab_error " << (m.vocab_error ? m.vocab_error->to_string() : "-");
    o << "\nmerges_error " << (m.merges_error ? m.merges_error->to_string() : "-");
    o << "\nvocab";
    // Entries are listed by position, apart from the ids below, so a difference in their order or
    // number shows even where the ids agree.
    for (size_t e = 0; e < m.vocab.size(); ++e)
        o << " [" << m.vocab.token(static_cast<uint32_t>(e)) << "]";
    // Ids of the entries as added: finish() indexes, so read them through a copy.
    VocabTable v = m.vocab;
    // When finish() refuses the table the ids are left out, and the entries printed above still
    // describe it. Ids that have no token are skipped, so gaps show as missing numbers.
    if (v.finish("v").ok())
        for (uint32_t id = 0; id < v.id_bound(); ++id)
            if (auto t = v.at(id)) o << " " << id << "=" << *t;
    o << "\npieces";
    for (size_t e = 0; e < m.pieces.size(); ++e)
        o << " [" << m.pieces.at(static_cast<uint32_t>(e)) << "]";
    o << "\nscores";
    // The sign bit is printed on its own so that negative zero and zero cannot pass for each
    // other. A score of -3.5E+2 appears as "1:-350" and 0.1 as "0:0.1".
    for (double s : m.scores) o << " " << std::signbit(s) << ":" << s;
    // The flag is printed as well as the entries, since an empty list of merges and an absent one
    // would otherwise look the same.
    o << "\nhas_merges " << m.has_merges << "\nmerges";
    for (size_t i = 0; i < m.merges.size(); ++i)
        o << " [" << m.merges.at(i).first << "|" << m.merges.at(i).second << "]";
    return o.str();
}

// Passing a stream is what selects the general reader; handing over the string itself would let
// the quick pass run and leave nothing to compare against.
std::string general(const std::string& text) {
    std::istringstream in(text);
    return describe(parse_tokenizer_json(in, kBudget));
}

// The string overload tries the quick pass and falls back to the general reader for texts the pass
// does not take.
std::string quick(const std::string& text) { return describe(parse_tokenizer_json(text, kBudget)); }

// Takes the members without their outer braces: "vocab":{"a":0} becomes
// {"model":{"vocab":{"a":0}}}.
std::string model(const std::string& members) { return R"({"model":{)" + members + "}}"; }

}  // namespace

TEST(ModelTablesScan, RealTokenizersAreTakenAndReadAsTheGeneralReaderReadsThem) {
    const auto dir =
        std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "tokenizer" / "golden" / "tokenizers";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path() / "tokenizer.json", std::ios::binary);
        // The file is read in binary so that the bytes reach both readers unchanged. The extra
        // parentheses around the first iterator keep this from being parsed as a function
        // declaration.
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Needed beside the comparison below: if the pass refused the file, both sides would come
        // from the general reader and agree without testing the pass.
        EXPECT_TRUE(scan_model_tables(text).has_value()) << entry.path();
        EXPECT_EQ(quick(text), general(text)) << entry.path();
        ++files;
    }
    // Without a minimum, a directory with no tokenizers in it would pass with nothing compared.
    EXPECT_GE(files, 6u);
}

TEST(ModelTablesScan, EdgeFormsGiveTheGeneralReadersTablesAndErrors) {
    struct Case {
        const char* what;
        std::string text;
        bool taken;  // the quick pass takes it (else the general reader reads it all)
    };
    // Whether a text is taken is separate from whether it is valid. Text after the root is taken
    // and still has to give the general reader's error, while a repeated model is well-formed JSON
    // and is refused. Several cases sit on either side of one limit: the id 2147483647 is taken
    // and 2147483648 is not.
    const std::vector<Case> cases = {
        {"escapes of every kind",
         model(R"("vocab":{"\u0120a":0,"\"":1,"\\":2,"\/":3,"\n\t\r\b\f":4,"\ud83d\ude00":5,"a\u0000b":6,"\u00e9\u4e2d":7})"),
         true},
        {"raw characters of two, three and four bytes",
         model("\"vocab\":{\"\xC3\xA9\":0,\"\xE4\xB8\xAD\":1,\"\xF0\x9F\x98\x80\":2,\"\xF4\x8F\xBF\xBF\":3}"), true},
        {"overlong form", model("\"vocab\":{\"\xC0\x80\":0}"), false},
        {"encoded surrogate", model("\"vocab\":{\"\xED\xA0\x80\":0}"), false},
        {"past U+10FFFF", model("\"vocab\":{\"\xF4\x90\x80\x80\":0}"), false},
        {"cut character", model("\"vocab\":{\"\xE4\xB8\":0}"), false},
        {"raw control character", model("\"vocab\":{\"a\tb\":0}"), false},
        {"lone low surrogate", model(R"("vocab":{"\udc00":0})"), false},
        {"high surrogate without its pair", model(R"("vocab":{"\ud83dx":0})"), false},
        {"unknown escape", model(R"("vocab":{"\x":0})"), false},
        {"largest id", model(R"("vocab":{"a":0,"b":2147483647})"), true},
        {"id past the range", model(R"("vocab":{"a":2147483648})"), false},
        {"negative id", model(R"("vocab":{"a":-1})"), false},
        {"fractional id", model(R"("vocab":{"a":1.0})"), false},
        {"exponent id", model(R"("vocab":{"a":1e2})"), false},
        {"leading zero", model(R"("vocab":{"a":01})"), false},
        {"string id", model(R"("vocab":{"a":"1"})"), false},
        {"repeated token", model(R"("vocab":{"a":0,"b":1,"a":2})"), true},
        {"empty vocabulary and merges", model(R"("vocab":{},"merges":[])"), true},
        {"scores", model(R"("vocab":[["a",-0],["b",-0.0],["c",1e-5],["d",-3.5E+2],["e",0.1],["f",7],["g",-12.345678901234567]])"), true},
        {"score past 64-bit integers", model(R"("vocab":[["a",12345678901234567890]])"), false},
        {"score out of double range", model(R"("vocab":[["a",1e400]])"), false},
        {"piece of three", model(R"("vocab":[["a",0,1]])"), false},
        {"piece without a score", model(R"("vocab":[["a"]])"), false},
        {"object as a piece", model(R"("vocab":[{"a":0}])"), false},
        {"merges in both forms",
         model(R"("vocab":{"a":0,"b":1,"ab":2,"\u0120":3},"merges":["a b",["ab","\u0120"],["\"x","y\\"]])"), true},
        {"merge with two spaces", model(R"("merges":["a  b"])"), false},
        {"merge without a space", model(R"("merges":["ab"])"), false},
        {"pair of one", model(R"("merges":[["a"]])"), false},
        {"pair of three", model(R"("merges":[["a","b","c"]])"), false},
        {"number as a merge", model(R"("merges":[1])"), false},
        {"merges before the vocabulary, spaces everywhere",
         " \n{ \"model\" : { \"merges\" : [ \"a b\" , [ \"a\" , \"b\" ] ] ,\r\n \"vocab\" :\t{ \"a\" : 0 , \"b\" : 1 } , \"type\" : \"BPE\" } } \n",
         true},
        {"escaped member names", model(R"("vo\u0063ab":{"a":0},"merg\u0065s":["a b"])"), true},
        {"vocabulary twice", model(R"("vocab":{"a":0},"vocab":{"b":1})"), false},
        {"model twice", R"({"model":{"vocab":{"a":0}},"model":{"vocab":{"b":1}}})", false},
        {"null vocabulary and merges", model(R"("vocab":null,"merges":null)"), false},
        {"vocabulary elsewhere is not the model's",
         R"({"normalizer":{"vocab":{"x":9},"s":"\"vocab\": {"},"model":{"type":"WordLevel","vocab":{"a":0}},"extra":[{"merges":["q r"]}]})",
         true},
        {"model not an object", R"({"model":[{"vocab":{"a":0}}]})", false},
        {"text after the root", model(R"("vocab":{"a":0})") + " x", true},
        {"root cut short", R"({"model":{"vocab":{"a":0})", false},
        {"bad value beside the tables", model(R"("vocab":{"a":0},"type":tru)"), true},
        {"settings past the budget", [] {
             // The arrays come to 4 + 39999 * 5 = 199999 bytes, the first one having no comma
             // before it. They sit under "normalizer", outside the vocabulary, so the pass still
             // takes the text and the budget is left to the parse that follows.
             std::string arrays;
             for (int i = 0; i < 40000; ++i) arrays += i ? ",[[]]" : "[[]]";
             return R"({"model":{"type":"WordLevel","vocab":{"a":0}},"normalizer":[)" + arrays + "]}";
         }(), true},
        {"byte-order mark", "\xEF\xBB\xBF" + model(R"("vocab":{"a":0})"), false},
        {"array at the root", R"([{"model":{"vocab":{"a":0}}}])", false},
        {"unterminated string", model(R"("vocab":{"a":0,"b)"), false},
    };
    for (const auto& c : cases) {
        // Fixes the decision of the pass itself, so a change that makes it take more or fewer
        // forms fails here even when the results still agree.
        EXPECT_EQ(scan_model_tables(c.text).has_value(), c.taken) << c.what;
        // Holds for refused texts too, which shows that a refusal leaves no trace in the result.
        // The checks are not fatal, so one run reports every case that differs.
        EXPECT_EQ(quick(c.text), general(c.text)) << c.what;
    }
}
