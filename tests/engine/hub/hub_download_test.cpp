/*
 * Runs `download_file` against a loopback HTTP server whose `ServedFile` settings produce cut
 * connections, short bodies, ignored ranges, redirects and error statuses. A typical test serves a
 * path, perhaps plants a partial file, downloads, and then compares the bytes on disk and the
 * requests the server recorded. Data collects in `<name>.part`, with the server's version beside
 * it in `<name>.part.version`; a later attempt continues from there with Range and If-Range, and
 * the part is renamed once it is complete. The two HubHttp tests at the end need no server.
 */
#include "engine/hub/hub_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/base/log.h"
#include "engine/hub/hub_http.h"
#include "engine/hub/hub_settings.h"
#include "engine/hub/sha256.h"
#include "support/http_test_server.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using ::testing::Not;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::TempDir;

// The output of mt19937 is fixed by the C++ standard, so a size and seed always give the same
// bytes. With random content, a chunk that is repeated, lost or shifted shows up in a plain
// comparison, which a constant fill would hide.
std::string hub_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// A file that cannot be opened also reads as an empty string, so an empty result alone does not
// prove that the file exists.
std::string hub_read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// A partial file as an earlier run leaves it: its bytes and the version record.
void write_part(const fs::path& folder, const std::string& name, const std::string& bytes,
                const std::string& version = "\"v1\"") {
    // The default version keeps its double quotes because an ETag is recorded and sent back
    // verbatim. It equals the ETag the server gives a file whose `etag` is left alone, so such a
    // part counts as resumable.
    write_file(folder / (name + ".part"), bytes);
    write_file(folder / (name + ".part.version"), version);
}

// Every test gets its own server and folder, so request counts start at zero and no file carries
// over. The environment overrides are declared before the server and are therefore in force before
// it starts and until after it is gone.
class HubDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pauses grow as 1, 2, 3 and 4 units, so five failed attempts wait about 10 ms here; with
        // the 2000 ms unit restored in `TearDown` they would wait 20 s.
        set_download_retry_unit(std::chrono::milliseconds(1));
        // 64 MiB is more than any body served here, which keeps progress lines out of the captured
        // output unless a test lowers the step.
        set_download_progress_step(std::uint64_t{1} << 26);
    }
    void TearDown() override {
        // The unit and the step are set through free functions and outlive the fixture. `TearDown`
        // also runs after a failed ASSERT, so a test may change them without restoring them
        // itself.
        set_download_retry_unit(std::chrono::milliseconds(2000));
        set_download_progress_step(std::uint64_t{1} << 26);
    }
    std::string url(const std::string& path) const { return server.base_url() + path; }
    fs::path folder() const { return dir.path(); }

    // No proxy from the machine's environment may get between the test and
    // its loopback server.
    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p3{"https_proxy", nullptr},
        p4{"HTTPS_PROXY", nullptr}, p5{"all_proxy", nullptr}, p6{"ALL_PROXY", nullptr},
        p7{"no_proxy", nullptr}, p8{"NO_PROXY", nullptr}, token{"HF_TOKEN", nullptr};
    HttpTestServer server;
    TempDir dir;
};

TEST_F(HubDownload, FreshDownloadRenamesAndLeavesNoSideFiles) {
    const std::string body = hub_random_bytes(300000, 1);
    server.serve("/f.bin", body);
    ASSERT_TRUE(download_file(folder(), "f.bin", url("/f.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "f.bin"), body);
    EXPECT_FALSE(fs::exists(folder() / "f.bin.part"));
    EXPECT_FALSE(fs::exists(folder() / "f.bin.part.lock"));
    EXPECT_FALSE(fs::exists(folder() / "f.bin.part.version"));
    auto reqs = server.requests_for("/f.bin");
    // One GET is all it takes: the size and the version are learned from its answer, with no HEAD
    // request beforehand.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_FALSE(reqs[0].has_header("range"));
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    // An existing destination is never fetched again, even when empty.
    write_file(folder() / "empty.bin", "");
    server.serve("/empty.bin", "should not be fetched");
    ASSERT_TRUE(download_file(folder(), "empty.bin", url("/empty.bin"), true).ok());
    EXPECT_EQ(server.count("/empty.bin"), 0u);
    EXPECT_EQ(hub_read_file(folder() / "empty.bin"), "");
}

TEST_F(HubDownload, EmptyBodyGivesEmptyFile) {
    server.serve("/zero", "");
    ASSERT_TRUE(download_file(folder(), "zero", url("/zero"), true).ok());
    // Existence is checked separately, because `hub_read_file` would return an empty string for a
    // missing file too.
    EXPECT_TRUE(fs::exists(folder() / "zero"));
    EXPECT_EQ(fs::file_size(folder() / "zero"), 0u);
}

TEST_F(HubDownload, ResumesAfterACutConnection) {
    const std::string body = hub_random_bytes(500000, 2);
    ServedFile f;
    f.body = body;
    // The first connection drops after 200000 of the 500000 bytes and the second is left whole, so
    // the resumed request has 300000 bytes still to bring.
    f.cut_after = 200000;
    f.cut_times = 1;
    server.serve("/cut.bin", f);
    ::testing::internal::CaptureStderr();
    Status st = download_file(folder(), "cut.bin", url("/cut.bin"), false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(hub_read_file(folder() / "cut.bin"), body);
    auto reqs = server.requests_for("/cut.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("range"));
    EXPECT_EQ(reqs[1].headers["range"], "bytes=200000-");
    // If-Range makes the range conditional on the version: a server whose file has changed answers
    // with the whole new file instead of a tail that does not fit the part.
    EXPECT_EQ(reqs[1].headers["if-range"], "\"v1\"");
    // The transfer error names the file.
    EXPECT_THAT(err, HasSubstr("    cut.bin interrupted (Failed to download cut.bin: "));
    EXPECT_THAT(err, HasSubstr("); retry 1/5\n"));
}

TEST_F(HubDownload, PartialFileFromAnEarlierRunIsResumed) {
    const std::string body = hub_random_bytes(100000, 3);
    server.serve("/p.bin", body);
    // The first 12345 bytes are genuine and the recorded version matches, so a single request for
    // the remaining 87655 bytes completes the file.
    write_part(folder(), "p.bin", body.substr(0, 12345));
    ASSERT_TRUE(download_file(folder(), "p.bin", url("/p.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "p.bin"), body);
    auto reqs = server.requests_for("/p.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers["range"], "bytes=12345-");
}

TEST_F(HubDownload, ServerIgnoringTheRangeRestartsTheFile) {
    const std::string body = hub_random_bytes(70000, 4);
    ServedFile f;
    f.body = body;
    f.ignore_range = true;
    server.serve("/ign.bin", f);
    // The recorded version matches the server's, so the download does ask for a range. The answer
    // is the full body, which must replace the 5000 bytes; appending it would give a file of
    // 75000.
    write_part(folder(), "ign.bin", std::string(5000, 'Z'));  // stale bytes
    ASSERT_TRUE(download_file(folder(), "ign.bin", url("/ign.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "ign.bin"), body);
    EXPECT_EQ(server.requests_for("/ign.bin")[0].headers["range"], "bytes=5000-");
}

TEST_F(HubDownload, PartialAnswerFromTheWrongOffsetIsNotAppended) {
    const std::string body = hub_random_bytes(9000, 13);
    ServedFile f;
    f.body = body;
    f.wrong_range_start = true;
    server.serve("/wrong.bin", f);
    write_part(folder(), "wrong.bin", body.substr(0, 1000));
    Status st = download_file(folder(), "wrong.bin", url("/wrong.bin"), true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "Failed to download wrong.bin: partial answer does not start at byte 1000");
    // The part keeps exactly its 1000 good bytes: the offset of an answer is checked before any of
    // its body is written, so a later run can still resume.
    EXPECT_EQ(hub_read_file(folder() / "wrong.bin.part"), body.substr(0, 1000));
    EXPECT_FALSE(fs::exists(folder() / "wrong.bin"));
}

TEST_F(HubDownload, PartHoldingTheWholeFileCompletes) {
    const std::string body = hub_random_bytes(4096, 5);
    server.serve("/whole.bin", body);
    // Nothing is left to fetch beyond byte 4096. The request count below shows that one answer is
    // enough to recognise the part as complete, without a fresh download.
    write_part(folder(), "whole.bin", body);
    Status st = download_file(folder(), "whole.bin", url("/whole.bin"), true);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(hub_read_file(folder() / "whole.bin"), body);
    EXPECT_EQ(server.count("/whole.bin"), 1u);
}

TEST_F(HubDownload, PartLongerThanTheFileStartsOver) {
    const std::string body = hub_random_bytes(4096, 6);
    server.serve("/long.bin", body);
    // The part holds 4096 + 11 = 4107 bytes, so no range starting at its end exists in the file.
    // The first request reveals that, and the second fetches everything without a Range.
    write_part(folder(), "long.bin", body + "extra bytes");
    Status st = download_file(folder(), "long.bin", url("/long.bin"), true);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(hub_read_file(folder() / "long.bin"), body);
    auto reqs = server.requests_for("/long.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].has_header("range"));
}

// A part is resumed only when it is known to hold the version the server
// still has: garbage without a record, or a part of another version, starts
// over even from a server that honours any Range.
TEST_F(HubDownload, PartOfUnknownOrOtherVersionStartsOver) {
    const std::string body = hub_random_bytes(50000, 14);
    server.serve("/g.bin", body);
    // Written with `write_file` rather than `write_part`, so there is no version record beside the
    // part.
    write_file(folder() / "g.bin.part", std::string(20000, 'G'));  // no record
    ASSERT_TRUE(download_file(folder(), "g.bin", url("/g.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "g.bin"), body);
    EXPECT_FALSE(server.requests_for("/g.bin")[0].has_header("range"));

    ServedFile v2;
    v2.body = body;
    v2.etag = "\"v2\"";
    server.serve("/old.bin", v2);
    write_part(folder(), "old.bin", std::string(20000, 'O'), "\"v1\"");
    ASSERT_TRUE(download_file(folder(), "old.bin", url("/old.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "old.bin"), body);
    auto reqs = server.requests_for("/old.bin");
    // One request suffices although the part is outdated: v1 no longer matches, so the server
    // answers the conditional range with the whole file, and that answer is used directly.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers["if-range"], "\"v1\"");
    EXPECT_FALSE(fs::exists(folder() / "old.bin.part.version"));

    // A server that ignores If-Range answers with a range of its new version:
    // its ETag gives it away and the part starts over.
    ServedFile careless;
    careless.body = body;
    careless.etag = "\"v3\"";
    careless.ignore_if_range = true;
    server.serve("/careless.bin", careless);
    write_part(folder(), "careless.bin", std::string(20000, 'C'), "\"v1\"");
    ASSERT_TRUE(download_file(folder(), "careless.bin", url("/careless.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "careless.bin"), body);
    reqs = server.requests_for("/careless.bin");
    // The second request is needed because the first answer is only a tail of v3, which cannot be
    // joined to bytes recorded as v1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers["range"], "bytes=20000-");
    EXPECT_FALSE(reqs[1].has_header("range"));

    // A server with only Last-Modified: that date is the version.
    ServedFile dated;
    dated.body = body;
    dated.etag = "";
    dated.last_modified = "Wed, 21 Oct 2026 07:28:00 GMT";
    dated.cut_after = 30000;
    dated.cut_times = 1;
    server.serve("/dated.bin", dated);
    ASSERT_TRUE(download_file(folder(), "dated.bin", url("/dated.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "dated.bin"), body);
    reqs = server.requests_for("/dated.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].headers["range"], "bytes=30000-");
    // If-Range takes a date as well as an ETag, so the Last-Modified value is sent back unchanged.
    EXPECT_EQ(reqs[1].headers["if-range"], dated.last_modified);

    // No validator at all: a cut transfer starts over rather than trusting it.
    ServedFile bare;
    bare.body = body;
    bare.etag = "";
    bare.cut_after = 30000;
    bare.cut_times = 1;
    server.serve("/bare.bin", bare);
    ASSERT_TRUE(download_file(folder(), "bare.bin", url("/bare.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "bare.bin"), body);
    reqs = server.requests_for("/bare.bin");
    ASSERT_EQ(reqs.size(), 2u);
    // The first 30000 bytes did arrive, but without a version nothing ties them to what the server
    // would send next, so the retry asks for the whole file.
    EXPECT_FALSE(reqs[1].has_header("range"));
}

// Where the hub announces a SHA-256 (large files), the finished part must
// have it before it is renamed.
TEST_F(HubDownload, AnnouncedHashIsCheckedBeforeTheRename) {
    const std::string body = hub_random_bytes(40000, 15);
    ServedFile good;
    good.body = body;
    // The hash goes into `linked_etag` while `etag` keeps its default, so the v1 record of the
    // planted part below still matches and the resume is attempted.
    good.linked_etag = "\"" + sha256_hex(body) + "\"";
    server.serve("/good.bin", good);
    ASSERT_TRUE(download_file(folder(), "good.bin", url("/good.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "good.bin"), body);

    // Garbage resumed under the right version is caught by the hash, and the
    // next attempt starts over.
    write_part(folder(), "mixed.bin", std::string(10000, 'M'));
    // The resumed file has the right length, 10000 planted bytes plus 30000 genuine ones, and the
    // right version, so only the hash can expose it. The part must be discarded after the
    // mismatch; resuming it again would fail in the same way each time.
    server.serve("/mixed.bin", good);
    ASSERT_TRUE(download_file(folder(), "mixed.bin", url("/mixed.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "mixed.bin"), body);
    auto reqs = server.requests_for("/mixed.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers["range"], "bytes=10000-");
    EXPECT_FALSE(reqs[1].has_header("range"));

    ServedFile bad;
    bad.body = body;
    // Here the hash stands in the ordinary ETag, which is checked just like the linked one.
    bad.etag = "\"" + sha256_hex("other content") + "\"";
    server.serve("/bad.bin", bad);
    Status st = download_file(folder(), "bad.bin", url("/bad.bin"), true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "Failed to download bad.bin: content does not match its SHA-256 " +
                  sha256_hex("other content"));
    EXPECT_FALSE(fs::exists(folder() / "bad.bin"));
    // A mismatch counts as a failed attempt like any other, so the file is fetched five times
    // before the error is returned.
    EXPECT_EQ(server.count("/bad.bin"), 5u);
}

TEST_F(HubDownload, NotFoundIsRetriedFiveTimesWithGrowingPauses) {
    set_download_retry_unit(std::chrono::milliseconds(10));
    ServedFile f;
    f.status = 404;
    server.serve("/missing.json", f);
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    Status st = download_file(folder(), "missing.json", url("/missing.json"), false);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Failed to download missing.json: HTTP 404 Not Found");
    // Five requests produce only four retry lines, since the fifth failure is returned as the
    // error and no retry follows it.
    EXPECT_EQ(server.count("/missing.json"), 5u);
    // Only a lower bound is checked: a busy machine may take longer, but the pauses can never add
    // up to less.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));  // 10 x (1 + 2 + 3 + 4)
    const char* expected =
        "    missing.json interrupted (Failed to download missing.json: HTTP 404 Not Found); retry "
        "1/5\n"
        "    missing.json interrupted (Failed to download missing.json: HTTP 404 Not Found); retry "
        "2/5\n"
        "    missing.json interrupted (Failed to download missing.json: HTTP 404 Not Found); retry "
        "3/5\n"
        "    missing.json interrupted (Failed to download missing.json: HTTP 404 Not Found); retry "
        "4/5\n";
    // Comparing the whole text also proves that nothing else, such as the final failure, is
    // printed to standard error.
    EXPECT_EQ(err, expected);
    EXPECT_FALSE(fs::exists(folder() / "missing.json"));
    // Quiet: the same failure without a line.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(download_file(folder(), "missing.json", url("/missing.json"), true).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HubDownload, UnknownStatusHasPlaceholderPhrase) {
    ServedFile f;
    f.status = 599;
    server.serve("/odd", f);
    Status st = download_file(folder(), "odd", url("/odd"), true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Failed to download odd: HTTP 599 <unknown status code>");
}

TEST_F(HubDownload, ShortBodyIsRetriedAndResumed) {
    const std::string body = hub_random_bytes(200000, 7);
    ServedFile f;
    f.body = body;
    // The first answer ends 1000 bytes early, so 199000 bytes are kept and the retry starts there.
    // A body that ends too soon must not be taken for a complete file.
    f.short_by = 1000;
    f.short_times = 1;
    server.serve("/short.bin", f);
    ASSERT_TRUE(download_file(folder(), "short.bin", url("/short.bin"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "short.bin"), body);
    auto reqs = server.requests_for("/short.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].headers["range"], "bytes=199000-");
}

TEST_F(HubDownload, AlwaysShortBodyFailsAndKeepsThePartialFile) {
    const std::string body = hub_random_bytes(60000, 8);
    ServedFile f;
    f.body = body;
    f.cut_after = 10000;
    // 100 cuts outlast the five attempts, so no connection ever delivers more than 10000 bytes.
    // After 5 x 10000 = 50000 of 60000 bytes the attempts run out, and the part stays for a later
    // run to continue.
    f.cut_times = 100;
    server.serve("/bad.bin", f);
    Status st = download_file(folder(), "bad.bin", url("/bad.bin"), true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(server.count("/bad.bin"), 5u);
    EXPECT_FALSE(fs::exists(folder() / "bad.bin"));
    // Each attempt appended the next 10000 bytes.
    EXPECT_EQ(hub_read_file(folder() / "bad.bin.part"), body.substr(0, 50000));
}

TEST_F(HubDownload, ConcurrentFetchesOfOneFileTakeTurns) {
    const std::string body = hub_random_bytes(1 << 20, 9);
    ServedFile f;
    f.body = body;
    // The delay stretches the transfer, so the other threads arrive while the first is still
    // downloading.
    f.chunk_delay_ms = 3;
    server.serve("/shared.bin", f);
    std::vector<std::thread> threads;
    // A vector<int> gives each thread an element of its own to write. vector<bool> packs its
    // elements into shared words, and concurrent writes to it would be a data race.
    std::vector<int> ok(6, 0);
    for (int i = 0; i < 6; ++i) {
        // `i` is captured by value because the loop goes on changing it; the references stay valid
        // because all threads are joined before the test ends.
        threads.emplace_back([&, i] {
            ok[i] = download_file(folder(), "shared.bin", url("/shared.bin"), true).ok();
        });
    }
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
    EXPECT_EQ(hub_read_file(folder() / "shared.bin"), body);
    // One request for six callers: those that waited find the finished file when their turn comes
    // and do not fetch it again.
    EXPECT_EQ(server.count("/shared.bin"), 1u);
    EXPECT_FALSE(fs::exists(folder() / "shared.bin.part"));
    EXPECT_FALSE(fs::exists(folder() / "shared.bin.part.lock"));
}

TEST_F(HubDownload, ConcurrentFetchesInSeparateProcessesTakeTurns) {
    const std::string body = hub_random_bytes(512 * 1024, 10);
    ServedFile f;
    f.body = body;
    f.chunk_delay_ms = 5;
    server.serve("/proc.bin", f);
    const std::string u = url("/proc.bin");
    pid_t child = ::fork();
    if (child == 0) {
        // The child works on its own copy of the fixture, so what the two downloads share is the
        // folder. Taking turns therefore needs a lock that holds between processes; a mutex in
        // memory would not do.
        const bool good = download_file(folder(), "proc.bin", u, true).ok();
        ::_exit(good ? 0 : 1);
    }
    const bool good = download_file(folder(), "proc.bin", u, true).ok();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(good);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(hub_read_file(folder() / "proc.bin"), body);
    // The server's request log is read in the parent and shows one fetch for both processes.
    EXPECT_EQ(server.count("/proc.bin"), 1u);
}

TEST_F(HubDownload, TokenIsSentToTheHubOnlyAndNeverPrinted) {
    const std::string secret = "hf_secret_token_42";
    ScopedEnv tok("HF_TOKEN", secret.c_str());
    const std::string body = hub_random_bytes(1000, 11);
    server.serve("/real.bin", body);
    // Same origin keeps the header, another host name loses it.
    ServedFile same;
    same.redirect_to = url("/real.bin");
    server.serve("/same", same);
    ServedFile other;
    // The same server and port under another host name: the address reached is the same, but the
    // origin differs, and the origin decides whether the token is passed on.
    other.redirect_to = "http://localhost:" + std::to_string(server.port()) + "/real.bin";
    server.serve("/other", other);

    ASSERT_TRUE(download_file(folder(), "a.bin", url("/same"), true).ok());
    ASSERT_TRUE(download_file(folder(), "b.bin", url("/other"), true).ok());
    EXPECT_EQ(hub_read_file(folder() / "a.bin"), body);
    EXPECT_EQ(hub_read_file(folder() / "b.bin"), body);
    auto reqs = server.requests();
    // The requests come in the order /same, /real.bin, /other, /real.bin, so index 1 is the
    // redirect target within the origin and index 3 the one reached under the other name.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer " + secret);
    EXPECT_EQ(reqs[1].headers["authorization"], "Bearer " + secret);
    EXPECT_EQ(reqs[2].headers["authorization"], "Bearer " + secret);
    EXPECT_FALSE(reqs[3].has_header("authorization"));
    EXPECT_EQ(reqs[3].headers["host"], "localhost:" + std::to_string(server.port()));

    // Failures and retries print and log nothing of the token.
    ServedFile denied;
    denied.status = 500;
    server.serve("/denied", denied);
    log::ScopedCapture cap;
    ::testing::internal::CaptureStderr();
    // Quiet is off so that the retry lines are really printed; otherwise the search of standard
    // error would have little to look through.
    Status st = download_file(folder(), "c.bin", url("/denied"), false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    EXPECT_THAT(st.error().to_string(), Not(HasSubstr(secret)));
    EXPECT_EQ(cap.sink().count_containing(secret), 0u);
}

TEST_F(HubDownload, TokenWithALineBreakIsNotSent) {
    ScopedEnv tok("HF_TOKEN", "abc\r\nX-Injected: 1");
    server.serve("/inj", "x");
    log::ScopedCapture cap;
    ASSERT_TRUE(download_file(folder(), "inj", url("/inj"), true).ok());
    auto reqs = server.requests_for("/inj");
    ASSERT_EQ(reqs.size(), 1u);
    // A token with a line break is dropped whole, not cut at the break, and the download goes
    // ahead without it. Sent as it stands, the text after the break would become a header line of
    // its own.
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_FALSE(reqs[0].has_header("x-injected"));
    EXPECT_EQ(cap.sink().count_containing("HF_TOKEN holds a line break"), 1u);
    // The warning names the variable but must not quote any part of its value.
    EXPECT_EQ(cap.sink().count_containing("abc"), 0u);
}

TEST_F(HubDownload, EmptyTokenStillSendsTheHeader) {
    ScopedEnv tok("HF_TOKEN", "");
    server.serve("/e", "x");
    ASSERT_TRUE(download_file(folder(), "e", url("/e"), true).ok());
    auto reqs = server.requests_for("/e");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].has_header("authorization"));
    // Only the scheme is compared, because white space after it may be trimmed on the way.
    EXPECT_EQ(reqs[0].headers["authorization"].rfind("Bearer", 0), 0u);
}

TEST_F(HubDownload, ProgressLinesInBothForms) {
    // A 250000-byte body passes the 100000 and 200000 marks but not 300000, which gives the two
    // lines per file counted at the end.
    set_download_progress_step(100000);
    const std::string body = hub_random_bytes(250000, 12);
    server.serve("/prog.bin", body);
    ServedFile nolen;
    nolen.body = body;
    // Without a length there is no total to compute a percentage from, so the line shows only the
    // amount received.
    nolen.no_length = true;
    server.serve("/nolen.bin", nolen);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(download_file(folder(), "prog.bin", url("/prog.bin"), false).ok());
    ASSERT_TRUE(download_file(folder(), "nolen.bin", url("/nolen.bin"), false).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub_read_file(folder() / "nolen.bin"), body);
    std::istringstream lines(err);
    std::string line;
    int with_total = 0, bare = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("    prog.bin ", 0) == 0) {
            int pct = -1;
            char tail[64] = {0};
            // The percentage depends on where the chunks fall, so it is read from the line and
            // then used to rebuild the exact text. Both sizes print as 0.0 because 250000 bytes
            // are far below a tenth of a gigabyte.
            ASSERT_EQ(std::sscanf(line.c_str(), "    prog.bin %d%% %63[^\n]", &pct, tail), 2)
                << line;
            EXPECT_EQ(line, "    prog.bin " + std::to_string(pct) + "% (0.0 / 0.0 GB)");
            EXPECT_GT(pct, 0);
            EXPECT_LT(pct, 100);
            ++with_total;
        } else if (line.rfind("    nolen.bin ", 0) == 0) {
            EXPECT_EQ(line, "    nolen.bin 0.0 GB");
            ++bare;
        }
    }
    EXPECT_EQ(with_total, 2);
    EXPECT_EQ(bare, 2);
}

TEST_F(HubDownload, NamesThatLeaveTheFolderAreRefused) {
    server.serve("/x", "x");
    // The backslash is refused as well as the slash, so a name cannot act as a path where either
    // one is a separator.
    for (const char* name : {"", ".", "..", "../x", "/etc/x", "a/b", "a\\b"}) {
        SCOPED_TRACE(name);
        Status st = download_file(folder(), name, url("/x"), true);
        EXPECT_FALSE(st.ok());
    }
    // Control characters of a refused name are shown escaped.
    Status st = download_file(folder(), std::string("a/\nb\0\x1b", 6), url("/x"), true);
    ASSERT_FALSE(st.ok());
    // The name was built with an explicit length of 6, so the zero byte and the escape character
    // after it are part of it. The message has to show all of them rather than end at the zero
    // byte.
    EXPECT_EQ(st.error().to_string(),
              "refusing to download 'a/\\nb\\0\\u{1b}': not a plain file name");
    // Every refusal happens before a connection is made: the server saw no request for any of
    // these names.
    EXPECT_EQ(server.count("/x"), 0u);
}

TEST_F(HubDownload, UppercaseHttpProxyIsHonoured) {
    // The test server plays the proxy. Names under .invalid never resolve, so the file can arrive
    // only if the request really goes through it.
    ScopedEnv proxy("HTTP_PROXY", server.base_url().c_str());
    server.serve("/via/proxy.bin", "proxied");
    ASSERT_TRUE(
        download_file(folder(), "proxy.bin", "http://hub.invalid/via/proxy.bin", true).ok());
    EXPECT_EQ(hub_read_file(folder() / "proxy.bin"), "proxied");
    auto reqs = server.requests_for("/via/proxy.bin");
    ASSERT_EQ(reqs.size(), 1u);
    // A proxy receives the full URL in the request line, not just the path, and that tells a
    // proxied request from a direct one.
    EXPECT_EQ(reqs[0].target, "http://hub.invalid/via/proxy.bin");
}

TEST(HubHttp, ProxyChoiceTable) {
    struct Case {
        const char* url;
        std::map<std::string, std::string> env;
        std::optional<std::string> proxy;
        std::optional<std::string> no_proxy;
    };
    // The table fixes the precedence: a lower-case variable wins over its upper-case twin,
    // HTTP_PROXY does not apply to https URLs, ALL_PROXY is the fallback, and an empty variable
    // counts as unset, so the empty HTTP_PROXY falls through to all_proxy. The scheme of the URL
    // is matched without regard to case.
    const Case cases[] = {
        {"http://h/x", {{"HTTP_PROXY", "http://P"}}, "http://P", std::nullopt},
        {"http://h/x",
         {{"http_proxy", "http://l"}, {"HTTP_PROXY", "http://U"}},
         "http://l",
         std::nullopt},
        {"https://h/x", {{"HTTP_PROXY", "http://P"}}, std::nullopt, std::nullopt},
        {"https://h/x", {{"HTTPS_PROXY", "http://S"}, {"NO_PROXY", "h"}}, "http://S", "h"},
        {"https://h/x", {{"https_proxy", "http://s"}, {"no_proxy", "a,b"}}, "http://s", "a,b"},
        {"HTTPS://h/x", {{"ALL_PROXY", "socks5://A"}}, "socks5://A", std::nullopt},
        {"http://h/x", {{"all_proxy", "http://a"}, {"HTTP_PROXY", ""}}, "http://a", std::nullopt},
        {"http://h/x", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Passing the lookup in keeps the cases independent of the process environment. The
        // returned pointers refer to strings in `c.env`, which outlives the call.
        auto got = proxy_for_url(c.url, [&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got.proxy, c.proxy);
        EXPECT_EQ(got.no_proxy, c.no_proxy);
    }
}

TEST(HubHttp, OriginsAndNames) {
    // Host names compare without regard to case, and a missing port equals the default of the
    // scheme, 443 for https. The next three lines each change one part: host, scheme, then port.
    EXPECT_TRUE(same_origin("https://Hub.example/a", "https://hub.example:443/b"));
    EXPECT_FALSE(same_origin("https://hub.example/a", "https://cdn.example/a"));
    EXPECT_FALSE(same_origin("https://hub.example/a", "http://hub.example/a"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1/a", "http://127.0.0.1:2/a"));
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(416), "Range Not Satisfiable");
    EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
    EXPECT_TRUE(is_safe_file_name("model-00001-of-00002.safetensors"));
    // The explicit length keeps the zero byte inside the name. File functions that take C strings
    // would stop there and use "a" instead.
    EXPECT_FALSE(is_safe_file_name(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vemrix
