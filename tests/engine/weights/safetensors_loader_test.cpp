// Safetensors single files and shards, the header reader and every failure message.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/log.h"
#include "engine/weights/safetensors_loader.h"
#include "engine/weights/weight_index.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::SafetensorsWriter;
using testing::ScratchDir;

// Gives consecutive whole numbers from start, so iota_floats(3, 20) is {20, 21, 22}. Different
// starts let a test tell by value which tensor's bytes it was handed, and small whole numbers are
// exact in float, so results can be compared with ==.
std::vector<float> iota_floats(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// Reinterprets the tensor's bytes as 32-bit floats through memcpy, which is valid whatever the
// alignment of the byte buffer. Use it for F32 tensors only: the vector is sized by the quotient
// bytes / 4 but the copy takes the full byte count, so that count has to be a multiple of 4.
std::vector<float> floats_of(const RawTensor& t) {
    std::vector<float> v(t.bytes.size() / 4);
    std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
    return v;
}

// Follows one file from writer to reader with a tensor of each of four element types. Values are
// compared for "a" alone; the other three are checked for the type they report.
TEST(SafetensorsLoader, SingleFileHandsOutEveryTypeByName) {
    ScratchDir dir;
    SafetensorsWriter w;
    const std::vector<uint32_t> ids{1, 2, 3};
    w.metadata("format", "pt")
        .add_f32("a", {2, 3}, iota_floats(6))
        .add_f16("h", {2}, std::vector<float>{1.5f, -2.0f})
        .add_bf16("b", {1, 2}, std::vector<float>{3.0f, 4.0f})
        .add_u32("ids", {3}, ids);
    w.write(dir / "model.safetensors");
    // The capture has to be in place before the load, since the message counted below is logged
    // while load_safetensors runs.
    log::ScopedCapture cap;
    auto l = load_safetensors(dir.path());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ(cap.sink().count_containing("loaded single safetensors file: 4 tensors from \"model.safetensors\""), 1u);
    auto a = (*l)->get_raw("a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(a->dtype, DType::F32);
    EXPECT_EQ(floats_of(*a), iota_floats(6));
    EXPECT_EQ((*l)->get_raw("h")->dtype, DType::F16);
    EXPECT_EQ((*l)->get_raw("b")->dtype, DType::BF16);
    EXPECT_EQ((*l)->get_raw("ids")->dtype, DType::U32);
    EXPECT_TRUE((*l)->contains("ids"));
    // The metadata block sits in the header beside the tensor entries under this key, so a reader
    // that took every key for a tensor would report it here.
    EXPECT_FALSE((*l)->contains("__metadata__"));
    EXPECT_FALSE((*l)->is_gguf());
    // The typed metadata lookups come back empty for a safetensors model, for a tensor name and
    // also for "format", which the file does carry. That value is reached through the shard's
    // header instead.
    EXPECT_FALSE((*l)->get_u32("a").has_value());
    EXPECT_FALSE((*l)->get_string("format").has_value());
    EXPECT_FALSE((*l)->get_f32("a").has_value());
    EXPECT_EQ((*l)->shards()[0].header.metadata().at("format"), "pt");
    // A path to a file is loaded as that file, whatever its name.
    w.write(dir / "other.bin");
    EXPECT_TRUE(load_safetensors(dir / "other.bin").ok());
}

// Sets the index against what the files hold: a tensor missing from the index, an index entry
// missing from its file, and an entry that is no file name. The index decides which names exist,
// and a shard's header is consulted when a tensor is read.
TEST(SafetensorsLoader, ShardsOpenInNameOrderAndOnlyIndexedTensorsAreFound) {
    ScratchDir dir;
    SafetensorsWriter s1, s2;
    // x becomes {10, 11} and y {20, 21, 22}, so the two shards' contents cannot be confused.
    // "unlisted" is really stored in this shard but is left out of the index below.
    s1.add_f32("x", {2}, iota_floats(2, 10)).add_f32("unlisted", {1}, iota_floats(1));
    s2.add_f32("y", {3}, iota_floats(3, 20));
    s1.write(dir / "b-00002.safetensors");
    s2.write(dir / "a-00001.safetensors");
    // Index order differs from name order; a number entry is ignored; "ghost" is
    // assigned to a shard that lacks it.
    testing::write_text(dir / "model.safetensors.index.json", R"({"weight_map": {
        "x": "b-00002.safetensors", "y": "a-00001.safetensors",
        "ghost": "a-00001.safetensors", "n": 7}})");
    // A directory with both files is read from the index.
    SafetensorsWriter single;
    // "z" exists in the single file alone, so its absence from the loaded model shows that the
    // index was followed and model.safetensors ignored.
    single.add_f32("z", {1}, iota_floats(1));
    single.write(dir / "model.safetensors");
    log::ScopedCapture cap;
    auto l = load_safetensors(dir.path());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // The tensor count is the number of weight_map entries, including the ignored number: x, y,
    // ghost and n make 4. The shard count is of distinct files, so a-00001, named twice, counts
    // once.
    EXPECT_EQ(cap.sink().count_containing("loading sharded model: 2 shards, 4 tensors"), 1u);
    EXPECT_EQ(cap.sink().count_containing("loaded shard 1/2: a-00001.safetensors"), 1u);
    EXPECT_EQ(cap.sink().count_containing("loaded shard 2/2: b-00002.safetensors"), 1u);
    ASSERT_EQ((*l)->shards().size(), 2u);
    EXPECT_TRUE((*l)->shards()[0].header.tensor("y").ok());  // a-00001 got index 0
    EXPECT_EQ(floats_of(*(*l)->get_raw("x")), iota_floats(2, 10));
    EXPECT_EQ(floats_of(*(*l)->get_raw("y")), iota_floats(3, 20));
    EXPECT_FALSE((*l)->contains("unlisted"));
    EXPECT_EQ((*l)->get_raw("unlisted").error().to_string(), "tensor 'unlisted' not found in model");
    EXPECT_FALSE((*l)->contains("z"));
    EXPECT_FALSE((*l)->contains("n"));
    // contains() answers from the index, so it is true for a tensor its shard lacks. The mismatch
    // surfaces in get_raw(), which wraps the header's error in one naming the tensor; callers
    // cannot take contains() as proof that a read will succeed.
    EXPECT_TRUE((*l)->contains("ghost"));
    EXPECT_EQ((*l)->get_raw("ghost").error().to_string(),
              "failed to read tensor 'ghost': tensor \"ghost\" is not in the file header");
}

// Two index entries share one file name, which has to give one open shard and not one per tensor,
// while the logged tensor count stays at 2.
TEST(SafetensorsLoader, IndexNamingOneShardForEveryTensorMapsItOnce) {
    ScratchDir dir;
    SafetensorsWriter s;
    s.add_f32("p", {1}, iota_floats(1)).add_f32("q", {1}, iota_floats(1));
    testing::write_sharded_safetensors(dir.path(), {{"only.safetensors", s}});
    log::ScopedCapture cap;
    auto l = load_safetensors(dir.path());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->shards().size(), 1u);
    EXPECT_EQ(cap.sink().count_containing("loading sharded model: 1 shards, 2 tensors"), 1u);
}

// An empty weight_map is still an object, so it passes the index check and yields a model without
// shards. Lookups then fail with the ordinary not-found message instead of indexing into an empty
// shard list.
TEST(SafetensorsLoader, EmptyWeightMapOpensWithNoShards) {
    ScratchDir dir;
    testing::write_text(dir / "model.safetensors.index.json", R"({"weight_map": {}})");
    log::ScopedCapture cap;
    auto l = load_safetensors(dir.path());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(cap.sink().count_containing("loading sharded model: 0 shards, 0 tensors"), 1u);
    EXPECT_EQ((*l)->get_raw("a").error().to_string(), "tensor 'a' not found in model");
}

// A type the header reader knows but the engine cannot hand out does not fail the load; the error
// waits until that tensor is requested. A model with such a tensor therefore stays usable as long
// as nobody reads it.
TEST(SafetensorsLoader, OtherDTypesOpenButFailWhenRead) {
    ScratchDir dir;
    SafetensorsWriter w;
    // The byte counts have to fit the shapes, 2 x 8 = 16 for I64 and 3 x 1 = 3 for BOOL. Otherwise
    // the header's size check would reject the file at load and get_raw() would never be reached.
    w.add_raw("position_ids", "I64", {2}, std::vector<uint8_t>(16, 0)).add_raw("mask", "BOOL", {3}, {1, 0, 1});
    w.write(dir / "model.safetensors");
    auto l = load_safetensors(dir.path());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ((*l)->get_raw("position_ids").error().to_string(), "Unsupported or unknown safetensors DType: I64");
    EXPECT_EQ((*l)->get_raw("mask").error().to_string(), "Unsupported or unknown safetensors DType: BOOL");
}

// A shard name from the index must be a single path component. Since the first names lead to a
// file that exists and is valid, a loader that merely joined the paths would succeed, and the test
// would notice.
TEST(SafetensorsLoader, ShardNamesOutsideTheModelDirectoryAreRefused) {
    ScratchDir outer;
    std::filesystem::create_directory(outer / "model");
    SafetensorsWriter w;
    w.add_f32("secret", {1}, iota_floats(1));
    w.write(outer / "outside.safetensors");  // a real file the index tries to reach
    // The names cover a parent step, an absolute path, both kinds of separator, the two special
    // directory names and the empty name. The backslash is refused on every platform, even where
    // it is an ordinary file name character.
    for (const std::string& name : std::vector<std::string>{"../outside.safetensors", (outer / "outside.safetensors").string(),
                                   std::string("sub/x.safetensors"), std::string("sub\\x.safetensors"),
                                   std::string(".."), std::string("."), std::string("")}) {
        testing::write_text(outer / "model" / "model.safetensors.index.json",
                            testing::weight_index_json({{"secret", name}}));
        auto l = load_safetensors(outer / "model");
        ASSERT_FALSE(l.ok()) << name;
        // The message shows the name quoted and escaped, so the single backslash in
        // sub\x.safetensors appears doubled. The other names contain nothing to escape and appear
        // as they are.
        EXPECT_EQ(l.error().to_string(), "invalid index.json: shard file name " +
                                             (name == "sub\\x.safetensors" ? std::string("\"sub\\\\x.safetensors\"")
                                                                           : "\"" + name + "\"") +
                                             " must be a plain file name in the model directory");
    }
    // The explicit length 3 keeps the NUL inside the view. Built from the literal alone, the view
    // would end after "a", which is a plain name, and the check would test nothing.
    EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
    EXPECT_TRUE(is_plain_file_name("model-00001-of-00002.safetensors"));
    // Leading dots do not make a name special; what is refused is the exact name "..", not names
    // that begin with it.
    EXPECT_TRUE(is_plain_file_name("..weights"));
}

// Goes through the failures that come before any header is parsed: the path, the index file, its
// JSON and the shard it names. Most checks use message(), the outermost text, because the
// underlying reason is kept apart in cause().
TEST(SafetensorsLoader, EveryOpenFailureHasItsMessage) {
    ScratchDir dir;
    const std::string d = dir.path().string();
    // Not a file, not a directory.
    EXPECT_EQ(load_safetensors(dir / "nothing").error().to_string(),
              "path \"" + d + "/nothing\" is neither a file nor a directory");
    // Directory without any safetensors file: the map cache's message.
    std::filesystem::create_directory(dir / "empty");
    // With no index present the loader falls back to model.safetensors, so the error names that
    // file and not the directory it was given.
    EXPECT_EQ(load_safetensors(dir / "empty").error().message(),
              "failed to canonicalize path: \"" + d + "/empty/model.safetensors\"");
    // Index unreadable (a directory in its place).
    std::filesystem::create_directories(dir / "idxdir" / "model.safetensors.index.json");
    // A directory standing at the index path still counts as an index being there. The load fails
    // on reading it and does not fall back to model.safetensors.
    auto unreadable = load_safetensors(dir / "idxdir");
    EXPECT_EQ(unreadable.error().message(),
              "failed to read index file: \"" + d + "/idxdir/model.safetensors.index.json\"");
    EXPECT_NE(unreadable.error().cause(), nullptr);
    // Index not JSON, and JSON without a weight_map object.
    const std::pair<const char*, const char*> index_cases[] = {
        {"{not json", "failed to parse index.json"},
        {"[1, 2]", "invalid index.json: missing 'weight_map' object"},
        {R"({"metadata": {}})", "invalid index.json: missing 'weight_map' object"},
        {R"({"weight_map": ["a"]})", "invalid index.json: missing 'weight_map' object"},
    };
    std::filesystem::create_directory(dir / "idx");
    for (const auto& [text, message] : index_cases) {
        // Each case overwrites the same index file, so every load has to read it afresh.
        testing::write_text(dir / "idx" / "model.safetensors.index.json", text);
        auto r = load_safetensors(dir / "idx");
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), message) << text;
    }
    // The JSON error names the file it comes from.
    testing::write_text(dir / "idx" / "model.safetensors.index.json", "{\"weight_map\": {\"a\":");
    // The text stops in the middle of the object, which makes the parser fail. rfind with position
    // 0 is a starts-with test: the file name and the start of the library's message are pinned,
    // while its remaining wording is left free.
    const std::string cause = load_safetensors(dir / "idx").error().cause()->message();
    EXPECT_EQ(cause.rfind("\"" + d + "/idx/model.safetensors.index.json\": [json.exception", 0), 0u)
        << cause;
    // A shard that fails stops the load with that shard's error.
    testing::write_text(dir / "idx" / "model.safetensors.index.json", R"({"weight_map": {"a": "gone.safetensors"}})");
    // The shard's error arrives without a wrapper, with the same wording as for a missing single
    // file.
    EXPECT_EQ(load_safetensors(dir / "idx").error().message(),
              "failed to canonicalize path: \"" + d + "/idx/gone.safetensors\"");
}

// One malformed file. `cause` is the expected text of the inner error, and `what` only labels the
// case in failure output.
struct SafetensorsHeaderCase {
    const char* what;
    std::vector<uint8_t> file;
    std::string cause;
};

// Wraps header text in a file whose length field is right, followed by data_bytes zeros, so that a
// case gets past the length checks and fails on the header's content alone.
std::vector<uint8_t> with_header(std::string_view header, size_t data_bytes = 0) {
    return testing::safetensors_bytes(header, std::vector<uint8_t>(data_bytes, 0));
}

TEST(SafetensorsLoader, EveryHeaderFailureHasItsMessage) {
    std::vector<uint8_t> huge_len(16, 0);
    // The length field is little-endian, so byte 7 is the highest: 0x10 << 56 is 2^60. The file
    // has 16 bytes, so this length is also beyond its end; the expected message shows that the
    // maximum is checked first.
    huge_len[7] = 0x10;  // 2^60
    std::vector<uint8_t> long_len = testing::safetensors_bytes("{}", {});
    // Changes the lowest length byte from 2, the size of "{}", to 200. That is under the maximum
    // but more than the 2 bytes that follow.
    long_len[0] = 200;
    // The data sizes are chosen so that the intended check is the one that fires. In the overflow
    // case 2^32 * 2^32 = 2^64 no longer fits in 64 bits and has to be caught before it wraps to 0.
    // In the last case the offsets are in range, but 2 values of 4 bytes need 8 and the range
    // holds 4.
    const std::vector<SafetensorsHeaderCase> cases = {
        {"too short", {1, 2, 3}, "file of 3 bytes is too short for the 8-byte header length"},
        {"length beyond maximum", huge_len, "header length 1152921504606846976 exceeds the maximum of 100000000 bytes"},
        {"length beyond file", long_len, "header length 200 exceeds the 2 bytes after the length field"},
        {"not an object start", with_header("[]"), "header does not start with a JSON object"},
        {"empty header", with_header(""), "header does not start with a JSON object"},
        {"invalid JSON", with_header("{\"a\":"), "header is not valid JSON"},
        {"metadata not object", with_header(R"({"__metadata__": 3})"), "\"__metadata__\" is not an object"},
        {"metadata value not string", with_header(R"({"__metadata__": {"k": 1}})"),
         "\"__metadata__\" value of \"k\" is not a string"},
        {"entry not object", with_header(R"({"t": 1})"), "tensor \"t\" is not described by an object"},
        {"no dtype", with_header(R"({"t": {"shape": [], "data_offsets": [0, 0]}})"), "tensor \"t\" has no string \"dtype\""},
        {"unknown dtype", with_header(R"({"t": {"dtype": "F128", "shape": [], "data_offsets": [0, 16]}})", 16),
         "tensor \"t\" has unknown dtype \"F128\""},
        {"no shape", with_header(R"({"t": {"dtype": "F32", "data_offsets": [0, 4]}})", 4),
         "tensor \"t\" has no \"shape\" array"},
        {"negative dim", with_header(R"({"t": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", 4),
         "tensor \"t\" has a shape entry that is not a non-negative integer"},
        {"shape overflow",
         with_header(R"({"t": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 4]}})", 4),
         "tensor \"t\" shape [4294967296, 4294967296] overflows the byte count"},
        {"no offsets", with_header(R"({"t": {"dtype": "F32", "shape": [1]}})", 4),
         "tensor \"t\" has no \"data_offsets\" pair of non-negative integers"},
        {"offsets not a pair", with_header(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0]}})", 4),
         "tensor \"t\" has no \"data_offsets\" pair of non-negative integers"},
        {"offsets reversed", with_header(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [4, 0]}})", 4),
         "tensor \"t\" data offsets [4, 0] lie outside the 4 bytes of the data section"},
        {"offsets past the end", with_header(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 8]}})", 4),
         "tensor \"t\" data offsets [0, 8] lie outside the 4 bytes of the data section"},
        {"size disagrees with shape",
         with_header(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}})", 4),
         "tensor \"t\" holds 4 bytes but its shape [2] of F32 needs 8"},
    };
    ScratchDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SafetensorsHeaderCase& c = cases[i];
        // A name of its own for each case keeps a file left by an earlier case from being the one
        // that is opened.
        const std::filesystem::path file = dir / ("bad" + std::to_string(i) + ".safetensors");
        testing::write_file(file, c.file);
        auto r = load_safetensors(file);
        ASSERT_FALSE(r.ok()) << c.what;
        // The outer message is the same for every malformed header and carries the path; the
        // specific reason is in the cause, which is asserted to exist before it is dereferenced.
        EXPECT_EQ(r.error().message(), "failed to parse safetensors: \"" + file.string() + "\"") << c.what;
        ASSERT_NE(r.error().cause(), nullptr) << c.what;
        EXPECT_EQ(r.error().cause()->message(), c.cause) << c.what;
    }
}

// Shard numbers are positions in the sorted list of distinct names: s2, s1, s2 becomes {s1, s2},
// so "b" maps to 0 while "a" and "c" map to 1.
TEST(WeightIndex, ParsesShardNamesSortedAndDeduplicated) {
    auto idx = parse_weight_index(R"({"weight_map": {"a": "s2", "b": "s1", "c": "s2", "d": null}})");
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->shard_files, (std::vector<std::string>{"s1", "s2"}));
    // The null entry counts here but gets no tensor, hence 4 against 3.
    EXPECT_EQ(idx->entry_count, 4u);
    ASSERT_EQ(idx->tensors.size(), 3u);
    for (const auto& [t, s] : idx->tensors) EXPECT_EQ(s, t == "b" ? 0u : 1u) << t;
}

}  // namespace
}  // namespace vemrix
