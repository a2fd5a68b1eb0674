// Token sampling over a Llama-3-sized vocabulary against the plain full-sort
// version, and a hub download from a loopback server against a plain read of
// the same bytes.
#include "bench_main.h"
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../tests/support/http_test_server.cpp"
#include "engine/sampling/sampling.h"
#include "engine/sampling/sampling_reference.h"
#include "engine/hub/hub_download.h"
#include "engine/hub/hub_settings.h"

namespace bench_sampling {

namespace {

constexpr std::size_t kVocab = 128256;

struct Inputs {
    std::vector<float> logits;
    std::vector<std::uint32_t> history;
};

// Built once from a fixed seed, so both samplers work on the same logits and history. One
// generator feeds both, so reordering the two fills would change the values.
const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs x;
        std::mt19937 g(42);
        std::normal_distribution<float> d(0.0f, 3.0f);
        x.logits.resize(kVocab);
        for (auto& v : x.logits) v = d(g);
        // The modulo keeps each id below kVocab, a valid index into the logits. An id may occur
        // more than once.
        for (int i = 0; i < 256; ++i) x.history.push_back(g() % kVocab);
        return x;
    }();
    return in;
}

// Any argument other than 0 selects the second strategy.
vemrix::Sample strategy(int which) {
    // 0: top-k 40 + top-p 0.9 + temperature 0.8; 1: top-p 0.9 + temperature 0.8.
    return which == 0 ? vemrix::Sample{40, 0.9f, std::nullopt, 0.8f}
                      : vemrix::Sample{std::nullopt, 0.9f, std::nullopt, 0.8f};
}

// The template flag picks the sampler at compile time, so the two variants share all the other
// work in the loop.
template <bool kReference>
void BM_Sample(benchmark::State& state) {
    const Inputs& in = inputs();
    const vemrix::DecodingStrategy s = strategy(static_cast<int>(state.range(0)));
    // Seeded before the loop and not inside it: each run starts from the same state, and its
    // iterations draw on from there.
    vemrix::seed_sampling_rng(7);
    for (auto _ : state) {
        // The penalty and the n-gram block edit the logits in place and the sampler takes them by
        // move, so each iteration needs a fresh copy. Without it the penalties would pile up. The
        // copy of 513024 bytes is timed in both variants.
        std::vector<float> l = in.logits;
        vemrix::apply_repetition_penalty(l, in.history, 1.1f);
        vemrix::block_repeated_ngrams(l, in.history, 3);
        auto r = kReference ? vemrix::reference::sample_next_token(std::move(l), s)
                            : vemrix::sample_next_token(std::move(l), s);
        benchmark::DoNotOptimize(r.ok());
    }
}
BENCHMARK(BM_Sample<false>)
    ->Name("sample/optimized")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sample<true>)->Name("sample/full_sort")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;

// Generated once and shared by the three transfer benchmarks, so they all move the same bytes.
std::string& file_body() {
    static std::string body = [] {
        std::string s(kFileBytes, '\0');
        std::mt19937 g(1);
        for (std::size_t i = 0; i < s.size(); i += 4) {
            const std::uint32_t v = g();
            // The minimum guards a tail shorter than four bytes. With 100000000 bytes, a multiple
            // of 4, each copy is a full four.
            std::memcpy(&s[i], &v, std::min<std::size_t>(4, s.size() - i));
        }
        return s;
    }();
    return body;
}

void BM_DownloadLoopback(benchmark::State& state) {
    namespace fs = std::filesystem;
    vemrix::testing::HttpTestServer server;
    server.serve("/big.bin", file_body());
    // The proxy variables are cleared below for the whole process, so that a proxy set in the
    // environment cannot come between the client and the loopback server.
    vemrix::testing::TempDir dir;
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    for (auto _ : state) {
        auto st =
            vemrix::download_file(dir.path(), "big.bin", server.base_url() + "/big.bin", true);
        if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
        state.PauseTiming();
        // Removed while the timer is paused, so the next iteration has to fetch the file again and
        // the deletion is not counted.
        fs::remove(fs::path(dir.path()) / "big.bin");
        state.ResumeTiming();
    }
    // Counts the body's bytes only; the library divides by the run's time to report a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadLoopback)
    ->Name("download/loopback_100MB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_PlainRead(benchmark::State& state) {
    vemrix::testing::TempDir dir;
    const std::string path = dir.path() + "/big.bin";
    {
        // The enclosing block closes the stream, which flushes the file before the first read.
        std::ofstream out(path, std::ios::binary);
        out.write(file_body().data(), static_cast<std::streamsize>(file_body().size()));
    }
    // With full 64 KiB reads the file takes 1526 calls, the last one partial.
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PlainRead)
    ->Name("download/plain_read_100MB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same bytes from the same server through a bare socket: the floor that
// the HTTP client, the partial file and the final sync add to.
void BM_RawSocket(benchmark::State& state) {
    vemrix::testing::HttpTestServer server;
    server.serve("/big.bin", file_body());
    std::vector<char> buf(1 << 19);
    for (auto _ : state) {
        // A new connection for each iteration, so connecting is part of the measured time.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        const std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), 0);
        // Counts the response headers along with the body, while the reported rate uses kFileBytes
        // alone.
        std::size_t total = 0;
        ssize_t n;
        // The response is not parsed for its length: the loop runs until the server closes the
        // connection or recv fails.
        while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
            total += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RawSocket)
    ->Name("download/raw_socket_100MB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

// The BENCHMARK lines above register their runs during static initialisation, before main starts.
BENCHMARK_MAIN();

}  // namespace bench_sampling
