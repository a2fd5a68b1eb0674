// Indexing and search at the all-MiniLM-L6-v2 shape (random weights, the
// bert-base-uncased tokenizer).
//
// BM_IndexCreateVsBareEncode: the whole index-creation road over a folder of
// Markdown notes (discovery, splitting, batches of 32, segment writing,
// commit) against bare encode_batch calls on the very same chunks, timed
// alternately in one run; "pipeline_over_bare" is their time ratio (the goal
// is at most 1.10).
//
// BM_SearchAfterAppends: search after 1,500 single-file appends (each a
// segment, merged as the writer's merge policy asks) against the same
// documents in one segment, per mode; see its comment below.
//
// BM_SearchLatency100k: one search of an index of 100,000 chunks, semantic
// and hybrid, on all pool threads; p50 and p90 in milliseconds. embed:1
// includes the query's embedding, and "over_query_embedding" is the ratio to
// embedding the query alone (BM_QueryEmbeddingOnly); embed:0 hands the
// searcher a query vector computed beforehand (the search's own cost).
// reopen:1 drops the opened segments before every search (the cost of
// opening the index each time, timed alone by BM_OpenIndex100k), reopen:0
// reuses the segments that did not change. BM_SearchLatency1M does the same
// at a million chunks when the environment sets VEMRIX_BENCH_1M (its index
// is written once and kept in the temporary folder). VEMRIX_BENCH_PIN_THREADS=1
// pins the pool's threads (see bench/cosine_scan_bench.cpp).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/indexer/indexer.h"
#include "api/searcher/searcher.h"
#include "bench_main.h"
#include "engine/base/pool.h"
#include "minilm_fixture.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "rag/document_loader.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"

namespace vemrix::bench_indexer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace minilm_bench;

// The encoder as the indexer and searcher see it: mean pooling, unit length.
class BenchEncoderEmbedding : public TextEmbedding {
  public:
    explicit BenchEncoderEmbedding(const SentenceEncoder& m) : model_(m) {}
    uint64_t dimension() const override { return kHidden; }
    std::string model_name() const override { return "minilm-l6-v2"; }
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const override {
        std::vector<std::string> owned(texts.begin(), texts.end());
        auto v = model_.encode_batch(owned, EncodeOptions{true, PoolingStrategy::Mean});
        if (!v.ok()) return EmbedderError::EmbeddingFailed(std::move(v).error());
        return std::move(v).value();
    }

  private:
    const SentenceEncoder& model_;
};

// A query vector computed once: the searcher's own cost without the encoder.
class BenchFixedEmbedding : public TextEmbedding {
  public:
    BenchFixedEmbedding() : vector_(kHidden) {
        std::mt19937 rng(5);
        std::normal_distribution<float> g;
        float n = 0;
        for (float& x : vector_) {
            x = g(rng);
            n += x * x;
        }
        for (float& x : vector_) x /= std::sqrt(n);
    }
    uint64_t dimension() const override { return kHidden; }
    std::string model_name() const override { return "minilm-l6-v2"; }
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const override {
        return std::vector<std::vector<float>>(texts.size(), vector_);
    }

  private:
    std::vector<float> vector_;
};

std::string bench_words(std::mt19937& rng, size_t n) {
    static const char* kWords[] = {"index", "search", "vector", "token", "model", "layer",
                                   "query", "score",  "batch",  "chunk", "file",  "note",
                                   "fox",   "river",  "stone",  "light", "paper", "cloud"};
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % 18];
    }
    return out;
}

const fs::path& notes_dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "vemrix_bench_indexer_notes";
        fs::remove_all(d);
        fs::create_directories(d);
        std::mt19937 rng(3);
        for (int f = 0; f < 16; ++f) {
            std::ofstream out(d / fmt::format("note{:02}.md", f));
            for (int s = 0; s < 4; ++s)
                out << "# Section " << s << "\n\n" << bench_words(rng, 70) << "\n\n";
        }
        return d;
    }();
    return dir;
}

void BM_IndexCreateVsBareEncode(benchmark::State& state) {
    const SentenceEncoder& model = minilm_model("vemrix_bench_indexer_minilm");
    auto embedding = std::make_shared<BenchEncoderEmbedding>(model);
    IndexerBuilder b("minilm-l6-v2");
    b.quiet = true;
    const Indexer ix = std::move(b).build_with(embedding);
    // The same chunks the pipeline makes, split once up front for the bare road.
    LoaderConfig lc = ix.loader_config();
    const DocumentLoader loader(lc);
    std::vector<std::string> chunks;
    for (const auto& e : fs::directory_iterator(notes_dir())) {
        auto split = loader.split_file(e.path());
        if (!split.ok()) {
            state.SkipWithError("splitting failed");
            return;
        }
        for (Chunk& c : *split) chunks.push_back(std::move(c.text));
    }
    const fs::path idx = fs::temp_directory_path() / "vemrix_bench_indexer_index";
    double pipeline_s = 0, bare_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < chunks.size(); i += 32) {
            std::vector<std::string> batch(chunks.begin() + i,
                                           chunks.begin() + std::min(chunks.size(), i + 32));
            auto v = model.encode_batch(batch, EncodeOptions{true, PoolingStrategy::Mean});
            benchmark::DoNotOptimize(v);
        }
        auto t1 = Clock::now();
        auto stats = ix.create(idx.string(), {notes_dir().string()}, true);
        auto t2 = Clock::now();
        if (!stats.ok() || stats->documents_indexed != chunks.size())
            state.SkipWithError("index creation failed");
        bare_s += std::chrono::duration<double>(t1 - t0).count();
        pipeline_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    fs::remove_all(idx);
    state.counters["chunks"] = double(chunks.size());
    state.counters["pipeline_over_bare"] = bare_s > 0 ? pipeline_s / bare_s : 0;
    state.counters["chunks_per_s"] =
        benchmark::Counter(double(chunks.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// An index of `docs` chunks of 40 words with random unit vectors.
void write_search_index(const fs::path& d, size_t docs) {
    fs::remove_all(d);
    IndexConfig c;
    c.dimension = kHidden;
    c.embedding_model = "minilm-l6-v2";
    auto w = IndexWriter::create(d, c);
    if (!w.ok()) std::abort();
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    std::vector<float> v(kHidden);
    for (size_t i = 0; i < docs; ++i) {
        float n = 0;
        for (float& x : v) {
            x = g(rng);
            n += x * x;
        }
        for (float& x : v) x /= std::sqrt(n);
        if (!w->add(bench_words(rng, 40), v).ok()) std::abort();
    }
    if (!w->commit().ok()) std::abort();
}

const std::string& big_index() {
    static const std::string path = [] {
        const fs::path d = fs::temp_directory_path() / "vemrix_bench_indexer_100k";
        write_search_index(d, 100000);
        return d.string();
    }();
    return path;
}

// The million-chunk index (1.5 GB of vectors) takes minutes to write, so it is
// kept under the temporary folder for later runs (remove it by hand).
const std::string& million_index() {
    static const std::string path = [] {
        const fs::path d = fs::temp_directory_path() / "vemrix_bench_indexer_1m";
        if (!fs::exists(d / "written")) {
            write_search_index(d, 1000000);
            std::ofstream(d / "written") << "1000000\n";
        }
        return d.string();
    }();
    return path;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double query_embedding_ms() {
    static const double ms = [] {
        const BenchEncoderEmbedding e(minilm_model("vemrix_bench_indexer_minilm"));
        std::vector<double> t;
        const std::string_view q = "vector search over chunk notes";
        for (int i = 0; i < 30; ++i) {
            auto t0 = Clock::now();
            auto v = e.encode_batch(std::span<const std::string_view>(&q, 1));
            benchmark::DoNotOptimize(v);
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return percentile(t, 0.5);
    }();
    return ms;
}

void BM_QueryEmbeddingOnly(benchmark::State& state) {
    const BenchEncoderEmbedding e(minilm_model("vemrix_bench_indexer_minilm"));
    const std::string_view q = "vector search over chunk notes";
    for (auto _ : state) {
        auto v = e.encode_batch(std::span<const std::string_view>(&q, 1));
        benchmark::DoNotOptimize(v);
    }
}

// Args: mode (1 semantic, 2 hybrid), 1 to drop the opened segments before
// every search (each search then opens the whole index again), 1 to embed the
// query with the model (0: a vector computed beforehand).
void search_latency(benchmark::State& state, const std::string& idx) {
    const bool reopen = state.range(1) != 0;
    const bool embed = state.range(2) != 0;
    SearcherBuilder b("minilm-l6-v2");
    std::shared_ptr<const TextEmbedding> embedding;
    if (embed)
        embedding =
            std::make_shared<BenchEncoderEmbedding>(minilm_model("vemrix_bench_indexer_minilm"));
    else
        embedding = std::make_shared<BenchFixedEmbedding>();
    const Searcher s = std::move(b).build_with(embedding, nullptr);
    SearchOptions o;
    o.mode = static_cast<SearchMode>(state.range(0));
    std::vector<double> ms;
    for (auto _ : state) {
        if (reopen) SegmentCache::shared().clear();
        auto t0 = Clock::now();
        auto hits = s.search_with_options(idx, "vector search over chunk notes", o);
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!hits.ok() || hits->empty()) state.SkipWithError("search failed");
        ms.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    const double p50 = percentile(ms, 0.5);
    state.counters["threads"] = double(pool::num_threads());
    state.counters["p50_ms"] = p50;
    state.counters["p90_ms"] = percentile(ms, 0.9);
    if (embed) state.counters["over_query_embedding"] = p50 / std::max(1e-9, query_embedding_ms());
}

void BM_SearchLatency100k(benchmark::State& state) { search_latency(state, big_index()); }

// The same at a million chunks (registered when VEMRIX_BENCH_1M is set).
void BM_SearchLatency1M(benchmark::State& state) { search_latency(state, million_index()); }

[[maybe_unused]] const bool kSearchLatency1MRegistered = [] {
    if (std::getenv("VEMRIX_BENCH_1M") != nullptr)
        benchmark::RegisterBenchmark("BM_SearchLatency1M", BM_SearchLatency1M)
            ->ArgNames({"mode", "reopen", "embed"})
            ->Args({1, 0, 1})
            ->Args({2, 0, 1})
            ->Args({1, 0, 0})
            ->Args({2, 0, 0})
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(20);
    return true;
}();

// One hybrid search taken apart, each part timed on its own over the same
// queries (p50 in milliseconds): the cached index opening, the query's
// embedding, the keyword ranking and the vector scan of the candidates a
// hybrid search asks for (2 x top_k each), the index's whole hybrid search
// (both rankings side by side, fusion, reading the hits' texts) and the
// searcher's whole hybrid search with the embedding. "serial_sum_ms" adds
// the parts as if nothing ran side by side.
void hybrid_search_parts(benchmark::State& state, const std::string& idx) {
    const BenchEncoderEmbedding embedding(minilm_model("vemrix_bench_indexer_minilm"));
    const Searcher s = SearcherBuilder("minilm-l6-v2")
                           .build_with(std::make_shared<BenchEncoderEmbedding>(
                                           minilm_model("vemrix_bench_indexer_minilm")),
                                       nullptr);
    const std::string query = "vector search over chunk notes";
    const std::string_view qv = query;
    SearchOptions o;
    o.mode = SearchMode::Hybrid;
    const size_t k = 10, inner = 2 * k;
    std::vector<double> open_ms, embed_ms, keyword_ms, semantic_ms, index_ms, search_ms;
    auto since = [](Clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto reader = IndexReader::open(idx, &SegmentCache::shared());
        open_ms.push_back(since(t0));
        t0 = Clock::now();
        auto vectors = embedding.encode_batch(std::span<const std::string_view>(&qv, 1));
        embed_ms.push_back(since(t0));
        if (!reader.ok() || !vectors.ok() || vectors->size() != 1) {
            state.SkipWithError("open or embedding failed");
            break;
        }
        const std::vector<float>& v = (*vectors)[0];
        t0 = Clock::now();
        benchmark::DoNotOptimize(reader->search_keyword(query, inner));
        keyword_ms.push_back(since(t0));
        t0 = Clock::now();
        benchmark::DoNotOptimize(reader->search_semantic(v, inner));
        semantic_ms.push_back(since(t0));
        t0 = Clock::now();
        benchmark::DoNotOptimize(reader->search_hybrid(query, v, k));
        index_ms.push_back(since(t0));
        t0 = Clock::now();
        auto hits = s.search_with_options(idx, query, o);
        search_ms.push_back(since(t0));
        if (!hits.ok() || hits->empty()) state.SkipWithError("search failed");
    }
    state.counters["threads"] = double(pool::num_threads());
    state.counters["open_ms"] = percentile(open_ms, 0.5);
    state.counters["embed_ms"] = percentile(embed_ms, 0.5);
    state.counters["keyword_ms"] = percentile(keyword_ms, 0.5);
    state.counters["semantic_ms"] = percentile(semantic_ms, 0.5);
    state.counters["index_hybrid_ms"] = percentile(index_ms, 0.5);
    state.counters["search_ms"] = percentile(search_ms, 0.5);
    state.counters["serial_sum_ms"] = percentile(open_ms, 0.5) + percentile(embed_ms, 0.5) +
                                      percentile(keyword_ms, 0.5) + percentile(semantic_ms, 0.5);
}

void BM_HybridSearchParts100k(benchmark::State& state) { hybrid_search_parts(state, big_index()); }

// The same at a million chunks (registered when VEMRIX_BENCH_1M is set).
void BM_HybridSearchParts1M(benchmark::State& state) {
    hybrid_search_parts(state, million_index());
}

[[maybe_unused]] const bool kHybridSearchParts1MRegistered = [] {
    if (std::getenv("VEMRIX_BENCH_1M") != nullptr)
        benchmark::RegisterBenchmark("BM_HybridSearchParts1M", BM_HybridSearchParts1M)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
    return true;
}();

// The part of every search that opens the index (config, segment maps,
// keyword tables): the index is opened anew by each search.
void BM_OpenIndex100k(benchmark::State& state) {
    const std::string& idx = big_index();
    for (auto _ : state) {
        auto r = IndexReader::open(idx);
        if (!r.ok()) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
}

// The opening a search does: the segments come from the process-wide cache
// after their files' identities are checked.
void BM_OpenIndex100kCached(benchmark::State& state) {
    const std::string& idx = big_index();
    for (auto _ : state) {
        auto r = IndexReader::open(idx, &SegmentCache::shared());
        if (!r.ok()) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
}

// ---- search after many appends ----------------------------------------------

// Vectors made from a hash of the text: the same text always gets the same
// unit vector, with no model to run (the index and search costs alone).
class BenchHashEmbedding : public TextEmbedding {
  public:
    uint64_t dimension() const override { return kHidden; }
    std::string model_name() const override { return "minilm-l6-v2"; }
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        std::span<const std::string_view> texts) const override {
        std::vector<std::vector<float>> out;
        for (std::string_view t : texts) {
            std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string_view>{}(t)));
            std::normal_distribution<float> g;
            std::vector<float> v(kHidden);
            float n = 0;
            for (float& x : v) {
                x = g(rng);
                n += x * x;
            }
            for (float& x : v) x /= std::sqrt(n);
            out.push_back(std::move(v));
        }
        return out;
    }
};

constexpr size_t kAppendFiles = 1500;

// 1,500 notes of 30 to 60 words, one chunk each.
const fs::path& append_notes_dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "vemrix_bench_append_notes";
        fs::remove_all(d);
        fs::create_directories(d);
        std::mt19937 rng(17);
        for (size_t f = 0; f < kAppendFiles; ++f)
            std::ofstream(d / fmt::format("note{:04}.md", f))
                << bench_words(rng, 30 + rng() % 31) << " topic" << f % 50 << "\n";
        return d;
    }();
    return dir;
}

double rss_mb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct AppendIndexes {
    std::string appended;     // one Indexer::add per file after the first
    std::string one_segment;  // one Indexer::create over every file
    std::string unmerged;     // the same single-file segments, never merged
    double append_seconds = 0;
    size_t appended_segments = 0;
};

const AppendIndexes& append_indexes() {
    static const AppendIndexes ix = [] {
        AppendIndexes out;
        const fs::path root = fs::temp_directory_path() / "vemrix_bench_append";
        fs::remove_all(root);
        out.appended = (root / "appended").string();
        out.one_segment = (root / "one").string();
        out.unmerged = (root / "unmerged").string();
        IndexerBuilder b("minilm-l6-v2");
        b.quiet = true;
        const Indexer indexer = std::move(b).build_with(std::make_shared<BenchHashEmbedding>());
        std::vector<std::string> files;
        for (size_t f = 0; f < kAppendFiles; ++f)
            files.push_back((append_notes_dir() / fmt::format("note{:04}.md", f)).string());
        const auto t0 = Clock::now();
        if (!indexer.create(out.appended, {files[0]}, true).ok()) std::abort();
        for (size_t f = 1; f < files.size(); ++f)
            if (!indexer.add(out.appended, {files[f]}).ok()) std::abort();
        out.append_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!indexer.create(out.one_segment, {append_notes_dir().string()}, true).ok())
            std::abort();
        // The single-file segments as appends made them before merging.
        auto reader = IndexReader::open(out.one_segment);
        if (!reader.ok() || reader->segment_count() != 1) std::abort();
        out.appended_segments = IndexReader::open(out.appended)->segment_count();
        IndexConfig c = reader->config();
        auto w = IndexWriter::create(out.unmerged, c);
        if (!w.ok()) std::abort();
        w->set_merging(false);
        const Segment& seg = *reader->segments()[0];
        for (uint64_t d = 0; d < seg.doc_count(); ++d) {
            if (!w->add(*seg.get_text(d), seg.vector(d), *seg.get_metadata(d)).ok() ||
                !w->flush_segment().ok())
                std::abort();
        }
        if (!w->commit().ok()) std::abort();
        return out;
    }();
    return ix;
}

// Search p50 (all pool threads, the searcher reopening the index for each
// search as it does, segments reused from the process-wide cache) over the
// index grown by 1,500 single-file appends, against the same documents in
// one segment; arg: mode (0 keyword, 1 semantic, 2 hybrid).
// "merged_over_one" is the ratio of the two p50s (the goal: at most 2).
// "unmerged_p50_ms" is the same search over the 1,500 single-file segments
// left unmerged (what appends made before segments were merged).
void BM_SearchAfterAppends(benchmark::State& state) {
    const AppendIndexes& ix = append_indexes();
    const Searcher s =
        SearcherBuilder("minilm-l6-v2").build_with(std::make_shared<BenchHashEmbedding>(), nullptr);
    SearchOptions o;
    o.mode = static_cast<SearchMode>(state.range(0));
    const std::string query = "vector search over chunk notes";
    auto time_one = [&](const std::string& idx) {
        const auto t0 = Clock::now();
        auto hits = s.search_with_options(idx, query, o);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!hits.ok() || hits->empty()) state.SkipWithError("search failed");
        return ms;
    };
    // The growth of the resident set by the first search of the appended
    // index (its segments opened and cached).
    SegmentCache::shared().clear();
    const double rss0 = rss_mb();
    time_one(ix.appended);
    const double rss1 = rss_mb();
    std::vector<double> appended_ms, one_ms, unmerged_ms;
    for (auto _ : state) {
        appended_ms.push_back(time_one(ix.appended));
        one_ms.push_back(time_one(ix.one_segment));
        state.SetIterationTime((appended_ms.back() + one_ms.back()) / 1000.0);
    }
    for (int i = 0; i < 5; ++i) unmerged_ms.push_back(time_one(ix.unmerged));
    const double a = percentile(appended_ms, 0.5), one = percentile(one_ms, 0.5);
    state.counters["appended_p50_ms"] = a;
    state.counters["one_segment_p50_ms"] = one;
    state.counters["merged_over_one"] = a / std::max(1e-9, one);
    state.counters["unmerged_p50_ms"] = percentile(unmerged_ms, 0.5);
    state.counters["segments"] = double(ix.appended_segments);
    state.counters["append_s"] = ix.append_seconds;
    state.counters["rss_first_search_mb"] = rss1 - rss0;
    state.counters["threads"] = double(pool::num_threads());
}

BENCHMARK(BM_SearchAfterAppends)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);
BENCHMARK(BM_OpenIndex100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenIndex100kCached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IndexCreateVsBareEncode)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_QueryEmbeddingOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HybridSearchParts100k)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SearchLatency100k)
    ->ArgNames({"mode", "reopen", "embed"})
    ->Args({1, 1, 1})
    ->Args({1, 0, 1})
    ->Args({2, 1, 1})
    ->Args({2, 0, 1})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace
}  // namespace vemrix::bench_indexer

BENCHMARK_MAIN();
