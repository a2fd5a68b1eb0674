// A child process writes into an index and is killed with SIGKILL at random
// points; after every kill the index opens, every segment it lists is
// readable, and the document count is exactly what the child had made durable.
// In the second test every commit leaves a small segment, so most commits
// merge segments and many kills land inside a merge. The child holds the
// index's write lock whenever it writes, so most kills land while it holds
// it: the writer the parent opens afterwards must get it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

constexpr uint64_t kDim = 4;
constexpr uint64_t kPendingBit = uint64_t{1} << 63;

std::vector<float> vec_for(uint64_t n) {
    return {static_cast<float>(n), 1.0f, static_cast<float>(n % 7), 0.5f};
}

void send(int fd, uint64_t v) {
    ssize_t w = ::write(fd, &v, sizeof v);
    (void)w;
}

// Runs in the child until killed: add documents in batches, committing after
// each batch and reopening. Before an operation that makes documents durable it
// reports the durable count to expect afterwards (pending); after it, the count.
[[noreturn]] void child_writer(const fs::path& ix, int fd, uint32_t seed, uint64_t per_segment) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 1000; ++round) {
        auto w = IndexWriter::open(ix);
        if (!w.ok()) ::_exit(2);
        w->set_merging(true);
        uint64_t durable = w->total_docs();
        const int batch = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < batch; ++i) {
            const uint64_t n = w->total_docs();
            const uint64_t in_builder = n - durable;
            const bool finishes = in_builder + 1 >= per_segment;
            if (finishes) send(fd, kPendingBit | (n + 1));
            if (!w->add(fmt::format("doc {}", n), vec_for(n), Metadata{{"n", std::to_string(n)}})
                     .ok())
                ::_exit(3);
            if (finishes) {
                durable = n + 1;
                send(fd, durable);
            }
        }
        send(fd, kPendingBit | w->total_docs());
        if (!w->commit().ok()) ::_exit(4);
        send(fd, w->total_docs());
    }
    ::_exit(0);
}

void kill_test_run(uint64_t per_segment, int runs) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        IndexConfig c;
        c.dimension = kDim;
        c.max_docs_per_segment = per_segment;
        auto w = IndexWriter::create(ix, c);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->commit().ok());
    }
    std::mt19937 rng(12345);
    uint64_t committed = 0;
    int kills_mid_write = 0;
    for (int run = 0; run < runs; ++run) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child_writer(ix, fds[1], static_cast<uint32_t>(run), per_segment);
        }
        ::close(fds[1]);
        // Last durable count and a pending one reported after it, if any.
        uint64_t pending = 0;
        bool has_pending = false;
        auto take = [&](uint64_t v) {
            if (v & kPendingBit) {
                pending = v & ~kPendingBit;
                has_pending = true;
            } else {
                committed = v;
                has_pending = false;
            }
        };
        // Let the child get a random number of steps in (whatever its speed),
        // then kill it a random moment later.
        uint64_t v;
        const int steps = static_cast<int>(rng() % 3);
        for (int i = 0; i < steps && ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
             ++i)
            take(v);
        ::usleep(static_cast<useconds_t>(rng() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) take(v);
        ::close(fds[0]);
        if (has_pending) ++kills_mid_write;

        log::ScopedCapture cap;
        auto reader = IndexReader::open(ix);
        ASSERT_TRUE(reader.ok()) << "run " << run << ": " << reader.error().to_string();
        EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u) << "run " << run;
        const uint64_t total = reader->total_docs();
        if (has_pending && total == pending) committed = pending;
        ASSERT_EQ(total, committed)
            << "run " << run << (has_pending ? " (pending " + std::to_string(pending) + ")" : "");
        uint64_t id = 0;
        for (const auto& seg : reader->segments()) {
            for (uint64_t d = 0; d < seg->doc_count(); ++d, ++id) {
                auto t = seg->get_text(d);
                ASSERT_TRUE(t.ok()) << t.error().to_string();
                ASSERT_EQ(*t, fmt::format("doc {}", id));
                auto m = seg->get_metadata(d);
                ASSERT_TRUE(m.ok()) << m.error().to_string();
                ASSERT_EQ(m->at("n"), std::to_string(id));
            }
        }
        ASSERT_TRUE(reader->verify().ok()) << reader->verify().error().to_string();
        auto writer = IndexWriter::open(ix);
        ASSERT_TRUE(writer.ok()) << writer.error().to_string();
        EXPECT_EQ(writer->total_docs(), total);
    }
    EXPECT_GT(committed, 0u);
    size_t merged = 0;
    auto last = IndexReader::open(ix);
    ASSERT_TRUE(last.ok());
    for (const auto& seg : last->segments())
        merged += seg->dir().filename().string().find('-') != std::string::npos;
    std::cout << "documents durable after " << runs << " kills: " << committed
              << ", kills inside a finishing step: " << kills_mid_write
              << ", merged segments: " << merged << "\n";
    if (per_segment > 5) {
        EXPECT_GT(merged, 0u);
    }
}

TEST(KillTest, IndexSurvivesSigkillAtRandomPoints) { kill_test_run(5, 50); }

TEST(KillTest, IndexSurvivesSigkillDuringMerges) { kill_test_run(48, 40); }

}  // namespace
}  // namespace vemrix
