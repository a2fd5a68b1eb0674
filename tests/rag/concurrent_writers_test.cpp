// Several writers on one index, in threads and in processes, and readers
// beside them: every committed document is in the index exactly once, no
// writer fails because of another one, and readers never see damage that is
// not there.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vemrix
