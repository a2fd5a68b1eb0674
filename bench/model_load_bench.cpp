// Whole-model loads: the time from the call to a ready chat, the process's
// resident memory after the load, after a short reply and after the chat is
// freed, repeated over several load/free cycles. Meant to be timed from
// outside as a whole process as well (peak resident memory): see
// bench/load_compare.sh, which writes the model folders.
//
//   bench_model_load CACHE_DIR MODEL [--gguf] [--cycles N] [--tokens N] [--threads N] [--log]
//   bench_model_load --embedder|--classifier MODEL_DIR [--cycles N] [--run]
//
// CACHE_DIR holds the catalogue folder of MODEL (a catalogue key such as
// qwen2.5-0.5b-instruct); --gguf loads its model.gguf. Nothing is downloaded.
// Prints one JSON object per cycle (seconds and MiB) and a last one with the
// peak resident memory of the process.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "api/chat/chat.h"
#include "api/classifier/classifier.h"
#include "api/classifier/classifier_builder.h"
#include "api/embedder/embedder_builder.h"
#include "bench_main.h"
#include "engine/base/alloc_stats.h"
#include "engine/base/block_recycler.h"
#include "engine/base/log.h"
#include "engine/base/pool.h"

namespace bench_model_load {

namespace {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --log: every record at debug level and above to stderr, with the seconds
// since the start, to see where a load spends its time.
class TimedSink : public vemrix::log::Sink {
  public:
    bool enabled(vemrix::log::Level level, std::string_view) const override {
        return level <= vemrix::log::Level::Debug;
    }
    void write(const vemrix::log::Record& r) override {
        std::fprintf(stderr, "[%7.3f] %s: %s\n", seconds_since(start_), r.target.c_str(),
                     r.message.c_str());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int usage() {
    std::fprintf(
        stderr,
        "usage: bench_model_load CACHE_DIR MODEL [--gguf] [--cycles N] [--tokens N] "
        "[--threads N] [--log]\n"
        "       bench_model_load --embedder|--classifier MODEL_DIR [--cycles N] [--run]\n");
    return 2;
}

}  // namespace

// An embedder or classifier from a model directory: one text through it.
// Returns the error text, empty on success.
std::string run_encoder(const std::string& kind, const std::string& dir, bool run, double* load_s) {
    const auto t0 = std::chrono::steady_clock::now();
    if (kind == "--embedder") {
        vemrix::EmbedderBuilder b;
        b.model_path = dir;
        b.quiet = true;
        auto e = std::move(b).build();
        *load_s = seconds_since(t0);
        if (!e.ok()) return e.error().to_string();
        if (run) {
            auto v = e->encode("The weather is lovely today, and the sea is calm.");
            if (!v.ok()) return v.error().to_string();
        }
        return {};
    }
    vemrix::ClassifierBuilder b;
    b.model_path = dir;
    b.quiet = true;
    auto c = vemrix::Classifier::load(std::move(b));
    *load_s = seconds_since(t0);
    if (!c.ok()) return c.error().to_string();
    if (run) {
        auto r = c->classify("The weather is lovely today, and the sea is calm.");
        if (!r.ok()) return r.error().to_string();
    }
    return {};
}

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cache = argv[1], model = argv[2];
    if (cache == "--embedder" || cache == "--classifier") {
        // bench_model_load --embedder|--classifier DIR [--cycles N] [--run]
        size_t cycles = 1;
        bool run = false;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--cycles" && i + 1 < argc)
                cycles = std::strtoull(argv[++i], nullptr, 10);
            else if (a == "--run")
                run = true;
            else
                return usage();
        }
        const double rss_start = status_mib("VmRSS");
        for (size_t c = 0; c < cycles; ++c) {
            const double before = status_mib("VmRSS");
            double load_s = 0;
            const std::string err = run_encoder(cache, model, run, &load_s);
            if (!err.empty()) {
                std::fprintf(stderr, "failed: %s\n", err.c_str());
                return 1;
            }
            std::printf(
                "%s\n",
                fmt::format("{{\"cycle\": {}, \"load_s\": {:.3f}, \"rss_before_mib\": {:.1f}, "
                            "\"rss_freed_mib\": {:.1f}}}",
                            c, load_s, before, status_mib("VmRSS"))
                    .c_str());
        }
        std::printf("%s\n", fmt::format("{{\"rss_start_mib\": {:.1f}, \"rss_end_mib\": {:.1f}, "
                                        "\"peak_rss_mib\": {:.1f}}}",
                                        rss_start, status_mib("VmRSS"), status_mib("VmHWM"))
                                .c_str());
        return 0;
    }
    bool gguf = false;
    size_t cycles = 1, tokens = 0, threads = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> size_t {
            return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0;
        };
        if (a == "--gguf")
            gguf = true;
        else if (a == "--cycles")
            cycles = next();
        else if (a == "--tokens")
            tokens = next();
        else if (a == "--threads")
            threads = next();
        else if (a == "--log")
            vemrix::log::set_sink(std::make_shared<TimedSink>());
        else
            return usage();
    }
    if (threads > 0) vemrix::pool::set_num_threads(threads);
    const double rss_start = status_mib("VmRSS");
    for (size_t c = 0; c < cycles; ++c) {
        const double rss_before = status_mib("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        double load_s = 0, reply_s = 0, rss_loaded = 0, rss_replied = 0, heap_loaded = 0,
               anon_replied = 0, file_replied = 0, recycler_replied = 0;
        {
            vemrix::LoadConfig cfg;
            cfg.prefer_gguf = gguf;
            vemrix::ChatBuilder b(model);
            b.cache_dir(cache)
                .download_policy(vemrix::DownloadPolicy::Never)
                .quiet(true)
                .load_config(cfg);
            auto chat = b.build();
            load_s = seconds_since(t0);
            if (!chat.ok()) {
                std::fprintf(stderr, "load failed: %s\n", chat.error().to_string().c_str());
                return 1;
            }
            rss_loaded = status_mib("VmRSS");
            heap_loaded =
                static_cast<double>(vemrix::CountingAllocator::current_bytes()) / 1048576.0;
            if (tokens > 0) {
                vemrix::GenerationOverrides o;
                o.max_new_tokens = tokens;
                o.do_sample = false;
                const auto t1 = std::chrono::steady_clock::now();
                auto reply = chat->send("Tell me about the weather.", o);
                reply_s = seconds_since(t1);
                if (!reply.ok()) {
                    std::fprintf(stderr, "reply failed: %s\n", reply.error().to_string().c_str());
                    return 1;
                }
                rss_replied = status_mib("VmRSS");
                anon_replied = status_mib("RssAnon");
                if (const auto* r = vemrix::library_block_recycler())
                    recycler_replied = static_cast<double>(r->kept_bytes()) / 1048576.0;
                file_replied = status_mib("RssFile");
            }
        }
        const double rss_freed = status_mib("VmRSS");
        std::printf(
            "%s\n",
            fmt::format(
                "{{\"cycle\": {}, \"load_s\": {:.3f}, \"reply_s\": {:.3f}, \"rss_before_mib\": "
                "{:.1f}, \"rss_loaded_mib\": {:.1f}, \"rss_replied_mib\": {:.1f}, "
                "\"rss_freed_mib\": {:.1f}, \"heap_loaded_mib\": {:.1f}, \"anon_replied_mib\": "
                "{:.1f}, \"file_replied_mib\": {:.1f}, \"recycler_replied_mib\": {:.1f}}}",
                c, load_s, reply_s, rss_before, rss_loaded, rss_replied, rss_freed, heap_loaded,
                anon_replied, file_replied, recycler_replied)
                .c_str());
        std::fflush(stdout);
    }
    std::printf(
        "%s\n",
        fmt::format(
            "{{\"rss_start_mib\": {:.1f}, \"rss_end_mib\": {:.1f}, \"peak_rss_mib\": {:.1f}}}",
            rss_start, status_mib("VmRSS"), status_mib("VmHWM"))
            .c_str());
    return 0;
}

}  // namespace bench_model_load
