// Weight files: opening a safetensors and a GGUF file (headers only, so the
// time should not grow with the file size) and get_raw of every tensor,
// compared with a plain memcpy of the same bytes.
//
// The benchmark writes its files to the temp directory (a small and a large
// one per format; the large size is VEMRIX_WEIGHTS_BENCH_MB, default 500) and
// removes them when it ends.
#include "bench_main.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/weights/model_weights.h"

namespace bench_weights {

namespace {

namespace fs = std::filesystem;
using vemrix::ModelWeights;

// Large files hold F32 [1024, 1024] tensors (4 MiB); small files the same
// number of [32, 32] tensors (4 KiB), so both headers are alike.
constexpr size_t kTensorBytes = 4u << 20;

fs::path g_dir;

struct Fixture {
    fs::path st, gguf;
    size_t tensors = 0;
    size_t side = 1024;  // tensors are [side, side] F32
    size_t tensor_bytes() const { return side * side * 4; }
};
Fixture g_small, g_large;

std::string tensor_name(size_t i) { return fmt::format("model.layers.{}.mlp.up_proj.weight", i); }

void fill(std::ofstream& out, size_t bytes, uint32_t seed) {
    std::vector<float> v(bytes / 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u + seed) % 1000) * 1e-3f;
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(bytes));
}

void write_safetensors(const fs::path& path, size_t tensors, size_t side) {
    const size_t bytes = side * side * 4;
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (size_t i = 0; i < tensors; ++i)
        h[tensor_name(i)] = {{"dtype", "F32"}, {"shape", {side, side}}, {"data_offsets", {i * bytes, (i + 1) * bytes}}};
    const std::string text = h.dump();
    std::ofstream out(path, std::ios::binary);
    const uint64_t n = text.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << text;
    for (size_t i = 0; i < tensors; ++i) fill(out, bytes, static_cast<uint32_t>(i));
}

void write_gguf(const fs::path& path, size_t tensors, size_t side) {
    const size_t bytes = side * side * 4;
    std::string h("GGUF", 4);
    auto u32 = [&](uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](uint64_t v) { h.append(reinterpret_cast<const char*>(&v), 8); };
    auto str = [&](const std::string& s) { u64(s.size()); h += s; };
    u32(3);
    u64(tensors);
    u64(1);
    str("general.architecture");
    u32(8);
    str("llama");
    for (size_t i = 0; i < tensors; ++i) {
        str(fmt::format("blk.{}.ffn_up.weight", i));
        u32(2);
        u64(side);
        u64(side);
        u32(0);
        u64(i * bytes);
    }
    h.resize((h.size() + 31) / 32 * 32, '\0');
    std::ofstream out(path, std::ios::binary);
    out << h;
    for (size_t i = 0; i < tensors; ++i) fill(out, bytes, static_cast<uint32_t>(i));
}

const Fixture& fixture(int large) { return large ? g_large : g_small; }
const fs::path& path_of(int large, int gguf) { return gguf ? fixture(large).gguf : fixture(large).st; }


// ModelWeights::open of the directory (safetensors) or the file (GGUF).
void BM_OpenWeights(benchmark::State& state) {
    const int large = static_cast<int>(state.range(0)), gguf = static_cast<int>(state.range(1));
    const fs::path target = gguf ? path_of(large, 1) : path_of(large, 0).parent_path();
    for (auto _ : state) {
        auto w = ModelWeights::open(target);
        if (!w.ok()) state.SkipWithError(w.error().to_string().c_str());
        benchmark::DoNotOptimize(w);
    }
    state.SetLabel(fmt::format("{} tensors, {:.1f} MiB", fixture(large).tensors,
                               static_cast<double>(fixture(large).tensors * fixture(large).tensor_bytes()) / (1 << 20)));
}

// get_raw of every tensor (copy out of the mapping into owned aligned storage).
void BM_GetRawAll(benchmark::State& state) {
    const int gguf = static_cast<int>(state.range(0));
    const fs::path target = gguf ? g_large.gguf : g_large.st.parent_path();
    auto w = ModelWeights::open(target);
    if (!w.ok()) {
        state.SkipWithError(w.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < g_large.tensors; ++i) {
            auto t = w->get_raw(tensor_name(i));
            benchmark::DoNotOptimize(t);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_large.tensors * kTensorBytes));
}

// The plain peer: memcpy of the same tensors out of the same mapping into a
// freshly allocated buffer each (as get_raw does) or into one reused buffer.
void BM_MemcpyAll(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    auto w = ModelWeights::open(g_large.st.parent_path());
    std::vector<std::span<const uint8_t>> spans;
    std::vector<vemrix::RawTensor> raws;
    for (size_t i = 0; i < g_large.tensors; ++i) {
        raws.push_back(*w->loader().get_raw(tensor_name(i)));
        spans.push_back(raws.back().bytes);
    }
    void* reused = std::aligned_alloc(64, kTensorBytes);
    for (auto _ : state) {
        for (const auto& s : spans) {
            void* dst = fresh ? std::aligned_alloc(64, s.size()) : reused;
            std::memcpy(dst, s.data(), s.size());
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
            if (fresh) std::free(dst);
        }
    }
    std::free(reused);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_large.tensors * kTensorBytes));
}

}  // namespace

BENCHMARK(BM_OpenWeights)->ArgNames({"large", "gguf"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRawAll)->ArgName("gguf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MemcpyAll)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    const char* mb = std::getenv("VEMRIX_WEIGHTS_BENCH_MB");
    const size_t large_mb = mb ? std::strtoul(mb, nullptr, 10) : 500;
    g_dir = fs::temp_directory_path() / fmt::format("vemrix-weights-bench-{}", ::getpid());
    fs::create_directories(g_dir / "small");
    fs::create_directories(g_dir / "large");
    const size_t tensors = std::max<size_t>(1, (large_mb << 20) / kTensorBytes);
    g_small = {g_dir / "small" / "model.safetensors", g_dir / "small" / "model.gguf", tensors, 32};
    g_large = {g_dir / "large" / "model.safetensors", g_dir / "large" / "model.gguf", tensors, 1024};
    for (const Fixture* f : {&g_small, &g_large}) {
        write_safetensors(f->st, f->tensors, f->side);
        write_gguf(f->gguf, f->tensors, f->side);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}

}  // namespace bench_weights
