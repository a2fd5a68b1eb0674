/*
 * Exercises `cached_file_damage`, which returns a reason when a file on disk cannot be a complete
 * file of the given format, and nothing when it can. The table test builds byte strings in memory,
 * writes them one after another to the same scratch path and compares each verdict, so a verdict
 * left over from the previous case would show. The other tests cover paths that cannot be read as
 * files and repeated calls on a file that changes between them.
 */
#include "engine/hub/cached_file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
namespace tw = ::vemrix::testing;

// A one-tensor safetensors file whose header places `data_end` bytes of data
// while `data_bytes` follow it.
std::vector<uint8_t> damage_safetensors(std::uint64_t data_end, std::size_t data_bytes,
                                        const std::string& extra = "") {
    // `extra` is spliced in directly after the opening brace, so it has to end with its own comma,
    // as the metadata case does. A U8 element takes one byte, so shape and offsets agree for every
    // `data_end`; only `data_bytes` decides whether the data is complete, as with 16 and 16
    // against 16 and 15.
    const std::string header = "{" + extra + "\"w\":{\"dtype\":\"U8\",\"shape\":[" +
                               std::to_string(data_end) + "],\"data_offsets\":[0," +
                               std::to_string(data_end) + "]}}";
    return tw::safetensors_bytes(header, std::vector<uint8_t>(data_bytes, 7));
}

std::vector<uint8_t> damage_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Requires n <= bytes.size(), since the end iterator is formed without a check.
std::vector<uint8_t> damage_prefix(const std::vector<uint8_t>& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// What a cut or a garbled copy leaves is damage; a whole file is not, and
// neither is a whole file that uses what the loaders refuse (fetching it
// again would bring the same bytes).
TEST(CachedFileDamage, Table) {
    struct Case {
        const char* what;
        CachedFileFormat format;
        std::vector<uint8_t> bytes;
        bool damaged;
    };
    const std::vector<uint8_t> whole = damage_safetensors(16, 16);
    // A safetensors file opens with its header length as eight little-endian bytes. Byte 0 set to
    // 100 therefore means 100, and byte 4 set to 1 in `huge_header` means 2^32.
    std::vector<uint8_t> long_header(8, 0);
    long_header[0] = 100;  // 100 header bytes, but the file ends first
    long_header.push_back('{');
    long_header.push_back('}');
    // The first eight bytes stay as they were, so the header length is still right for the file
    // and only the parsing of the header text can reveal the damage.
    std::vector<uint8_t> header_not_json = whole;
    std::fill(header_not_json.begin() + 8, header_not_json.end(), '[');
    // Two C64 elements of 8 bytes fill the 16 bytes exactly, so nothing is missing and the type
    // name is the one unusual thing about the file.
    std::vector<uint8_t> unknown_dtype = tw::safetensors_bytes(
        R"({"w":{"dtype":"C64","shape":[2],"data_offsets":[0,16]}})", std::vector<uint8_t>(16, 1));
    std::vector<uint8_t> huge_header(8, 0);
    huge_header[4] = 1;  // a 4 GiB header: longer than the file

    std::vector<float> values(64, 0.5f);
    tw::GgufWriter gguf_writer;
    gguf_writer.llama_geometry("llama", 8, 2, 2).add_f32("token_embd.weight", {8, 8}, values);
    const std::vector<uint8_t> gguf = gguf_writer.bytes();
    tw::GgufWriter swapped;
    swapped.big_endian().add_f32("t", {2}, values);
    // Only the recorded offset is moved: 1 << 20 points a mebibyte into a file that is far
    // smaller.
    tw::GgufWriter misplaced;
    misplaced.add_f32("t", {8}, values).override_offset("t", 1 << 20);

    // The cuts of `whole` land in different places: 4 bytes leave half of the length field, 8
    // leave the field without a header, and 40 leave the field and 32 bytes of header text.
    // Surplus bytes after the data are accepted while a single missing one is damage, hence the
    // opposite verdicts for 20 and 15 data bytes behind a header that asks for 16.
    const Case cases[] = {
        {"safetensors whole", CachedFileFormat::Safetensors, whole, false},
        {"safetensors with bytes past the data", CachedFileFormat::Safetensors,
         damage_safetensors(16, 20), false},
        {"safetensors with metadata", CachedFileFormat::Safetensors,
         damage_safetensors(16, 16, "\"__metadata__\":{\"format\":\"pt\"},"), false},
        {"safetensors of an unknown element type", CachedFileFormat::Safetensors, unknown_dtype,
         false},
        {"safetensors empty", CachedFileFormat::Safetensors, {}, true},
        {"safetensors cut at 4 bytes", CachedFileFormat::Safetensors, damage_prefix(whole, 4),
         true},
        {"safetensors cut at 8 bytes", CachedFileFormat::Safetensors, damage_prefix(whole, 8),
         true},
        {"safetensors cut inside the header", CachedFileFormat::Safetensors,
         damage_prefix(whole, 40), true},
        {"safetensors header longer than the file", CachedFileFormat::Safetensors, long_header,
         true},
        {"safetensors header length beyond any limit", CachedFileFormat::Safetensors, huge_header,
         true},
        {"safetensors zero header length", CachedFileFormat::Safetensors,
         std::vector<uint8_t>(8, 0), true},
        {"safetensors header not JSON", CachedFileFormat::Safetensors, header_not_json, true},
        {"safetensors one data byte short", CachedFileFormat::Safetensors,
         damage_safetensors(16, 15), true},
        {"safetensors data placed past any file", CachedFileFormat::Safetensors,
         damage_safetensors(std::uint64_t{1} << 62, 4), true},
        {"text as safetensors", CachedFileFormat::Safetensors,
         damage_bytes("weights of some other kind"), true},
        {"JSON object", CachedFileFormat::Json, damage_bytes("{\"a\":[1,2]}  \n"), false},
        {"JSON empty", CachedFileFormat::Json, {}, true},
        {"JSON cut", CachedFileFormat::Json, damage_bytes("{\"weight_map\":{\"a\":"), true},
        {"JSON with trailing text", CachedFileFormat::Json, damage_bytes("{} x"), true},
        {"JSON zeroed", CachedFileFormat::Json, std::vector<uint8_t>(64, 0), true},
        {"GGUF whole", CachedFileFormat::Gguf, gguf, false},
        {"GGUF big-endian", CachedFileFormat::Gguf, swapped.bytes(), false},
        {"GGUF cut inside the magic", CachedFileFormat::Gguf, damage_prefix(gguf, 3), true},
        {"GGUF other magic", CachedFileFormat::Gguf, damage_bytes("GGML\x03\0\0\0"), true},
        {"GGUF cut inside the header", CachedFileFormat::Gguf, damage_prefix(gguf, 40), true},
        {"GGUF cut inside the data", CachedFileFormat::Gguf, damage_prefix(gguf, gguf.size() - 1),
         true},
        {"GGUF tensor placed past the end", CachedFileFormat::Gguf, misplaced.bytes(), true},
    };
    tw::ScratchDir dir("cached_file_damage");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / "file";
        tw::write_file(p, c.bytes);
        const auto damage = cached_file_damage(p, c.format);
        EXPECT_EQ(damage.has_value(), c.damaged) << damage.value_or("");
        // Every reason names the file.
        if (damage) {
            // `rfind` with start 0 can match only at the very beginning, so this is a prefix test:
            // the reason must open with the quoted path and a colon.
            EXPECT_EQ(damage->rfind("\"" + p.string() + "\": ", 0), 0u) << *damage;
        }
    }
}

TEST(CachedFileDamage, MissingAndSpecialFilesCannotBeRead) {
    tw::ScratchDir dir("cached_file_special");
    EXPECT_TRUE(cached_file_damage(dir / "missing.json", CachedFileFormat::Json));
    const fs::path fifo = dir / "config.json";
    // The owner may read the FIFO, so a refusal comes from what the file is and not from its
    // permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A check that simply opened the path would hang at this call, before the time limit below
    // could report it.
    const auto damage = cached_file_damage(fifo, CachedFileFormat::Json);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(damage);
    EXPECT_NE(damage->find(fifo.string()), std::string::npos) << *damage;
}

// A file found readable is remembered only while it stays the same file.
TEST(CachedFileDamage, AVerdictFollowsTheFileItWasMadeOn) {
    tw::ScratchDir dir("cached_file_verdict");
    const fs::path p = dir / "model.safetensors";
    const std::vector<uint8_t> whole = damage_safetensors(16, 16);
    tw::write_file(p, whole);
    EXPECT_FALSE(cached_file_damage(p, CachedFileFormat::Safetensors));
    // The file is unchanged, so this call may be answered from the remembered verdict and has to
    // agree with the first.
    EXPECT_FALSE(cached_file_damage(p, CachedFileFormat::Safetensors));
    // Dropping one byte leaves the path and the header as they were, so a verdict remembered by
    // path alone would still call the file readable.
    fs::resize_file(p, whole.size() - 1);
    EXPECT_TRUE(cached_file_damage(p, CachedFileFormat::Safetensors));
    // Rewritten whole in place: readable again.
    tw::write_file(p, whole);
    EXPECT_FALSE(cached_file_damage(p, CachedFileFormat::Safetensors));
    // The same bytes read as another format are judged afresh.
    EXPECT_TRUE(cached_file_damage(p, CachedFileFormat::Json));
}

}  // namespace
}  // namespace vemrix
