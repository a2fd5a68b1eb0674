// Document index at 100,000 chunks of dimension 384 in 10 segments (written
// under the system temp dir and deleted afterwards):
//  - write throughput of IndexWriter against a plain sequential write of the
//    same number of bytes (both synced to disk);
//  - semantic, keyword and hybrid query latency (median, p99) with one thread
//    and with every core; the semantic scan's bytes per second as a share of
//    the read bandwidth measured in the same run (`bw_ratio`).
#include "bench_main.h"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "read_bandwidth.h"

#include "engine/base/pool.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"

namespace bench_index {

namespace {

namespace fs = std::filesystem;
using namespace vemrix;

constexpr size_t kChunks = 100000;
constexpr size_t kDim = 384;
// Should divide kChunks evenly: reader() expects exactly kChunks / kPerSegment segments, here
// 100,000 / 10,000 = 10, and aborts on any other count.
constexpr size_t kPerSegment = 10000;
constexpr size_t kQueries = 64;

struct Corpus {
    std::vector<std::string> texts;
    // Row-major: chunk i starts at offset i * kDim, in step with texts[i].
    std::vector<float> vectors;  // kChunks x kDim
    std::vector<std::string> query_texts;
    std::vector<std::vector<float>> query_vectors;
};

const fs::path& bench_dir() {
    // The process id in the name keeps two runs at the same time from deleting or reusing each
    // other's files.
    static const fs::path d =
        fs::temp_directory_path() / ("vemrix_index_bench_" + std::to_string(::getpid()));
    return d;
}

Corpus& corpus() {
    static Corpus c = [] {
        Corpus c;
        // One generator with a fixed seed feeds texts, then vectors, then queries, so an extra
        // draw anywhere shifts everything generated after it and makes figures incomparable with
        // earlier runs.
        std::mt19937 rng(42);
        std::vector<std::string> vocab;
        for (int i = 0; i < 5000; ++i) {
            std::string w;
            // Lengths run from 3 to 9; i = 8 gives four letters and the word "ezup8". The first
            // letter fixes i mod 26, the length i mod 7 and the suffix i mod 97, and 26 * 7 * 97 =
            // 17,654 exceeds 5,000, so no word repeats.
            const int len = 3 + i % 7;
            for (int j = 0; j < len; ++j)
                w.push_back(static_cast<char>('a' + (i * 7 + j * 13 + j * i) % 26));
            vocab.push_back(w + std::to_string(i % 97));
        }
        // Zipf-like word choice: common words are common.
        std::vector<double> weights(vocab.size());
        // Only the ratios matter: word 0 is drawn twice as often as word 1, and makes up about 11%
        // of all words.
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
        std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
        auto sentence = [&](int words) {
            std::string s;
            for (int w = 0; w < words; ++w) s += vocab[pick(rng)] + " ";
            return s;
        };
        c.texts.reserve(kChunks);
        // Each chunk has 40 to 79 words; the queries below have 3 to 6 from the same distribution,
        // so they mostly hit common terms.
        for (size_t i = 0; i < kChunks; ++i)
            c.texts.push_back(sentence(40 + static_cast<int>(rng() % 40)));
        // The rows are not scaled to unit length, which is why the scalar reference scan divides
        // by each row's norm.
        std::normal_distribution<float> nd(0.0f, 1.0f);
        c.vectors.resize(kChunks * kDim);
        for (auto& x : c.vectors) x = nd(rng);
        for (size_t q = 0; q < kQueries; ++q) {
            c.query_texts.push_back(sentence(3 + static_cast<int>(q % 4)));
            std::vector<float> v(kDim);
            for (auto& x : v) x = nd(rng);
            c.query_vectors.push_back(std::move(v));
        }
        return c;
    }();
    return c;
}

// Results handed from BM_IndexWrite to BM_PlainSequentialWrite and the final summary; they stay 0
// if the benchmark that sets them is filtered out.
double g_index_seconds = 0, g_plain_seconds = 0;
uint64_t g_index_bytes = 0;

uint64_t dir_bytes(const fs::path& d) {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(d))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

void write_index(const fs::path& ix) {
    const Corpus& c = corpus();
    IndexConfig cfg;
    cfg.dimension = kDim;
    cfg.max_docs_per_segment = kPerSegment;
    auto w = IndexWriter::create(ix, cfg);
    if (!w.ok()) std::abort();
    for (size_t i = 0; i < kChunks; ++i) {
        // Twenty consecutive chunks share one source: i = 45 becomes docs/file2.md with
        // chunk_index 5.
        Metadata m{{"source", "docs/file" + std::to_string(i / 20) + ".md"},
                   {"chunk_index", std::to_string(i % 20)},
                   {"total_chunks", "20"}};
        if (!w->add(c.texts[i], std::span<const float>(c.vectors.data() + i * kDim, kDim), m).ok())
            std::abort();
    }
    if (!w->commit().ok()) std::abort();
}

void BM_IndexWrite(benchmark::State& state) {
    // Builds the corpus before the clock starts; otherwise write_index would generate it inside
    // the measured time.
    corpus();
    for (auto _ : state) {
        const fs::path ix = bench_dir() / "write";
        fs::remove_all(ix);
        const auto t0 = std::chrono::steady_clock::now();
        write_index(ix);
        g_index_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Sized after the clock has stopped and before the directory is removed, since the plain
        // write needs this byte count.
        g_index_bytes = dir_bytes(ix);
        fs::remove_all(ix);
    }
    state.counters["chunks_per_s"] = static_cast<double>(kChunks) / g_index_seconds;
    state.counters["MB_per_s"] = static_cast<double>(g_index_bytes) / 1e6 / g_index_seconds;
}

// The same number of bytes written sequentially to one file in 64 KiB blocks, then synced.
void BM_PlainSequentialWrite(benchmark::State& state) {
    std::vector<char> block(65536, 'x');
    for (auto _ : state) {
        const fs::path p = bench_dir() / "plain.bin";
        const auto t0 = std::chrono::steady_clock::now();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Depends on BM_IndexWrite having run earlier in this process.
        uint64_t left = g_index_bytes;
        while (left > 0) {
            // The last block may be short: 100,000 bytes go out as 65,536 and then 34,464.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
            left -= n;
        }
        ::fsync(fd);
        ::close(fd);
        g_plain_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fs::remove(p);
    }
    state.counters["MB_per_s"] = static_cast<double>(g_index_bytes) / 1e6 / g_plain_seconds;
    // Above 1 means that building the index took longer than the plain write.
    state.counters["index_vs_plain_time"] = g_index_seconds / g_plain_seconds;
}

const IndexReader& reader() {
    // Opened once and shared by the query benchmarks; the first caller also pays for writing the
    // index, so call this outside timed loops.
    static IndexReader r = [] {
        const fs::path ix = bench_dir() / "query";
        if (!fs::exists(ix / "index.json")) write_index(ix);
        auto r = IndexReader::open(ix);
        if (!r.ok() || r->segment_count() != kChunks / kPerSegment) std::abort();
        return std::move(r).value();
    }();
    return r;
}

template <typename F>
void run_queries(benchmark::State& state, F&& query) {
    const size_t threads = static_cast<size_t>(state.range(0));
    // run_queries_here is declared further down, yet is found when the template is instantiated,
    // because the lambda passed as query belongs to this namespace. Passing a callable type from
    // another namespace could break that lookup.
    pool::with_threads(threads, [&] { run_queries_here(state, query); });
    state.counters["threads"] = static_cast<double>(threads);
}

template <typename F>
void run_queries_here(benchmark::State& state, F&& query) {
    const IndexReader& r = reader();
    const Corpus& c = corpus();
    // Warm the page cache and the metadata line tables.
    for (size_t q = 0; q < kQueries; ++q) benchmark::DoNotOptimize(query(r, c, q));
    std::vector<double> ms;
    size_t q = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Cycles through the queries: 200 iterations cover all 64 three times, and the first 8
        // once more.
        auto hits = query(r, c, q++ % kQueries);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        // The sample is already taken, so destroying the hits is not part of the latency.
        benchmark::DoNotOptimize(hits);
    }
    std::sort(ms.begin(), ms.end());
    // For 200 samples the sorted indexes used are 100 for the median and 198 for p99.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SemanticQuery(benchmark::State& state) {
    // Measured with the same thread count as the queries, so that bw_ratio compares like with
    // like.
    const double bw = bench_util::read_bandwidth(static_cast<size_t>(state.range(0)));
    run_queries(state, [](const IndexReader& r, const Corpus& c, size_t q) {
        return r.search_semantic(c.query_vectors[q], 10);
    });
    // 153,600,000 bytes per scan; a median of 10 ms would give 15.36 GB/s.
    const double bytes = static_cast<double>(kChunks * kDim * sizeof(float));
    state.counters["scan_GBps"] = bytes / (state.counters["median_ms"] * 1e-3) / 1e9;
    state.counters["bw_ratio"] = bytes / (state.counters["median_ms"] * 1e-3) / bw;
}

void BM_KeywordQuery(benchmark::State& state) {
    run_queries(state, [](const IndexReader& r, const Corpus& c, size_t q) {
        return r.search_keyword(c.query_texts[q], 10);
    });
}

void BM_HybridQuery(benchmark::State& state) {
    run_queries(state, [](const IndexReader& r, const Corpus& c, size_t q) {
        return r.search_hybrid(c.query_texts[q], c.query_vectors[q], 10);
    });
}

void BM_HybridQueryFiltered(benchmark::State& state) {
    // Static, so the lambda can use it without a capture. Of the 5,000 source files, 1 + 10 + 100
    // + 1,000 = 1,111 have names of the form file1*.md.
    static const MetadataFilter f = MetadataFilter().add_pattern("file1*.md");
    run_queries(state, [](const IndexReader& r, const Corpus& c, size_t q) {
        return r.search_hybrid_filtered(c.query_texts[q], c.query_vectors[q], 10, f);
    });
}

// Opening the 100k-chunk index without a segment cache: every segment's
// bm25.bin is decoded and every file read once against its checksums.
void BM_ReaderOpen(benchmark::State& state) {
    // Makes sure the index exists on disk before timing starts.
    reader();
    for (auto _ : state) {
        auto r = IndexReader::open(bench_dir() / "query");
        benchmark::DoNotOptimize(r);
    }
}

// The plain scan the semantic search is built on: scalar dot products over the same rows.
void BM_SemanticScanScalarReference(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<double> ms;
    std::vector<float> scores(kChunks);
    size_t q = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto& qv = c.query_vectors[q++ % kQueries];
        for (size_t r = 0; r < kChunks; ++r) {
            const float* row = c.vectors.data() + r * kDim;
            float dot = 0, nn = 0;
            for (size_t i = 0; i < kDim; ++i) {
                dot += qv[i] * row[i];
                nn += row[i] * row[i];
            }
            // The query's own norm is left out: it is the same factor for every row and does not
            // change their order.
            scores[r] = dot / std::sqrt(nn);
        }
        benchmark::DoNotOptimize(scores.data());
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
}

// Keep this registration ahead of the plain write, which reuses its byte count and time.
BENCHMARK(BM_IndexWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequentialWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Called during static initialization by the registrations below, before main runs. The floor of 1
// keeps the thread argument valid.
size_t index_bench_cores() { return std::max<size_t>(1, pool::physical_cores()); }
BENCHMARK(BM_SemanticQuery)->Arg(1)->Arg(static_cast<int64_t>(index_bench_cores()))->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordQuery)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridQuery)->Arg(1)->Arg(static_cast<int64_t>(index_bench_cores()))->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridQueryFiltered)->Arg(static_cast<int64_t>(index_bench_cores()))->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOpen)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticScanScalarReference)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Must precede the run: open() in the plain write does not create missing parent directories.
    fs::create_directories(bench_dir());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Skipped when the plain write did not run, which also avoids dividing by zero.
    if (g_plain_seconds > 0)
        std::printf(
            "index write: %.2f s for %.1f MB; plain sequential write: %.2f s; ratio %.2fx\n",
            g_index_seconds, static_cast<double>(g_index_bytes) / 1e6, g_plain_seconds,
            g_index_seconds / g_plain_seconds);
    // With an error code, a failed cleanup does not throw and the finished run still returns 0.
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}

}  // namespace bench_index
