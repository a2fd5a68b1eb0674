// The time to the first piece of a streamed chat reply through the C
// interface, for a retrieval-shaped prompt, beside the prefill of the same
// number of tokens (outside CI).
//
//   chat_first_piece MODEL_DIR [TOKENS [ROUNDS]]
//
// MODEL_DIR holds config.json, tokenizer.json and model.safetensors of a
// Qwen2.5-0.5B-shaped checkpoint with random bf16 weights
// (`bench/write_load_fixtures.py qwen MODEL_DIR BF16`). The tests' loopback
// hub serves the folder at the catalogue addresses of
// "qwen2.5-0.5b-instruct"; vemrix_chat_new downloads it into a scratch cache
// and loads it. The message is a question over numbered passages, grown
// until the rendered chat prompt holds about TOKENS tokens (default 1700).
// Then, ROUNDS times (default 5), alternated:
//   first piece: vemrix_chat_stream (greedy) from the call to the first
//     callback, which stops the stream;
//   prefill: the same model's pass over that many token ids from an empty
//     cache (embeddings, layers, final norm, the last position's logits), as
//     bench_gguf_model's Prefill times it.
// Both run on the process's pool (run under taskset for the thread count).
// Prints the peak resident memory of the first reply (only the interface's
// chat loaded then) over the weights file, each round and the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/chat/chat.h"
#include "engine/hub/registry.h"
#include "llama_pass.h"
#include "support/http_test_server.h"
#include "engine/base/alloc_stats.h"
#include "vemrix.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The path part of a catalogue address on the hub at `base`.
std::string hub_path(const std::string& url, const std::string& base) {
    return url.compare(0, base.size(), base) == 0 ? url.substr(base.size()) : url;
}

// One retrieved passage of plain English, different for every index.
std::string passage(size_t i) {
    static const char* kWords[] = {"the",     "river",    "carried", "small",   "boats",    "past",
                                   "old",     "mills",    "while",   "farmers", "sold",     "bread",
                                   "and",     "cheese",   "at",      "dawn",    "near",     "bridge",
                                   "where",   "children", "watched", "herons",  "fish",     "in",
                                   "shallow", "water",    "under",   "grey",    "clouds",   "before",
                                   "autumn",  "rain",     "returned", "to",     "valley",   "council"};
    constexpr size_t n = sizeof(kWords) / sizeof(kWords[0]);
    std::string s = "[" + std::to_string(i + 1) + "] (notes/section-" + std::to_string(i + 1) + ".md) ";
    for (size_t w = 0; w < 10; ++w) {
        if (w) s += (w % 15 == 14) ? ". " : " ";
        s += kWords[(w * 7 + i * 13 + w / n) % n];
    }
    return s + ".\n\n";
}

std::string message_of(size_t passages) {
    std::string m = "Answer the question using only the passages below, and name the passages you used.\n\n";
    for (size_t i = 0; i < passages; ++i) m += passage(i);
    return m + "Question: when did the herons return to the valley, and who watched them?";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

struct FirstPiece {
    std::chrono::steady_clock::time_point start;
    double seconds = -1;
    size_t pieces = 0;
};

bool on_piece(const char*, void* user) {
    auto* f = static_cast<FirstPiece*>(user);
    if (f->pieces++ == 0) f->seconds = seconds_since(f->start);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: chat_first_piece MODEL_DIR [TOKENS [ROUNDS]]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    const size_t want_tokens = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1700;
    const size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5;
    const auto type = vemrix::ModelType::from_cli_name("qwen2.5-0.5b-instruct");
    if (!type) return 2;

    // The loopback hub, for the download only.
    const fs::path cache = fs::temp_directory_path() / ("vemrix_chat_first_piece_" + std::to_string(::getpid()));
    fs::create_directories(cache);
    VemrixChat* chat = nullptr;
    {
        vemrix::testing::HttpTestServer server;
        const std::string base = server.base_url();
        const vemrix::ModelInfo info = type->info_on(base);
        server.serve(hub_path(info.config_url, base), read_file(dir / "config.json"));
        server.serve(hub_path(info.tokenizer_url, base), read_file(dir / "tokenizer.json"));
        server.serve(hub_path(info.weights_url, base), read_file(dir / "model.safetensors"));
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("VEMRIX_HUB_URL", base.c_str(), 1);
        const std::string cache_dir = cache.string();
        VemrixChatConfig c = vemrix_chat_config_default();
        c.model_name = "qwen2.5-0.5b-instruct";
        c.cache_dir = cache_dir.c_str();
        c.quiet = 1;
        const auto t0 = std::chrono::steady_clock::now();
        if (vemrix_chat_new(&c, &chat) != VEMRIX_OK) {
            std::fprintf(stderr, "vemrix_chat_new: %s\n", vemrix_last_error_message());
            fs::remove_all(cache);
            return 1;
        }
        std::printf("download and load: %.2f s\n", seconds_since(t0));
    }

    // The same model in this process (its file is mapped once), for the
    // rendered prompt's token count and the prefill.
    auto build_cpp_chat = [&] {
        auto built = vemrix::ChatBuilder("qwen2.5-0.5b-instruct")
                         .cache_dir(cache)
                         .download_policy(vemrix::DownloadPolicy::Never)
                         .quiet(true)
                         .build();
        if (!built.ok()) {
            std::fprintf(stderr, "chat: %s\n", built.error().to_string().c_str());
            std::exit(1);
        }
        return std::make_unique<vemrix::Chat>(std::move(built).value());
    };
    vemrix::GenerationOverrides call;
    call.do_sample = false;
    call.max_new_tokens = 8;
    std::string message;
    size_t tokens = 0;
    {
        const auto cpp_chat = build_cpp_chat();
        const vemrix::Generator& gen = cpp_chat->generator();
        auto tokens_of = [&](const std::string& m) -> size_t {
            // The list vemrix_chat_stream renders: the opening messages (the
            // template's default system prompt), then the user's.
            vemrix::Conversation list{cpp_chat->initial_messages()};
            list.push_user(m);
            const std::string prompt = cpp_chat->render_prompt(list.messages);
            auto ids = gen.decoder()->encode_prompt(prompt, gen.merged_config(call));
            return ids.ok() ? ids.value().size() : 0;
        };
        size_t passages = 1;
        while (tokens_of(message_of(passages + 1)) <= want_tokens && passages < 10000) ++passages;
        message = message_of(passages);
        tokens = tokens_of(message);
        std::printf("message: %zu passages, %zu bytes; rendered prompt: %zu tokens\n", passages, message.size(),
                    tokens);
    }

    VemrixGenerationConfig g = vemrix_generation_config_default();
    g.do_sample = 0;
    g.max_new_tokens = 8;
    auto first_piece = [&] {
        FirstPiece f;
        f.start = std::chrono::steady_clock::now();
        const VemrixErrorCode code = vemrix_chat_stream(chat, message.c_str(), &g, on_piece, &f, nullptr);
        if (code != VEMRIX_OK) {
            std::fprintf(stderr, "vemrix_chat_stream: %s\n", vemrix_last_error_message());
            std::exit(1);
        }
        // No piece: the first choice ended the reply (random weights).
        return f.seconds >= 0 ? f.seconds : seconds_since(f.start);
    };

    // The peak resident memory of the first reply, with only the chat of the
    // C interface in the process (the hub's copy of the file is gone by now),
    // against the weights file.
    vemrix::trim_c_library_heap();
    const double rss_before = status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    first_piece();  // also the warm-up of the rounds
    const double file_mib = static_cast<double>(fs::file_size(dir / "model.safetensors")) / (1024.0 * 1024.0);
    const double peak = status_mib("VmHWM");
    std::printf("resident before the first reply %.0f MiB, peak during it %.0f MiB: %.3f x the weights file (%.0f MiB)\n",
                rss_before, peak, peak / file_mib, file_mib);

    const auto cpp_chat = build_cpp_chat();
    const vemrix::DecoderLanguageModel& model = cpp_chat->generator().model();
    auto kv = model.new_cache(1, tokens + 1);
    if (!kv.ok()) return 1;
    const vemrix::Array<uint32_t> ids = vemrix::bench_util::random_token_ids(tokens, model.vocab_size());
    auto prefill = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        vemrix::bench_util::llama_pass(model, ids, 0, **kv);
        return seconds_since(t0);
    };
    prefill();  // warm-up
    std::vector<double> fp, pf;
    for (size_t r = 0; r < rounds; ++r) {
        fp.push_back(first_piece());
        pf.push_back(prefill());
        std::printf("round %zu: first piece %.3f s, prefill %.3f s\n", r + 1, fp.back(), pf.back());
    }
    const double mf = median(fp), mp = median(pf);
    std::printf("median: first piece %.3f s, prefill of %zu tokens %.3f s (%.1f tokens/s), first piece / prefill %.3f\n",
                mf, tokens, mp, static_cast<double>(tokens) / mp, mf / mp);
    vemrix_chat_free(chat);
    fs::remove_all(cache);
    return 0;
}
