// Encode throughput (bytes of input per second) of a mixed corpus built from
// the golden texts, for a byte-level BPE (qwen3, gpt2), WordPiece (bert,
// mpnet), a SentencePiece-style BPE (mistral) and a Unigram (albert): one
// text after another on one thread, and the whole corpus as one batch over
// the worker pool.
//
// The same corpus is encoded by the reference implementation in
// bench/tokenizer_compare.js, which prints its own MB/s for the ratio.
// Each benchmark runs 5 repetitions; on a shared machine read the "_min"
// row: its time is the least disturbed run, and MB/s = corpus_mb / time
// (its bytes_per_second is the minimum over the runs, not the best).
#include "bench_main.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/pool.h"
#include "engine/tokenizer/tokenizer.h"

namespace bench_tokenizer {

namespace fs = std::filesystem;
using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

fs::path golden_dir() {
    if (const char* d = std::getenv("VEMRIX_TOKENIZER_GOLDEN_DIR"); d != nullptr && *d != 0) return d;
    return fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "tokenizer" / "golden";
}

// 200 documents, each the next 32 texts (cycling) joined by newlines.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> texts;
        std::ifstream f(golden_dir() / "texts.jsonl");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) texts.push_back(nlohmann::json::parse(line)["text"].get<std::string>());
        std::vector<std::string> out;
        if (texts.empty()) return out;
        size_t next = 0;
        for (int d = 0; d < 200; ++d) {
            std::string doc;
            for (int k = 0; k < 32; ++k) {
                if (k > 0) doc += "\n";
                doc += texts[next++ % texts.size()];
            }
            out.push_back(std::move(doc));
        }
        return out;
    }();
    return docs;
}

size_t corpus_bytes() {
    size_t n = 0;
    for (const auto& d : corpus()) n += d.size();
    return n;
}

const Tokenizer* load(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Tokenizer>> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second.get();
    auto t = Tokenizer::from_file((golden_dir() / "tokenizers" / name / "tokenizer.json").string());
    if (!t.ok()) return nullptr;
    return (cache[name] = std::make_unique<Tokenizer>(std::move(t).value())).get();
}

void BM_EncodeSequential(benchmark::State& state, const std::string& name) {
    const Tokenizer* t = load(name);
    if (t == nullptr || corpus().empty()) {
        state.SkipWithError("tokenizer or corpus missing");
        return;
    }
    size_t tokens = 0;
    for (auto _ : state) {
        for (const auto& doc : corpus()) {
            auto e = t->encode(doc, true);
            tokens += e->size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
    state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    state.counters["corpus_mb"] = static_cast<double>(corpus_bytes()) / 1e6;
}

void BM_EncodeBatch(benchmark::State& state, const std::string& name) {
    const Tokenizer* t = load(name);
    if (t == nullptr || corpus().empty()) {
        state.SkipWithError("tokenizer or corpus missing");
        return;
    }
    for (auto _ : state) {
        auto r = t->encode_batch(corpus(), true);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
    state.counters["threads"] = static_cast<double>(pool::num_threads());
    state.counters["corpus_mb"] = static_cast<double>(corpus_bytes()) / 1e6;
}

// Reading tokenizer.json into a ready tokenizer (vocabulary, merges and
// settings), the part of a model load that does not depend on its weights.
void BM_Load(benchmark::State& state, const std::string& name) {
    const std::string path = (golden_dir() / "tokenizers" / name / "tokenizer.json").string();
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    if (ec) {
        state.SkipWithError("tokenizer missing");
        return;
    }
    for (auto _ : state) {
        auto t = Tokenizer::from_file(path);
        if (!t.ok()) {
            state.SkipWithError("tokenizer did not load");
            return;
        }
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The machine is shared: the fastest repetition is the least disturbed one.
double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

// The golden tokenizers by short name; each is timed one text at a time and
// batched, five repetitions reported with their fastest.
void register_all() {
    const std::pair<const char*, const char*> tokenizers[] = {
        {"qwen3", "qwen3"},
        {"gpt2", "gpt2"},
        {"bert", "bert-base-uncased"},
        {"mistral", "mistral-7b"},
        {"mpnet", "all-mpnet-base-v2"},
        {"albert", "albert-unigram-constructed"}};
    const std::pair<const char*, void (*)(benchmark::State&, const std::string&)> runs[] = {
        {"BM_EncodeSequential", BM_EncodeSequential},
        {"BM_EncodeBatch", BM_EncodeBatch},
        {"BM_Load", BM_Load}};
    for (const auto& [run, fn] : runs)
        for (const auto& [label, name] : tokenizers)
            benchmark::RegisterBenchmark((std::string(run) + "/" + label).c_str(), fn, std::string(name))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(0.5)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->ComputeStatistics("min", min_of);
}

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_tokenizer
