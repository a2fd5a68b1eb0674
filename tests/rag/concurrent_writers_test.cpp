// Several writers on one index, in threads and in processes, and readers
// beside them: every committed document is in the index exactly once, no
// writer fails because of another one, and readers never see damage that is
// not there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "engine/base/log.h"
#include "rag/index_lock.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_builder.h"
#include "rag/segment_cache.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

constexpr uint64_t kConcurrentDim = 4;

void create_shared_index(const fs::path& ix, uint64_t per_segment) {
    IndexConfig c;
    c.dimension = kConcurrentDim;
    c.max_docs_per_segment = per_segment;
    auto w = IndexWriter::create(ix, c);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_TRUE(w->commit().ok());
}

// One writer's run: `rounds` appends of 1 to 4 documents each, committed
// (merging as the indexer does); the texts name the writer, round and place.
// The first error's text, or "".
std::string append_rounds_as(const fs::path& ix, const std::string& who, int rounds,
                             uint32_t seed) {
    std::mt19937 rng(seed);
    for (int r = 0; r < rounds; ++r) {
        auto w = IndexWriter::open(ix);
        if (!w.ok()) return "open: " + w.error().to_string();
        w->set_merging(true);
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            const float x = static_cast<float>(rng() % 100);
            Status st = w->add(fmt::format("{} {} {}", who, r, i),
                               std::vector<float>{x, 1.0f, 0.5f, static_cast<float>(i)},
                               Metadata{{"who", who}});
            if (!st.ok()) return "add: " + st.error().to_string();
        }
        if (Status st = w->commit(); !st.ok()) return "commit: " + st.error().to_string();
    }
    return {};
}

// How many documents of each text the index holds; checks the index whole.
std::map<std::string, int> texts_in_index(const fs::path& ix) {
    std::map<std::string, int> out;
    auto reader = IndexReader::open(ix);
    EXPECT_TRUE(reader.ok()) << reader.error().to_string();
    if (!reader.ok()) return out;
    EXPECT_TRUE(reader->verify().ok()) << reader->verify().error().to_string();
    for (const auto& seg : reader->segments())
        for (uint64_t d = 0; d < seg->doc_count(); ++d) {
            auto t = seg->get_text(d);
            EXPECT_TRUE(t.ok());
            if (t.ok()) ++out[*t];
        }
    return out;
}

// Every text of every round of every writer, once.
void expect_each_text_once(const std::map<std::string, int>& texts,
                           const std::vector<std::string>& who, int rounds, uint32_t seed0) {
    size_t expected = 0;
    for (size_t k = 0; k < who.size(); ++k) {
        std::mt19937 rng(seed0 + static_cast<uint32_t>(k));
        for (int r = 0; r < rounds; ++r) {
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) {
                (void)rng();
                const std::string t = fmt::format("{} {} {}", who[k], r, i);
                const auto it = texts.find(t);
                EXPECT_TRUE(it != texts.end() && it->second == 1) << t;
                ++expected;
            }
        }
    }
    EXPECT_EQ(texts.size(), expected);
}

TEST(ConcurrentWriters, ThreadsTakeTurnsAndKeepEveryDocument) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 5);
    const std::vector<std::string> who = {"red", "green", "blue", "gold"};
    constexpr int kRounds = 12;
    std::vector<std::string> errors(who.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < who.size(); ++k)
        threads.emplace_back([&, k] {
            errors[k] = append_rounds_as(ix, who[k], kRounds, 100 + static_cast<uint32_t>(k));
        });
    for (auto& t : threads) t.join();
    for (size_t k = 0; k < who.size(); ++k) EXPECT_EQ(errors[k], "") << who[k];
    expect_each_text_once(texts_in_index(ix), who, kRounds, 100);
    EXPECT_FALSE(fs::exists(ix / "temp"));
}

TEST(ConcurrentWriters, ProcessesTakeTurnsAndKeepEveryDocument) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 7);
    const std::vector<std::string> who = {"one", "two", "three"};
    constexpr int kRounds = 15;
    std::vector<pid_t> children;
    for (size_t k = 0; k < who.size(); ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string err =
                append_rounds_as(ix, who[k], kRounds, 200 + static_cast<uint32_t>(k));
            if (!err.empty()) std::fprintf(stderr, "%s: %s\n", who[k].c_str(), err.c_str());
            ::_exit(err.empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    expect_each_text_once(texts_in_index(ix), who, kRounds, 200);
}

// A process appending with merges, and readers in this process opening,
// checking and searching the index all the while: no damage reported, no
// warning, and the document count never goes down.
TEST(ConcurrentWriters, ReadersBesideAMergingWriterSeeNoDamage) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 40);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(append_rounds_as(ix, "writer", 150, 7).empty() ? 0 : 1);

    log::ScopedCapture cap;
    std::atomic<bool> done{false};
    std::atomic<int> opens{0}, problems{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            SegmentCache cache(t == 0 ? 64 : 0);  // one reader reuses segments, one never does
            uint64_t last = 0;
            while (!done.load()) {
                auto r = IndexReader::open(ix, &cache);
                if (!r.ok() || !r->verify().ok() || r->total_docs() < last) {
                    ++problems;
                    ADD_FAILURE() << (r.ok() ? (r->verify().ok() ? "count went down"
                                                                 : r->verify().error().to_string())
                                             : r.error().to_string());
                    continue;
                }
                last = r->total_docs();
                const auto hits = r->search_keyword("writer", 5);
                if (last > 0 && hits.empty()) ++problems;
                ++opens;
            }
        });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(opens.load(), 20);
    EXPECT_EQ(problems.load(), 0);
    EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u);
    expect_each_text_once(texts_in_index(ix), {"writer"}, 150, 7);
}

TEST(IndexWriteLock, WaitsForTheHolderAndNoticesARemovedDirectory) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 5);
    auto held = IndexWriteLock::acquire(ix, IndexWriteLock::WhenMissing::Fail);
    ASSERT_TRUE(held.ok());

    // The same thread asking again is refused instead of waiting for itself.
    auto again = IndexWriter::open(ix);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().to_string().find("being written by this thread"), std::string::npos);

    // A cancelled wait gives up.
    std::atomic<int> asked{0};
    std::thread cancelled_waiter([&] {
        auto r = IndexWriteLock::acquire(ix, IndexWriteLock::WhenMissing::Fail,
                                         [&] { return ++asked > 5; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(*r.error().detail<IndexLockFailure>(), IndexLockFailure::Cancelled);
    });
    cancelled_waiter.join();

    // A writer waiting while the index is deleted finds it gone; one waiting
    // to create it makes it anew.
    std::atomic<bool> opened_returned{false};
    Result<IndexWriter> opened = make_error("not yet");
    std::thread waiter([&] {
        opened = IndexWriter::open(ix);
        opened_returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(opened_returned.load()) << "the writer did not wait";
    fs::remove_all(ix);
    held->release();
    waiter.join();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(*opened.error().detail<IndexLockFailure>(), IndexLockFailure::Missing);
    auto made = IndexWriteLock::acquire(ix, IndexWriteLock::WhenMissing::Create);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(fs::is_directory(ix));
}

// ---- a file system that keeps no file locks ---------------------------------

// flock as such a file system answers it.
int flock_refused(int, int) {
    errno = ENOLCK;
    return -1;
}

class ScopedNoFileLocks {
  public:
    ScopedNoFileLocks() : previous_(set_index_lock_flock(flock_refused)) {}
    ~ScopedNoFileLocks() { set_index_lock_flock(previous_); }
    ScopedNoFileLocks(const ScopedNoFileLocks&) = delete;
    ScopedNoFileLocks& operator=(const ScopedNoFileLocks&) = delete;

  private:
    IndexLockFlock previous_;
};

// Without file locks writers take turns through the lock file: threads and
// processes of 20 appends each keep every document once, and the index is
// whole.
TEST(LocklessWriters, ThreadsAndProcessesTakeTurnsThroughTheLockFile) {
    ScopedNoFileLocks no_locks;
    for (const bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        TempDir dir;
        const fs::path ix = dir / "idx";
        create_shared_index(ix, 5);
        {
            auto probe = IndexWriteLock::acquire(ix, IndexWriteLock::WhenMissing::Fail);
            ASSERT_TRUE(probe.ok()) << probe.error().to_string();
            EXPECT_TRUE(probe->through_lock_file());
            EXPECT_TRUE(fs::exists(ix / kWriteLockFile));
        }
        EXPECT_FALSE(fs::exists(ix / kWriteLockFile));
        const std::vector<std::string> who = {"north", "south", "east"};
        constexpr int kLocklessRounds = 20;
        if (processes) {
            std::vector<pid_t> children;
            for (size_t k = 0; k < who.size(); ++k) {
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    const std::string err = append_rounds_as(ix, who[k], kLocklessRounds,
                                                             300 + static_cast<uint32_t>(k));
                    if (!err.empty()) std::fprintf(stderr, "%s: %s\n", who[k].c_str(), err.c_str());
                    ::_exit(err.empty() ? 0 : 1);
                }
                children.push_back(pid);
            }
            for (pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
            }
        } else {
            std::vector<std::string> errors(who.size());
            std::vector<std::thread> threads;
            for (size_t k = 0; k < who.size(); ++k)
                threads.emplace_back([&, k] {
                    errors[k] = append_rounds_as(ix, who[k], kLocklessRounds,
                                                 300 + static_cast<uint32_t>(k));
                });
            for (auto& t : threads) t.join();
            for (size_t k = 0; k < who.size(); ++k) EXPECT_EQ(errors[k], "") << who[k];
        }
        expect_each_text_once(texts_in_index(ix), who, kLocklessRounds, 300);
        EXPECT_FALSE(fs::exists(ix / kWriteLockFile));
        EXPECT_FALSE(fs::exists(ix / "temp"));
    }
}

// A writer killed while it holds the lock file leaves it behind: a writer
// waits for it while the holder lives, and takes it over at once when the
// holder is gone.
TEST(LocklessWriters, TheLockFileOfAKilledWriterIsTakenOver) {
    ScopedNoFileLocks no_locks;
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 5);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto w = IndexWriter::open(ix);
        if (!w.ok() || !w->add("never committed", std::vector<float>{1, 2, 3, 4}).ok()) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        while (true) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(fs::exists(ix / kWriteLockFile));
    std::atomic<int> asked{0};
    auto waited = IndexWriteLock::acquire(ix, IndexWriteLock::WhenMissing::Fail,
                                          [&] { return ++asked > 20; });
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(*waited.error().detail<IndexLockFailure>(), IndexLockFailure::Cancelled);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    log::ScopedCapture cap;
    const auto start = std::chrono::steady_clock::now();
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cap.sink().count_containing("Taking over the write lock of " + ix.string()), 1u);
    ASSERT_TRUE(w->add("after the kill", std::vector<float>{1, 2, 3, 4}).ok());
    ASSERT_TRUE(w->commit().ok());
    const auto texts = texts_in_index(ix);
    EXPECT_EQ(texts, (std::map<std::string, int>{{"after the kill", 1}}));
    EXPECT_FALSE(fs::exists(ix / kWriteLockFile));
}

// A lock file whose writer cannot be seen from here (another system, or one
// that names none) is never taken over: writers are refused at once, with
// the folder and the file named; readers go on.
TEST(LocklessWriters, ALockFileOfAnotherSystemRefusesWritersAtOnce) {
    ScopedNoFileLocks no_locks;
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 5);
    {
        auto w = IndexWriter::open(ix);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->add("kept", std::vector<float>{1, 2, 3, 4}).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    struct Foreign {
        const char* what;
        std::string text;
        const char* names;
    };
    const Foreign cases[] = {
        {"another host",
         "vemrix index write lock\nhost elsewhere\nboot 0f\npidns pid:[1]\npid 4242\nstart 7\n"
         "nonce n\n",
         "process 4242 on host elsewhere"},
        {"no record", "", "does not name the writer"},
        {"cut short", "vemrix index write lock\nhost ", "does not name the writer"},
    };
    for (const Foreign& c : cases) {
        SCOPED_TRACE(c.what);
        testing_util::spit(ix / kWriteLockFile, c.text);
        const auto start = std::chrono::steady_clock::now();
        auto w = IndexWriter::open(ix);
        ASSERT_FALSE(w.ok());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        const std::string text = w.error().to_string();
        EXPECT_EQ(text.rfind("failed to lock " + ix.string() + ": its file system keeps no file locks", 0),
                  0u)
            << text;
        EXPECT_NE(text.find((ix / kWriteLockFile).string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
        EXPECT_EQ(testing_util::slurp(ix / kWriteLockFile), c.text);
        auto r = IndexReader::open(ix);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->total_docs(), 1u);
    }
    fs::remove(ix / kWriteLockFile);
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
}

// ---- a reader beside a writer that never lets the list of segments rest ----

constexpr uint64_t kMintDim = 4;

// Segment folders for a writer played by the test: copies of a one- and a
// two-document segment, each given the segment.json of its number (and no
// checksums.json).
class SegmentMint {
  public:
    explicit SegmentMint(const fs::path& root) : root_(root) {
        for (uint64_t docs : {1, 2}) {
            auto b = SegmentBuilder::create(root_ / fmt::format("build{}", docs), kMintDim, docs);
            EXPECT_TRUE(b.ok());
            for (uint64_t d = 0; d < docs; ++d) {
                const std::vector<float> v{1, 0, 0, static_cast<float>(d)};
                EXPECT_TRUE(b->add(fmt::format("minted {}", d), v, nullptr).ok());
            }
            EXPECT_TRUE(b->finish(root_ / fmt::format("template{}", docs), 0).ok());
        }
    }
    // Puts the segment of `span` (one document per number) into `segments`
    // in one rename.
    void place(const fs::path& segments, SegmentSpan span) {
        const uint64_t docs = span.last - span.first + 1;
        const fs::path stage = root_ / "stage";
        fs::copy(root_ / fmt::format("template{}", docs), stage, fs::copy_options::recursive);
        fs::remove(stage / kChecksumsFile);
        auto meta = read_segment_meta(stage / kSegmentMetaFile);
        ASSERT_TRUE(meta.ok());
        meta->id = span.first;
        testing_util::spit(stage / kSegmentMetaFile, meta->to_json());
        const std::string name = span.first == span.last ? segment_dir_name(span.first)
                                                         : merged_segment_dir_name(span);
        fs::rename(stage, segments / name);
    }
    // Empties `segments` and forgets what was retired: a writer from nothing.
    void reset(const fs::path& segments) {
        for (const fs::path& d : {segments, root_})
            for (const auto& e : fs::directory_iterator(d))
                if (d == segments || e.path().filename().string().rfind("retired_", 0) == 0)
                    fs::remove_all(e.path());
    }
    // Moves a segment out of `segments` in one rename.
    void retire(const fs::path& segments, uint64_t number) {
        fs::rename(segments / segment_dir_name(number),
                   root_ / fmt::format("retired_{}", number));
    }

  private:
    fs::path root_;
};

// Each call is one change of a writer that appends two documents in two
// segments, then merges them: the live list changes every time, and every
// document is always in exactly one live segment.
struct AppendAndMerge {
    SegmentMint& mint;
    fs::path segments;
    uint64_t calls = 0;
    uint64_t stop_after = UINT64_MAX;
    void operator()() {
        if (calls >= stop_after) return;
        const uint64_t pair = calls / 2;
        if (calls % 2 == 0) {
            mint.place(segments, {2 * pair, 2 * pair});
            mint.place(segments, {2 * pair + 1, 2 * pair + 1});
        } else {
            mint.place(segments, {2 * pair, 2 * pair + 1});
            mint.retire(segments, 2 * pair);
            mint.retire(segments, 2 * pair + 1);
        }
        ++calls;
    }
    // The documents once the writer has made `n` changes.
    static uint64_t documents_after(uint64_t n) { return 2 * ((n + 1) / 2); }
};

// The segments of a reader cover the numbers from 0 on without gap or
// overlap, one document each: none is missing.
void expect_whole_run(const IndexReader& r) {
    uint64_t next = 0;
    for (const auto& seg : r.segments()) {
        const auto span = parse_segment_span(seg->dir().filename().string());
        ASSERT_TRUE(span.has_value());
        EXPECT_EQ(span->first, next) << seg->dir();
        EXPECT_EQ(seg->doc_count(), span->last - span->first + 1);
        next = span->last + 1;
    }
    EXPECT_EQ(r.total_docs(), next);
}

TEST(IndexReaderBesideAWriter, AListThatNeverRestsIsARetryableErrorNeverAPartAnswer) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 1000);
    SegmentMint mint(dir / "mint");
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "with a segment cache" : "without a cache");
        SegmentCache cache(64);
        AppendAndMerge writer{mint, ix / "segments"};
        set_segment_listing_hook([&] { writer(); });
        log::ScopedCapture cap;
        auto r = IndexReader::open(ix, cached ? &cache : nullptr);
        set_segment_listing_hook({});
        ASSERT_FALSE(r.ok()) << r->total_docs() << " documents";
        EXPECT_NE(r.error().detail<IndexSegmentsUnsettled>(), nullptr);
        EXPECT_EQ(r.error().to_string(),
                  "the segments of " + ix.string() +
                      " kept changing while they were read (a writer is busy with the index); "
                      "try again");
        EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u);
        // Once the writer rests the same reader opens the index whole.
        auto again = IndexReader::open(ix, cached ? &cache : nullptr);
        ASSERT_TRUE(again.ok()) << again.error().to_string();
        expect_whole_run(*again);
        EXPECT_EQ(again->total_docs(), AppendAndMerge::documents_after(writer.calls));
        mint.reset(ix / "segments");
    }
}

TEST(IndexReaderBesideAWriter, AListThatComesToRestIsReadWhole) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    create_shared_index(ix, 1000);
    SegmentMint mint(dir / "mint");
    for (uint64_t changes : {1, 2, 5, 8}) {
        SCOPED_TRACE(changes);
        AppendAndMerge writer{mint, ix / "segments", 0, changes};
        set_segment_listing_hook([&] { writer(); });
        log::ScopedCapture cap;
        auto r = IndexReader::open(ix);
        set_segment_listing_hook({});
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        expect_whole_run(*r);
        EXPECT_EQ(r->total_docs(), AppendAndMerge::documents_after(changes));
        EXPECT_TRUE(r->damage().ok());
        EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u);
        mint.reset(ix / "segments");
    }
}

}  // namespace
}  // namespace vemrix
