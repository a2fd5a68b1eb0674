// A Llama-style model loaded from a GGUF file, the same file a peer reads:
// one decode step at cache context 512 and prefill of 128, 512 or 2048
// tokens from an empty cache (logits of the last token only), through the model's own
// CPU path (embeddings, layers, final norm, LM head), at the thread counts
// of bench_util::thread_counts (all cores of the process's CPU set, 4, 2).
//
//   VEMRIX_BENCH_GGUF=/path/model.gguf build/bench/bench_gguf_model
//
// The folder of the file must hold a tokenizer.json (any will do for decode
// and prefill, which feed token ids; FirstToken, the time to the first token
// of Generator::stream for prompts of 8, 38 and 128 tokens, needs one token
// per word). bench/llama_cpp_compare.sh writes such folders and runs this
// beside llama.cpp's llama-bench on the same file.
//
// `tok_per_s` is tokens per second. For decode, `bw_ratio` is the weight
// bytes one step streams (every matrix of the layers and the LM head; the
// embedding table only when it is the head) times the step rate over the
// read bandwidth measured in the same run with the same thread count.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_main.h"
#include "api/generator/generator.h"
#include "engine/generation/decoder_generator.h"
#include "engine/base/pool.h"
#include "engine/weights/gguf_reader.h"
#include "kernel_choice.h"
#include "models/llama/model.h"
#include "llama_pass.h"
#include "read_bandwidth.h"

namespace bench_gguf_model {

using namespace vemrix;

namespace {

constexpr size_t kDecodeContext = 512;

struct Loaded {
    std::shared_ptr<const LlamaModel> model;
    size_t vocab = 0;
    double step_bytes = 0;
};

// The bytes a decode step streams: every 2-D tensor but the token table,
// which counts only when no separate output matrix exists (a tied head).
double step_bytes_of(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat st {};
    void* map =
        ::fstat(fd, &st) == 0 && st.st_size > 4
            ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
            : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const std::span<const uint8_t> file(static_cast<const uint8_t*>(map),
                                        static_cast<size_t>(st.st_size));
    auto h = read_gguf_header(file);
    ::munmap(map, file.size());
    if (!h.ok()) return 0;
    double bytes = 0, table = 0;
    bool output = false;
    for (const auto& t : h->tensors) {
        if (t.dims.size() < 2) continue;
        if (t.name == "token_embd.weight") {
            table = static_cast<double>(t.size);
            continue;
        }
        if (t.name == "output.weight") output = true;
        bytes += static_cast<double>(t.size);
    }
    return output ? bytes : bytes + table;
}

Loaded& loaded() {
    static Loaded l = [] {
        const char* path = std::getenv("VEMRIX_BENCH_GGUF");
        if (!path || !*path) {
            std::fprintf(stderr, "set VEMRIX_BENCH_GGUF to a GGUF file beside a tokenizer.json\n");
            std::exit(2);
        }
        auto m = LlamaModel::load(path);
        if (!m.ok()) {
            std::fprintf(stderr, "%s: %s\n", path, m.error().to_string().c_str());
            std::exit(2);
        }
        Loaded out;
        out.model = std::move(m.value());
        out.vocab = out.model->vocab_size();
        out.step_bytes = step_bytes_of(path);
        return out;
    }();
    return l;
}

void BM_Decode(benchmark::State& state) {
    Loaded& l = loaded();
    const size_t threads = static_cast<size_t>(state.range(0));
    const double bw = bench_util::read_bandwidth(threads);
    auto cache = l.model->new_cache(1, kDecodeContext + 1).value();
    const Array<uint32_t> one = bench_util::random_token_ids(1, l.vocab);
    pool::with_threads(threads, [&] {
        bench_util::llama_pass(*l.model, one, kDecodeContext, *cache);  // warm-up
        for (auto _ : state) bench_util::llama_pass(*l.model, one, kDecodeContext, *cache);
    });
    const double steps = static_cast<double>(state.iterations());
    state.counters["tok_per_s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["bw_ratio"] =
        benchmark::Counter(steps * l.step_bytes / bw, benchmark::Counter::kIsRate);
    state.counters["read_GBps"] = bw / 1e9;
}

void BM_Prefill(benchmark::State& state) {
    Loaded& l = loaded();
    const size_t tokens = static_cast<size_t>(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    auto cache = l.model->new_cache(1, tokens + 1).value();
    const Array<uint32_t> prompt = bench_util::random_token_ids(tokens, l.vocab);
    pool::with_threads(threads, [&] {
        bench_util::llama_pass(*l.model, prompt, 0, *cache);  // warm-up
        for (auto _ : state) bench_util::llama_pass(*l.model, prompt, 0, *cache);
    });
    state.counters["tok_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * tokens), benchmark::Counter::kIsRate);
}

// Time to first token through the public C++ API: Generator::stream of a
// prompt of `tokens` words (the folder's tokenizer.json must give one token
// per word: WordLevel over whitespace, as bench/llama_cpp_compare.sh writes
// it), greedy, one new token, measured from the call to the first item (or
// to the stream's end when the first choice ends the text). The
// whole call on the process's pool (run under taskset for the thread count):
// the prompt's encoding, the generation thread's start, the cache, the
// prefill and the first choice.
void BM_FirstToken(benchmark::State& state) {
    Loaded& l = loaded();
    const size_t tokens = static_cast<size_t>(state.range(0));
    auto decoder = DecoderGenerator::create(l.model);
    if (!decoder.ok()) {
        state.SkipWithError(decoder.error().to_string().c_str());
        return;
    }
    const Generator gen(l.model->default_generation_config(), {},
                        std::make_shared<const DecoderGenerator>(std::move(decoder.value())), nullptr);
    GenerationOverrides call;
    call.max_new_tokens = 1;
    call.do_sample = false;
    // One word less when the configuration puts a start token in front.
    auto one = gen.decoder()->encode_prompt("a", gen.merged_config(call));
    if (!one.ok()) {
        state.SkipWithError(one.error().to_string().c_str());
        return;
    }
    const size_t words = tokens - std::min(tokens - 1, one.value().size() - 1);
    std::string prompt;
    for (size_t i = 0; i < words; ++i) prompt += i == 0 ? "a" : " a";
    auto ids = gen.decoder()->encode_prompt(prompt, gen.merged_config(call));
    if (!ids.ok()) {
        state.SkipWithError(ids.error().to_string().c_str());
        return;
    }
    auto first_token = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        GeneratorStream s = gen.stream(prompt, call);
        const auto item = s.next();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // No item: the first choice was an end-of-text token (random
        // weights), which ends the stream; the time is the same.
        if (item && !item->ok()) state.SkipWithError(item->error().to_string().c_str());
        while (s.next()) {
        }
        return t;
    };
    first_token();  // warm-up
    for (auto _ : state) state.SetIterationTime(first_token());
    state.counters["prompt_tokens"] = static_cast<double>(ids.value().size());
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    vemrix_bench::choose_kernels_from_environment();
    benchmark::Initialize(&argc, argv);
    auto* d = benchmark::RegisterBenchmark("Decode", BM_Decode);
    auto* p = benchmark::RegisterBenchmark("Prefill", BM_Prefill);
    for (size_t t : bench_util::thread_counts()) {
        d->Args({static_cast<int64_t>(t)});
        for (int64_t n : {128, 512, 2048}) p->Args({n, static_cast<int64_t>(t)});
    }
    auto* f = benchmark::RegisterBenchmark("FirstToken", BM_FirstToken);
    for (int64_t n : {8, 38, 128}) f->Args({n});
    f->ArgNames({"tokens"})->Unit(benchmark::kMillisecond)->UseManualTime();
    d->ArgNames({"threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    p->ArgNames({"tokens", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_gguf_model
