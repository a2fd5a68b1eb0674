// Document splitting and the hardened parsers at scale:
//  - Splitter::split of generated markdown at 1, 10 and 50 MB: time per input
//    byte (linear: the same at every size) and the growth of the peak resident
//    size per input byte, measured in a child process that splits once;
//  - glob matching of 4 KB and 40 KB hostile patterns (pattern x text steps);
//  - the tokenizer.json pre-parse scan against the JSON parse it guards;
//  - keyword terms of mixed-script text against a plain pass that decodes
//    the same text and looks up each character's general category.
#include "bench_main.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "engine/tokenizer/json_limits.h"
#include "rag/glob.h"
#include "rag/splitter.h"
#include "search/bm25.h"
#include "search/unicode_text.h"

namespace bench_splitter {

namespace {

using namespace vemrix;

// Builds at least `bytes` of markdown from a fixed seed, so each call with the same size returns
// the same text. Size is checked only between sections, so the result runs past the request by up
// to one section.
std::string split_bench_markdown(size_t bytes) {
    std::mt19937 rng(1);
    const char* words[] = {"the",    "index",   "splitter", "chunk",
                           "vector", "model",   "é",        "日本語",
                           "search", "query",   "markdown", "[link](http://x.y/z)",
                           "`code`", "**bold**"};
    std::string s;
    s.reserve(bytes + 4096);
    int sec = 0;
    while (s.size() < bytes) {
        s += "## Section " + std::to_string(++sec) + "\n\n";
        for (int p = 0; p < 4; ++p) {
            // Each paragraph has 30 to 89 words.
            const int n = 30 + static_cast<int>(rng() % 60);
            for (int i = 0; i < n; ++i) {
                // The 14 must equal the length of `words`; a larger modulus would read past the
                // array.
                s += words[rng() % 14];
                s += (rng() % 12 == 0) ? ". " : " ";
            }
            s += "\n\n";
        }
        s += "- item one\n- item two with words\n  - nested item\n\n```\ncode line\n\nmore "
             "code\n```\n\n"
             "> quoted text here\n\n";
    }
    return s;
}

// Peak resident growth of one split, in a child process so that earlier runs
// do not hide it.
double split_bench_peak_bytes_per_byte(const std::string& md) {
    // The child writes its result to fds[1] and the parent reads it from fds[0].
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto rss = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            // Linux reports ru_maxrss in kilobytes, hence the factor 1024 to get bytes.
            return static_cast<double>(u.ru_maxrss) * 1024.0;
        };
        (void)Splitter(SplitterConfig{512, 50, true}).split(split_bench_markdown(100000));
        const double base = rss();
        auto chunks = Splitter(SplitterConfig{512, 50, true}).split(md);
        benchmark::DoNotOptimize(chunks);
        // ru_maxrss is a high-water mark that does not fall, so the difference is the extra peak
        // this split needed: 30 MB of growth on a 10 MB input gives 3. It is 0 if the split fits
        // under the earlier peak.
        const double per_byte = (rss() - base) / static_cast<double>(md.size());
        (void)!::write(fds[1], &per_byte, sizeof per_byte);
        ::_exit(0);
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that dies before writing leaves the read at end
    // of file, and -1 is returned.
    double per_byte = -1;
    (void)!::read(fds[0], &per_byte, sizeof per_byte);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return per_byte;
}

void BM_SplitMarkdown(benchmark::State& state) {
    // The argument is in MiB: 10 << 20 is 10485760 bytes.
    const std::string md = split_bench_markdown(static_cast<size_t>(state.range(0)) << 20);
    const Splitter splitter(SplitterConfig{512, 50, true});
    for (auto _ : state) {
        auto chunks = splitter.split(md);
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
    // Rate plus invert turns bytes per second into seconds per byte. 10 MiB in 0.1 s gives about
    // 9.5e-9, which the console prints with an n suffix, hence the name.
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(md.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    // Runs after the timed loop, so the fork and the extra splits do not count towards the time.
    state.counters["peak_bytes_per_byte"] = split_bench_peak_bytes_per_byte(md);
}

// The text holds no 'b', so the match must fail, and each "*a" gives a backtracking matcher
// another star to retry. An argument of 4096 makes a 4097-byte pattern, about 4.1 million pattern
// x text steps.
void BM_GlobHostilePattern(benchmark::State& state) {
    std::string pattern;
    while (pattern.size() < static_cast<size_t>(state.range(0))) pattern += "*a";
    pattern += "b";
    const std::string text(1000, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(glob_match(pattern, text));
    state.counters["pattern_bytes"] = static_cast<double>(pattern.size());
}

std::string split_bench_tokenizer_json() {
    nlohmann::json vocab = nlohmann::json::object(), merges = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) vocab["tok" + std::to_string(i)] = i;
    // Merges are two-string arrays: the left half repeats every 977 entries, while the right half
    // keeps each pair distinct.
    for (int i = 0; i < 100000; ++i)
        merges.push_back({"t" + std::to_string(i % 977), "k" + std::to_string(i)});
    return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
        .dump();
}

void BM_TokenizerJsonLimitScan(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the text is built once, outside the timed loop.
    static const std::string text = split_bench_tokenizer_json();
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer::check_json_limits(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TokenizerJsonParse(benchmark::State& state) {
    static const std::string text = split_bench_tokenizer_json();
    // The parsed value is a temporary, so freeing its tree is timed along with the parse.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string split_bench_mixed_text() {
    const char* words[] = {"Hello",    "wörld", "हिन्दी", "ไม่ได้",  "日本語",
                           "Ελληνικά", "ⓐⓑⓒ",   "42",    "e-mail"};
    std::string s;
    // Cycles through the nine words in order until the text reaches 1 MiB, so both benchmarks that
    // use it see identical input.
    for (int i = 0; s.size() < (1u << 20); ++i) {
        s += words[i % 9];
        s += ' ';
    }
    return s;
}

void BM_Bm25Tokenize(benchmark::State& state) {
    static const std::string text = split_bench_mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(bm25_tokenize(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeAndCategoryPeer(benchmark::State& state) {
    static const std::string text = split_bench_mixed_text();
    for (auto _ : state) {
        // The count gives the lookups a result that the optimizer cannot discard.
        size_t letters = 0;
        for (char32_t c : utf8_to_u32(text))
            letters += utf8proc_category(static_cast<utf8proc_int32_t>(c)) <= UTF8PROC_CATEGORY_LO;
        benchmark::DoNotOptimize(letters);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Bm25Tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndCategoryPeer)->Unit(benchmark::kMillisecond);
// One fixed iteration per size, so the 50 MB split and its child-process measurement are not
// repeated for calibration.
BENCHMARK(BM_SplitMarkdown)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
// The second pattern is ten times the first against the same text, so time proportional to pattern
// x text should grow about tenfold.
BENCHMARK(BM_GlobHostilePattern)->Arg(4 << 10)->Arg(40 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJsonLimitScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

}  // namespace bench_splitter
