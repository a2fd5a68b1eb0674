/*
 * Drives the model download against a local HTTP server and checks both the files it leaves and
 * the requests it makes. A ModelInfo supplies the addresses, fetch_model_files brings the settings
 * and then the weights into a folder, and later calls reuse what can still be read there. Request
 * counts are the main evidence: they show what was skipped, retried or fetched again. Three folder
 * checks go with the fetch: model_files_present wants readable files, model_files_exist is content
 * with their being there, and optional_model_files_settled tells whether the optional settings
 * need asking for. The parsing of shard names from an index is tested without a server.
 */
#include "engine/hub/model_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/base/log.h"
#include "engine/hub/hub_download.h"
#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::TempDir;

// Reads in binary so that weights compare byte for byte. A missing file gives the same empty
// string as an empty one, so a check against expected text fails in both cases.
std::string fetch_read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The bytes of a one-tensor safetensors file whose data section holds
// `data_bytes` bytes while its header places data up to `data_end`.
std::string fetch_safetensors_text(std::uint64_t data_end, std::size_t data_bytes,
                                   const std::string& extra = "") {
    // U8 takes one byte per element, so data_end serves as both the shape and the end offset: 16
    // gives shape [16] and offsets [0,16]. Text passed in `extra` goes before the tensor entry and
    // must bring its own trailing comma.
    const std::string header = "{" + extra + "\"w\":{\"dtype\":\"U8\",\"shape\":[" +
                               std::to_string(data_end) + "],\"data_offsets\":[0," +
                               std::to_string(data_end) + "]}}";
    const std::vector<uint8_t> data(data_bytes, 7);
    const auto bytes = testing::safetensors_bytes(header, data);
    return std::string(bytes.begin(), bytes.end());
}

class ModelFetch : public ::testing::Test {
  protected:
    // The unit is global and scales the wait between attempts. At 1 ms the tests that use up their
    // attempts stay fast; TearDown sets 2000 ms again for whatever runs next.
    void SetUp() override { set_download_retry_unit(std::chrono::milliseconds(1)); }
    void TearDown() override { set_download_retry_unit(std::chrono::milliseconds(2000)); }

    // Builds addresses in the hub's layout: repo "o/m" with "model.safetensors" gives
    // /o/m/resolve/main/model.safetensors on the test server. The `gguf` path is taken from the
    // server root instead, so it can name a different repo.
    ModelInfo info(const std::string& repo, const std::string& weights,
                   std::optional<std::string> gguf = std::nullopt) const {
        ModelInfo i;
        const std::string base = server.base_url() + "/" + repo + "/resolve/main/";
        i.weights_url = base + weights;
        i.tokenizer_url = base + "tokenizer.json";
        i.config_url = base + "config.json";
        if (gguf) i.gguf_url = server.base_url() + "/" + *gguf;
        return i;
    }
    // Serves only the two required settings files. Each test decides for itself what the server
    // answers for sentence_bert_config.json, since that answer changes the number of requests.
    void serve_common(const std::string& repo) {
        const std::string base = "/" + repo + "/resolve/main/";
        server.serve(base + "tokenizer.json", "{\"tok\":1}");
        server.serve(base + "config.json", "{\"cfg\":1}");
    }

    // With the proxy variables cleared, requests reach the local server directly. Members are
    // built in this order and destroyed in reverse, so the variables stay cleared for the server's
    // whole life.
    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p5{"all_proxy", nullptr},
        p6{"ALL_PROXY", nullptr};
    HttpTestServer server;
    TempDir dir;
};

TEST_F(ModelFetch, SingleFileModelWithOptionalSettingsMissing) {
    serve_common("o/m");
    // This body is no safetensors file, yet the fetch below succeeds: a first download is not
    // turned down for its contents.
    server.serve("/o/m/resolve/main/model.safetensors", "weights");
    log::ScopedCapture cap;
    ::testing::internal::CaptureStderr();
    // Neither "a" nor "b" exists yet; the fetch creates the missing folders.
    auto r = fetch_model_files(fs::path(dir.path()) / "a" / "b", info("o/m", "model.safetensors"),
                               false, false);
    // The optional file's retries stay silent even for a caller that is not quiet.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, fs::path(dir.path()) / "a" / "b" / "model.safetensors");
    EXPECT_EQ(fetch_read_file(*r), "weights");
    // Missing sentence_bert_config.json: one silent attempt (a 404 is final for
    // the optional file), a debug record, no failure.
    EXPECT_EQ(server.count("/o/m/resolve/main/sentence_bert_config.json"), 1u);
    EXPECT_EQ(cap.sink().count_containing(
                  "no sentence_bert_config.json for this model (Failed to download "
                  "sentence_bert_config.json: HTTP 404 Not Found)"),
              1u);
    // The weights come last, after the settings, so a fetch that stops early does not leave a
    // folder with weights but no tokenizer or config.
    auto order = server.requests();
    EXPECT_EQ(order.front().path, "/o/m/resolve/main/tokenizer.json");
    EXPECT_EQ(order[1].path, "/o/m/resolve/main/config.json");
    EXPECT_EQ(order.back().path, "/o/m/resolve/main/model.safetensors");
}

TEST_F(ModelFetch, OptionalSettingsRetriedOnlyWhenTheServerFailed) {
    // A server failure is not an answer about the file: the optional file gets
    // its attempts, and the next fetch asks again; "not found" and "gone" are
    // final at once, and kept beside the file so that no later fetch asks.
    struct Case {
        // `attempts` is the number of requests one fetch makes for the optional file.
        // `final_answer` says whether the status settles the matter, which also means a marker is
        // written and the next fetch stays silent.
        int status;
        std::size_t attempts;
        bool final_answer;
    };
    for (const Case c :
         {Case{503, 5u, false}, Case{500, 5u, false}, Case{404, 1u, true}, Case{410, 1u, true}}) {
        // A repo and folder per status, such as o/f503, keep request counts and markers of the
        // cases apart.
        const std::string repo = "o/f" + std::to_string(c.status);
        const std::string optional = "/" + repo + "/resolve/main/sentence_bert_config.json";
        const fs::path folder = fs::path(dir.path()) / repo;
        serve_common(repo);
        // The weights must be readable here. Otherwise the second fetch would download them again
        // and spoil the count of requests below.
        server.serve("/" + repo + "/resolve/main/model.safetensors",
                     fetch_safetensors_text(16, 16));
        ServedFile failing;
        failing.status = c.status;
        server.serve(optional, failing);
        const ModelInfo entry = info(repo, "model.safetensors");
        auto r = fetch_model_files(folder, entry, false, true);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(server.count(optional), c.attempts) << c.status;
        EXPECT_FALSE(fs::exists(folder / "sentence_bert_config.json"));
        EXPECT_EQ(fs::exists(folder / "sentence_bert_config.json.absent"), c.final_answer);
        EXPECT_EQ(optional_model_files_settled(folder, entry), c.final_answer);

        // Counting requests for any path shows that the second fetch asks for nothing but the
        // optional file: 5 more after a 503, none after a 404.
        const auto before = server.requests().size();
        ASSERT_TRUE(fetch_model_files(folder, entry, false, true).ok());
        EXPECT_EQ(server.requests().size() - before, c.final_answer ? 0u : c.attempts) << c.status;
        // The file appearing later is used, marker or not.
        std::ofstream(folder / "sentence_bert_config.json") << "{}";
        // After a 503 there is no marker and after a 404 there is one; the file itself settles the
        // question in both cases.
        EXPECT_TRUE(optional_model_files_settled(folder, entry));
    }
}

// The "not on the hub" marker holds for the address that answered, for a
// day: another hub address is asked (and its answer kept instead), and a
// marker a day old is asked again once, whatever the answer then.
TEST_F(ModelFetch, NotOnHubMarkersHoldForTheirAddressForADay) {
    const std::string repo = "o/mk";
    const std::string optional = "/" + repo + "/resolve/main/sentence_bert_config.json";
    const fs::path folder = fs::path(dir.path()) / repo;
    const fs::path marker = folder / "sentence_bert_config.json.absent";
    serve_common(repo);
    server.serve("/" + repo + "/resolve/main/model.safetensors", fetch_safetensors_text(16, 16));
    ServedFile missing;
    missing.status = 404;
    server.serve(optional, missing);
    const ModelInfo here = info(repo, "model.safetensors");
    // An ASSERT inside this lambda leaves only the lambda, so a failed fetch is recorded but the
    // test carries on with its next line.
    auto fetch = [&](const ModelInfo& entry) {
        auto r = fetch_model_files(folder, entry, false, true);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
    };
    fetch(here);
    EXPECT_EQ(server.count(optional), 1u);
    const std::string here_url = server.base_url() + optional;
    // The marker's first line is the full address that was asked. rfind with position 0 can match
    // only at the start, which makes it a prefix test.
    EXPECT_EQ(fetch_read_file(marker).rfind(here_url + "\n", 0), 0u) << fetch_read_file(marker);
    EXPECT_TRUE(optional_model_files_settled(folder, here));
    fetch(here);
    EXPECT_EQ(server.count(optional), 1u);

    // Another hub address, where the file is missing too: asked once, and
    // its answer is what the marker keeps from then on.
    HttpTestServer other;
    // Only the leading server address is swapped, so the repo path and file names stay the same
    // and the same folder is used for both hubs.
    ModelInfo there = here;
    for (std::string* url : {&there.tokenizer_url, &there.config_url, &there.weights_url})
        url->replace(0, server.base_url().size(), other.base_url());
    // The second server needs no other file: tokenizer, config and weights are already in the
    // folder and readable, so they are not requested.
    other.serve(optional, missing);
    EXPECT_FALSE(optional_model_files_settled(folder, there));
    fetch(there);
    fetch(there);
    // One request for two fetches: the first replaces the marker, the second relies on it.
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(fetch_read_file(marker).rfind(other.base_url() + optional + "\n", 0), 0u);
    EXPECT_TRUE(optional_model_files_settled(folder, there));
    // There is one marker per file, not one per hub, so keeping the new answer gives up the old
    // one.
    EXPECT_FALSE(optional_model_files_settled(folder, here));

    // A day on, the first hub is asked once more, also when it fails: the
    // next fetches ask nothing for another day.
    fetch(here);
    // The marker named the other hub, so this hub was asked again. Its 404 puts its own address
    // back into the marker.
    EXPECT_EQ(server.count(optional), 2u);
    auto age_marker = [&] {
        // A marker's age is taken from the file's modification time, so moving that back 25 hours
        // puts it one hour past the limit.
        fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(25));
    };
    age_marker();
    EXPECT_FALSE(optional_model_files_settled(folder, here));
    ServedFile failing;
    failing.status = 503;
    server.serve(optional, failing);
    fetch(here);
    // Two earlier requests plus one full round of attempts: with the 5 that a 503 gets, that makes
    // 7.
    EXPECT_EQ(server.count(optional), 2u + kDownloadAttempts);
    // A 503 on a first fetch leaves no marker, but here one for this address already existed, and
    // the failed round renews it for another day.
    EXPECT_TRUE(optional_model_files_settled(folder, here));
    fetch(here);
    EXPECT_EQ(server.count(optional), 2u + kDownloadAttempts);

    // A marker without an address (an older form) is asked over; a file the
    // hub publishes meanwhile is fetched and the marker goes.
    std::ofstream(marker, std::ios::trunc) << "Failed to download sentence_bert_config.json\n";
    // Without an address in the marker there is nothing to match against this hub, however new the
    // file is.
    EXPECT_FALSE(optional_model_files_settled(folder, here));
    server.serve(optional, std::string("{\"max_seq_length\": 8}"));
    fetch(here);
    EXPECT_EQ(fetch_read_file(folder / "sentence_bert_config.json"), "{\"max_seq_length\": 8}");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(optional_model_files_settled(folder, here));
}

// Many tensors share few shards, so the fetch has to reduce the index to distinct file names
// before it downloads. Progress is counted in shards, not tensors.
TEST_F(ModelFetch, ShardedModelFetchesEachShardOnceInOrder) {
    serve_common("o/s");
    std::string index = "{\"metadata\":{},\"weight_map\":{";
    // Even tensors go to the first shard and odd ones to the second, so 300 entries come down to 2
    // names.
    for (int i = 0; i < 300; ++i) {
        if (i) index += ",";
        index += "\"t" + std::to_string(i) + "\":\"" +
                 (i % 2 ? "model-00002-of-00002.safetensors" : "model-00001-of-00002.safetensors") +
                 "\"";
    }
    // The number is not a shard name and is skipped; the blanks and newline after the closing
    // brace do not make the index invalid.
    index += ",\"n\":7}}  \n";
    server.serve("/o/s/resolve/main/model.safetensors.index.json", index);
    // The second shard has 32 data bytes against 16 in the first, so a mix-up of the two would
    // show in the comparison below.
    const std::string two = fetch_safetensors_text(32, 32);
    server.serve("/o/s/resolve/main/model-00001-of-00002.safetensors",
                 fetch_safetensors_text(16, 16));
    server.serve("/o/s/resolve/main/model-00002-of-00002.safetensors", two);
    server.serve("/o/s/resolve/main/sentence_bert_config.json", "{}");
    ::testing::internal::CaptureStderr();
    auto r =
        fetch_model_files(dir.path(), info("o/s", "model.safetensors.index.json"), false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // For a sharded model the returned path is that of the index, not of a shard.
    EXPECT_EQ(*r, fs::path(dir.path()) / "model.safetensors.index.json");
    EXPECT_EQ(err, "  Processing shard 1/2...\n  Processing shard 2/2...\n");
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "model-00002-of-00002.safetensors"), two);
    EXPECT_EQ(server.count("/o/s/resolve/main/model-00001-of-00002.safetensors"), 1u);
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "sentence_bert_config.json"), "{}");
    // A second fetch asks for nothing.
    const auto before = server.requests().size();
    ASSERT_TRUE(
        fetch_model_files(dir.path(), info("o/s", "model.safetensors.index.json"), false, true)
            .ok());
    EXPECT_EQ(server.requests().size(), before);
}

// One index text with its outcome: either the exact error text or the list of shard names to
// expect.
struct IndexCase {
    const char* text;
    const char* error;  // nullptr: ok
    // Sorted and without duplicates, whatever the order in the index: s2, s1, s2 and the number 5
    // give s1, s2.
    std::vector<std::string> shards;
};

TEST(ShardIndex, NamesTable) {
    // Backslashes in the raw strings belong to JSON: sub\\x there names sub\x, and the message
    // shows that single backslash. A plain name has no path separator of either kind and is not
    // "..".
    const IndexCase cases[] = {
        {R"({"weight_map":{}})", nullptr, {}},
        {R"({"weight_map":{"a":"s2","b":"s1","c":"s2","d":5}})", nullptr, {"s1", "s2"}},
        {R"({"weight_map":[]})", "Invalid index.json", {}},
        {R"({"other":{}})", "Invalid index.json", {}},
        {R"([1,2])", "Invalid index.json", {}},
        {R"({"weight_map":{"a":"../evil"}})",
         "Invalid index.json: shard name '../evil' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":"/etc/passwd"}})",
         "Invalid index.json: shard name '/etc/passwd' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":".."}})",
         "Invalid index.json: shard name '..' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":""}})",
         "Invalid index.json: shard name '' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":"sub\\x"}})",
         "Invalid index.json: shard name 'sub\\x' is not a plain file name",
         {}},
        // Control characters are escaped, not printed raw.
        {R"({"weight_map":{"a":"x/\n\u0000\u001b"}})",
         "Invalid index.json: shard name 'x/\\n\\0\\u{1b}' is not a plain file name",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = shard_names_from_index(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(*r, c.shards);
        } else {
            ASSERT_FALSE(r.ok());
            // The whole message is compared, so a change of wording has to be made in the table
            // too.
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // Blanks may follow the object, but other text may not, even when the object itself is valid.
    EXPECT_FALSE(shard_names_from_index("{\"weight_map\":{}} trailing").ok());
    EXPECT_FALSE(shard_names_from_index("").ok());
}

// The good name comes first in the index and is still not requested: the names are checked
// together before the first shard download. A check made shard by shard would have fetched
// ok.safetensors.
TEST_F(ModelFetch, UnsafeShardNameRequestsNoShard) {
    serve_common("o/u");
    server.serve("/o/u/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"ok.safetensors","b":"../../outside"}})");
    server.serve("/o/u/resolve/main/sentence_bert_config.json", "{}");
    auto r =
        fetch_model_files(dir.path(), info("o/u", "model.safetensors.index.json"), false, true);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), HasSubstr("../../outside"));
    EXPECT_EQ(server.count("/o/u/resolve/main/ok.safetensors"), 0u);
    // The index was stored before its names were checked, and the failure leaves it in place.
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "model.safetensors.index.json"));
}

TEST_F(ModelFetch, ShardNamesAreOneEscapedPathSegment) {
    serve_common("o/q");
    server.serve("/o/q/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"x?y#z w.safetensors"}})");
    server.serve("/o/q/resolve/main/sentence_bert_config.json", "{}");
    // In the address ? becomes %3F, # becomes %23 and a space %20. Left as they are, ? would start
    // a query and # a fragment, and the path would end at "x".
    server.serve("/o/q/resolve/main/x%3Fy%23z%20w.safetensors", "shard");
    auto r =
        fetch_model_files(dir.path(), info("o/q", "model.safetensors.index.json"), false, true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The escaping is for the address only; on disk the shard keeps the name the index gives, so
    // it can be found from there.
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "x?y#z w.safetensors"), "shard");
}

// Covers both outcomes of asking for GGUF: the entry lists such a file, or it does not and the
// safetensors weights are taken.
TEST_F(ModelFetch, GgufChoice) {
    serve_common("o/g");
    server.serve("/o/g/resolve/main/sentence_bert_config.json", "{}");
    server.serve("/o/g-GGUF/resolve/main/m.gguf", "gguf");
    server.serve("/o/g/resolve/main/model.safetensors", "st");
    ::testing::internal::CaptureStderr();
    auto r = fetch_model_files(
        dir.path(), info("o/g", "model.safetensors", "o/g-GGUF/resolve/main/m.gguf"), true, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The local name is model.gguf although the hub's file is m.gguf, so the folder checks need
    // not know the remote name.
    EXPECT_EQ(*r, fs::path(dir.path()) / "model.gguf");
    EXPECT_EQ(fetch_read_file(*r), "gguf");
    EXPECT_EQ(server.count("/o/g/resolve/main/model.safetensors"), 0u);

    TempDir other;
    ::testing::internal::CaptureStderr();
    // This entry has no GGUF address. The fallback line reaches stderr even though the caller
    // asked for quiet.
    auto fb = fetch_model_files(other.path(), info("o/g", "model.safetensors"), true, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  GGUF not available, falling back to SafeTensors.\n");
    ASSERT_TRUE(fb.ok());
    EXPECT_EQ(*fb, fs::path(other.path()) / "model.safetensors");
}

// A weights file that lost its tail keeps its final name, so the downloader
// alone would skip it: the fetch removes it and downloads it again, and
// leaves whole files alone.
TEST_F(ModelFetch, WeightsCutShortAreFetchedAgain) {
    serve_common("o/c");
    server.serve("/o/c/resolve/main/sentence_bert_config.json", "{}");
    server.serve("/o/c/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"one.safetensors","b":"two.safetensors"}})");
    const std::string one = fetch_safetensors_text(16, 16);
    const std::string two = fetch_safetensors_text(32, 32);
    server.serve("/o/c/resolve/main/one.safetensors", one);
    server.serve("/o/c/resolve/main/two.safetensors", two);
    const ModelInfo sharded = info("o/c", "model.safetensors.index.json");
    ASSERT_TRUE(fetch_model_files(dir.path(), sharded, false, true).ok());
    EXPECT_TRUE(model_files_present(dir.path(), sharded, false));

    const fs::path two_path = fs::path(dir.path()) / "two.safetensors";
    // Five of the 32 data bytes are lost while the header still places data up to 32, which is how
    // the damage is noticed.
    fs::resize_file(two_path, fs::file_size(two_path) - 5);
    EXPECT_FALSE(model_files_present(dir.path(), sharded, false));
    log::ScopedCapture cap;
    const auto before = server.requests().size();
    ASSERT_TRUE(fetch_model_files(dir.path(), sharded, false, true).ok());
    // The single extra request is for two.safetensors; the index and the first shard are read from
    // the folder and kept.
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.count("/o/c/resolve/main/two.safetensors"), 2u);
    EXPECT_EQ(fetch_read_file(two_path), two);
    EXPECT_EQ(cap.sink().count_containing("fetching two.safetensors again: "), 1u);
    EXPECT_TRUE(model_files_present(dir.path(), sharded, false));

    // The single-file form likewise.
    TempDir single;
    server.serve("/o/c/resolve/main/model.safetensors", one);
    const ModelInfo plain = info("o/c", "model.safetensors");
    ASSERT_TRUE(fetch_model_files(single.path(), plain, false, true).ok());
    const fs::path weights = fs::path(single.path()) / "model.safetensors";
    fs::resize_file(weights, fs::file_size(weights) - 3);
    EXPECT_FALSE(model_files_present(single.path(), plain, false));
    ASSERT_TRUE(fetch_model_files(single.path(), plain, false, true).ok());
    EXPECT_EQ(server.count("/o/c/resolve/main/model.safetensors"), 2u);
    EXPECT_EQ(fetch_read_file(weights), one);
}

// Every file of a fetched folder that can no longer be read counts as
// missing: the next fetch asks for that file alone, once, and the folder is
// whole again. Under Never the folder still holds every file (the loaders
// then name the one they cannot read).
TEST_F(ModelFetch, DamagedFilesAreFetchedAgain) {
    const std::string base = "/o/r/resolve/main/";
    serve_common("o/r");
    server.serve(base + "sentence_bert_config.json", "{\"max_seq_length\": 8}");
    server.serve(base + "model.safetensors.index.json",
                 R"({"weight_map":{"a":"one.safetensors","b":"two.safetensors"}})");
    // A first shard whose header runs past 1000 bytes.
    testing::SafetensorsWriter wide;
    const std::vector<float> row(4, 0.25f);
    for (int i = 0; i < 40; ++i)
        wide.add_f32("model.layers." + std::to_string(i) + ".self_attn.weight", {4}, row);
    const std::vector<uint8_t> one = wide.bytes();
    // The file starts with an 8-byte length, so a cut to 1000 bytes keeps 992 bytes of header.
    // This check makes sure that cut falls inside the header and not in the data.
    ASSERT_GT(wide.header_json().size(), 1000u);
    server.serve(base + "one.safetensors", std::string(one.begin(), one.end()));
    server.serve(base + "two.safetensors", fetch_safetensors_text(32, 32));
    const ModelInfo entry = info("o/r", "model.safetensors.index.json");
    const fs::path folder = dir.path();
    ASSERT_TRUE(fetch_model_files(folder, entry, false, true).ok());
    ASSERT_TRUE(model_files_present(folder, entry, false));

    struct Case {
        const char* file;
        std::function<void(const fs::path&)> damage;
    };
    // Returns a damage function that keeps the first n bytes. Cut to 5, {"tok":1} becomes {"tok,
    // and the index cut to 21 ends just after the first letter of a shard name.
    auto cut_to = [](std::uintmax_t n) {
        return [n](const fs::path& p) { fs::resize_file(p, n); };
    };
    // The cuts of one.safetensors take the stages of reading it in turn: 0 leaves nothing, 4 half
    // of the length field, 8 the length without a header, and 1000 part of the header.
    const Case cases[] = {
        {"tokenizer.json", cut_to(5)},
        {"config.json", cut_to(0)},
        {"sentence_bert_config.json", cut_to(3)},
        {"model.safetensors.index.json", cut_to(21)},
        {"one.safetensors", cut_to(0)},
        {"one.safetensors", cut_to(4)},
        {"one.safetensors", cut_to(8)},
        {"one.safetensors", cut_to(1000)},
        {"two.safetensors", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); }},
        // Nothing blocks on a FIFO in a file's place; it is replaced.
        {"config.json",
         [](const fs::path& p) {
             // mkfifo fails if the name exists, so the file goes first. Opening a FIFO for reading
             // normally waits for a writer, and there is none here: a check that simply opened it
             // would hang.
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }},
    };
    log::ScopedCapture cap;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " damaged");
        const fs::path p = folder / c.file;
        // Read before the damage. It is the served content because the previous round ended with
        // the folder restored, so the cases depend on each other in that way.
        const std::string whole = fetch_read_file(p);
        c.damage(p);
        EXPECT_FALSE(model_files_present(folder, entry, false));
        // The damaged file is still there under its name, which is enough for this check, even at
        // zero bytes or as a FIFO.
        EXPECT_TRUE(model_files_exist(folder, entry, false));
        const auto before = server.requests();
        ASSERT_TRUE(fetch_model_files(folder, entry, false, true).ok());
        const auto after = server.requests();
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(after.back().path, base + c.file);
        EXPECT_EQ(fetch_read_file(p), whole);
        EXPECT_TRUE(model_files_present(folder, entry, false));
    }
    // Four of the cases damage this shard, with cuts to 0, 4, 8 and 1000 bytes, and each leaves
    // one log record with the quoted path.
    EXPECT_EQ(cap.sink().count_containing("fetching one.safetensors again: \"" +
                                          (folder / "one.safetensors").string() + "\": "),
              4u);
}

// An index the hub serves garbled fails the fetch with an error that names
// the file; the next fetch asks for it again.
TEST_F(ModelFetch, UnreadableIndexNamesItsFile) {
    serve_common("o/x");
    server.serve("/o/x/resolve/main/sentence_bert_config.json", "{}");
    // The text breaks off inside the weight map, so the download succeeds and it is the parsing
    // that fails.
    server.serve("/o/x/resolve/main/model.safetensors.index.json", "{\"weight_map\": {\"a\":");
    const ModelInfo entry = info("o/x", "model.safetensors.index.json");
    auto r = fetch_model_files(dir.path(), entry, false, true);
    ASSERT_FALSE(r.ok());
    const fs::path index = fs::path(dir.path()) / "model.safetensors.index.json";
    EXPECT_THAT(r.error().to_string(), HasSubstr("cannot parse \"" + index.string() + "\": "));
    ASSERT_FALSE(fetch_model_files(dir.path(), entry, false, true).ok());
    // One request per fetch: the garbled text is not retried within a fetch, and the next fetch
    // does not settle for the earlier copy.
    EXPECT_EQ(server.count("/o/x/resolve/main/model.safetensors.index.json"), 2u);
}

// The GGUF form of the repair: the file is checked by its own format and fetched again under the
// fixed local name.
TEST_F(ModelFetch, DamagedGgufIsFetchedAgain) {
    serve_common("o/k");
    server.serve("/o/k/resolve/main/sentence_bert_config.json", "{}");
    const std::vector<float> values(16, 1.0f);
    const std::vector<uint8_t> gguf = testing::GgufWriter().add_f32("t", {16}, values).bytes();
    server.serve("/o/k-GGUF/m.gguf", std::string(gguf.begin(), gguf.end()));
    const ModelInfo entry = info("o/k", "model.safetensors", "o/k-GGUF/m.gguf");
    ASSERT_TRUE(fetch_model_files(dir.path(), entry, true, true).ok());
    const fs::path p = fs::path(dir.path()) / "model.gguf";
    // One byte less is already enough to count as damaged, since the tensor's 64 bytes of data no
    // longer fit.
    fs::resize_file(p, gguf.size() - 1);
    EXPECT_FALSE(model_files_present(dir.path(), entry, true));
    ASSERT_TRUE(fetch_model_files(dir.path(), entry, true, true).ok());
    EXPECT_EQ(server.count("/o/k-GGUF/m.gguf"), 2u);
    EXPECT_EQ(fs::file_size(p), gguf.size());
    EXPECT_TRUE(model_files_present(dir.path(), entry, true));
}

TEST_F(ModelFetch, PresenceFollowsTheFilesAFetchBrings) {
    // Nothing is served or fetched in this test. The entries matter only for whether they list a
    // GGUF file, which decides the weights file that is expected.
    const ModelInfo with_gguf = info("o/p", "model.safetensors", "o/p-GGUF/resolve/main/m.gguf");
    const ModelInfo without_gguf = info("o/p", "model.safetensors");
    const fs::path f = dir.path();
    // Each file readable as what it is named.
    auto write = [&](const std::string& name) {
        if (name.ends_with(".json")) {
            std::ofstream(f / name) << "{}";
        } else if (name.ends_with(".gguf")) {
            // A GGUF file without tensors is still readable, and that is all the presence check
            // needs from it here.
            testing::GgufWriter().write(f / name);
        } else {
            std::ofstream(f / name, std::ios::binary) << fetch_safetensors_text(16, 16);
        }
    };
    EXPECT_FALSE(model_files_present(f, without_gguf, false));
    write("config.json");
    write("model.safetensors");
    EXPECT_FALSE(model_files_present(f, without_gguf, false));  // no tokenizer
    write("tokenizer.json");
    // Complete without sentence_bert_config.json: the optional file may be missing, though one
    // that is there and unreadable makes the folder count as incomplete.
    EXPECT_TRUE(model_files_present(f, without_gguf, false));
    // GGUF preferred: model.gguf when the entry lists one, else the safetensors.
    EXPECT_FALSE(model_files_present(f, with_gguf, true));
    // The same preference with an entry that lists no GGUF falls back to model.safetensors, just
    // as the fetch does.
    EXPECT_TRUE(model_files_present(f, without_gguf, true));
    write("model.gguf");
    EXPECT_TRUE(model_files_present(f, with_gguf, true));
    // With the safetensors gone, the two checks below differ only in the preference: model.gguf is
    // enough when GGUF is asked for and does not stand in when it is not.
    fs::remove(f / "model.safetensors");
    EXPECT_TRUE(model_files_present(f, with_gguf, true));
    EXPECT_FALSE(model_files_present(f, with_gguf, false));
}

}  // namespace
}  // namespace vemrix
