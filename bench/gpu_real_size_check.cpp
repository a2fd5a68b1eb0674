// The GPU road at real model sizes, through the C interface: models in the
// published shapes with random weights, real tokenizers, long inputs. Too
// slow for CI (hours on a software rasteriser); scripts/gpu-real-size-check.sh
// runs it and compares every GPU result with the CPU's.
//
//   gpu_real_size_check prepare WORK
//       writes the models under WORK (once): a Qwen2.5-0.5B-shaped chat model
//       (BF16, tied table) in a model cache at its catalogue key, and
//       all-MiniLM-L6-v2, all-mpnet-base-v2, ms-marco-MiniLM-L-6-v2 and
//       twitter-roberta-base-sentiment-latest shaped encoders (F32).
//   gpu_real_size_check run WORK TASK cpu|gpu OUT.json
//       TASK chat: vemrix_chat_new, three prompts of 32 greedy tokens each,
//       cold (the first sends of a new handle) and warm (the same again).
//       TASK minilm|mpnet: vemrix_embedder_encode of a 512-token text and
//       vemrix_embedder_encode_batch of 32 texts of up to 512 tokens.
//       TASK cross: vemrix_reranker_score of a 512-token pair and
//       vemrix_reranker_rerank of 32 documents.
//       TASK roberta: vemrix_classifier_classify of a 512-token text, and the
//       classifier's forward over a batch of 32 texts (the C interface has no
//       batch call for it).
//       Writes every result, the time of each call, of the load and of the
//       free, the file size, and the resident memory before the load, at
//       its peak and after the free. With VEMRIX_CHECK_CALLS=single only the
//       single-text calls of the encoder tasks run (no batch of 32).
//   gpu_real_size_check compare CPU.json GPU.json
//       the same results within the GPU tolerances (1e-3 on unit vectors,
//       scores and probabilities; equal text for the greedy chat); prints
//       one line per call and exits 1 on a difference or a failed call.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/half.h"
#include "engine/gpu/device/context.h"
#include "engine/hub/registry.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "vemrix.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// VEMRIX_BENCH_DATA_DIR is a string macro that the build has to define. Only `prepare` reads files
// below it; `run` and `compare` work from WORK and the JSON files alone.
const fs::path kData = VEMRIX_BENCH_DATA_DIR;

// ---- writing the models --------------------------------------------------

struct TensorSpec {
    std::string name;
    std::vector<uint64_t> shape;
    // Values uniform in [-scale, scale], or all `fill` when scale is 0.
    float scale = 0.0f;
    // Ignored when `scale` is above 0, which is why the random helpers below pass 0 for it.
    float fill = 1.0f;
};

// The element count, not bytes: {3, 4} gives 12, an empty shape gives 1 and a zero dimension gives
// 0.
uint64_t spec_count(const TensorSpec& t) {
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    return n;
}

// A matrix [rows, cols] scaled so that its products keep values of order one.
TensorSpec matrix(std::string name, uint64_t rows, uint64_t cols) {
    // A uniform value in [-s, s] has variance s*s/3, so with s = 1/sqrt(cols) a row times `cols`
    // inputs of unit variance gives variance 1/3 whatever the width. For 384 columns s is about
    // 0.051.
    return {std::move(name), {rows, cols}, 1.0f / std::sqrt(static_cast<float>(cols)), 0.0f};
}
// A scale of 0 selects the constant `fill`. The callers pass 1 for the norm weights, which leaves
// normalised values unscaled.
TensorSpec vector_of(std::string name, uint64_t n, float fill) {
    return {std::move(name), {n}, 0.0f, fill};
}
TensorSpec bias(std::string name, uint64_t n) { return {std::move(name), {n}, 0.02f, 0.0f}; }

// Writes a safetensors file tensor by tensor without holding it in memory.
void write_safetensors(const fs::path& path, const std::vector<TensorSpec>& tensors, bool bf16) {
    // Applies to every tensor in the file, since `bf16` is one choice for the whole file. The
    // header offsets and the data loop both depend on it.
    const size_t width = bf16 ? 2 : 4;
    // nlohmann's default object sorts its keys, so the header lists tensors by name while the data
    // follows the order of `tensors`. That works because each entry carries its own offsets. Names
    // must be distinct: a repeated one would replace the earlier entry and leave its bytes without
    // a name.
    json header = json::object();
    uint64_t offset = 0;
    for (const TensorSpec& t : tensors) {
        const uint64_t bytes = spec_count(t) * width;
        // The offsets are a begin and end pair counted from the first byte after the header, not
        // from the start of the file, so they can be settled before the header's length is known.
        header[t.name] = {{"dtype", bf16 ? "BF16" : "F32"},
                          {"shape", t.shape},
                          {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    // Spaces are legal after the JSON and count towards the header length. With the 8-byte length
    // in front, the padding puts the data at a multiple of 8: a header of 1001 bytes becomes 1008
    // and the data starts at 1016.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');
    std::ofstream out(path, std::ios::binary);
    // Taken after the padding, so that a reader skips the spaces too. The format stores this
    // length as little-endian and the bytes are written in host order, so the host has to be
    // little-endian.
    const uint64_t n = text.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // One generator with a fixed seed serves all tensors in turn, so the same list gives the same
    // weights with the same standard library. Adding, removing or reordering a random tensor
    // changes the values of those after it.
    std::mt19937 rng(7);
    std::vector<char> chunk;
    for (const TensorSpec& t : tensors) {
        // With a scale of 0 the range is empty but still valid, and it is never drawn from, so
        // constant tensors do not advance the generator.
        std::uniform_real_distribution<float> d(-t.scale, t.scale);
        uint64_t left = spec_count(t);
        while (left > 0) {
            // At most 1,048,576 values are held at a time, 4 MiB as F32 or 2 MiB as BF16. A tensor
            // of 2,500,000 values goes out as two full chunks and one of 402,848.
            const uint64_t part = std::min<uint64_t>(left, 1 << 20);
            chunk.resize(part * width);
            for (uint64_t i = 0; i < part; ++i) {
                const float v = t.scale > 0 ? d(rng) : t.fill;
                if (bf16) {
                    const uint16_t h = vemrix::f32_to_bf16_bits(v);
                    std::memcpy(chunk.data() + 2 * i, &h, 2);
                } else {
                    std::memcpy(chunk.data() + 4 * i, &v, 4);
                }
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            left -= part;
        }
    }
    // Stream errors stick, so a failed open or an earlier failed write still shows here. Throwing
    // also stops write_model_dir before it renames the part file.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A missing file reads as empty input, which is a parse error like malformed JSON; both throw, and
// main turns that into a message and exit code 1.
json read_json(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}

void write_model_dir(const fs::path& dir, const json& config, const fs::path& tokenizer,
                     const std::vector<TensorSpec>& tensors, bool bf16) {
    // The weights file is the mark of a finished directory, because its rename comes last. A
    // change to the config, tokenizer or tensor list therefore has no effect on an existing
    // directory until that file is removed.
    if (fs::exists(dir / "model.safetensors")) return;
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config.dump(2);
    // An interrupted run may have left a tokenizer here already; without overwrite_existing the
    // copy would then fail.
    fs::copy_file(tokenizer, dir / "tokenizer.json", fs::copy_options::overwrite_existing);
    // Written under another name first, so that a run stopped halfway leaves no model.safetensors
    // and the next `prepare` starts this directory again. The leftover part file is truncated when
    // it is reopened.
    write_safetensors(dir / "model.safetensors.part", tensors, bf16);
    fs::rename(dir / "model.safetensors.part", dir / "model.safetensors");
    fmt::print("wrote {}\n", dir.string());
}

// The tensors of a BERT-style layer stack under `prefix` ("" or "bert.").
// `mpnet` names the attention as MPNet does and adds the relative bias.
std::vector<TensorSpec> bert_tensors(const std::string& prefix, const json& c, bool mpnet,
                                     bool token_types) {
    // `c` is const, so `[]` cannot add a missing key and nlohmann leaves such a lookup undefined.
    // The config must hold all of these keys; only the token type count below has a fallback.
    const uint64_t h = c["hidden_size"], inner = c["intermediate_size"],
                   layers = c["num_hidden_layers"], vocab = c["vocab_size"],
                   positions = c["max_position_embeddings"];
    std::vector<TensorSpec> t;
    const std::string e = prefix + "embeddings.";
    t.push_back({e + "word_embeddings.weight", {vocab, h}, 0.05f, 0});
    t.push_back({e + "position_embeddings.weight", {positions, h}, 0.05f, 0});
    if (token_types) {
        const uint64_t types = c.value("type_vocab_size", 2);
        t.push_back({e + "token_type_embeddings.weight", {types, h}, 0.05f, 0});
    }
    t.push_back(vector_of(e + "LayerNorm.weight", h, 1.0f));
    t.push_back(bias(e + "LayerNorm.bias", h));
    if (mpnet) {
        const uint64_t buckets = c["relative_attention_num_buckets"];
        // Pushed once, outside the layer loop: a single table with a row per distance bucket and a
        // column per attention head.
        t.push_back({prefix + "encoder.relative_attention_bias.weight",
                     {buckets, static_cast<uint64_t>(c["num_attention_heads"])},
                     0.5f,
                     0});
    }
    // Each layer gets sixteen tensors in both variants, with the same shapes and order. Only the
    // names of the attention parts and of the norm after them differ.
    for (uint64_t i = 0; i < layers; ++i) {
        const std::string l = fmt::format("{}encoder.layer.{}.", prefix, i);
        const std::string a = l + (mpnet ? "attention.attn." : "attention.self.");
        for (const char* p : mpnet ? std::vector<const char*>{"q", "k", "v"}
                                   : std::vector<const char*>{"query", "key", "value"}) {
            t.push_back(matrix(a + p + ".weight", h, h));
            t.push_back(bias(a + p + ".bias", h));
        }
        const std::string o = mpnet ? l + "attention.attn.o." : l + "attention.output.dense.";
        t.push_back(matrix(o + "weight", h, h));
        t.push_back(bias(o + "bias", h));
        const std::string n1 =
            mpnet ? l + "attention.LayerNorm." : l + "attention.output.LayerNorm.";
        t.push_back(vector_of(n1 + "weight", h, 1.0f));
        t.push_back(bias(n1 + "bias", h));
        // Shapes are [outputs, inputs], so the two feed-forward matrices are transposed in shape.
        // `matrix` scales by its last argument, the input width, so swapping the two would also
        // change the range of the values.
        t.push_back(matrix(l + "intermediate.dense.weight", inner, h));
        t.push_back(bias(l + "intermediate.dense.bias", inner));
        t.push_back(matrix(l + "output.dense.weight", h, inner));
        t.push_back(bias(l + "output.dense.bias", h));
        t.push_back(vector_of(l + "output.LayerNorm.weight", h, 1.0f));
        t.push_back(bias(l + "output.LayerNorm.bias", h));
    }
    return t;
}

// No tensor is written for an output head, since the token table is tied and serves as the head
// too. Query, key and value projections carry biases; the attention output and the feed-forward
// matrices do not.
std::vector<TensorSpec> qwen_tensors(const json& c) {
    const uint64_t h = c["hidden_size"], inner = c["intermediate_size"],
                   layers = c["num_hidden_layers"], vocab = c["vocab_size"],
                   heads = c["num_attention_heads"], kv = c["num_key_value_heads"];
    // The width of one head. With hidden 896, 14 heads and 2 key/value heads it is 64, so the
    // query matrix has 896 rows and the key and value matrices 128 each. The division is integral,
    // so the hidden size has to be a multiple of the head count.
    const uint64_t d = h / heads;
    std::vector<TensorSpec> t;
    t.push_back({"model.embed_tokens.weight", {vocab, h}, 0.05f, 0});
    for (uint64_t i = 0; i < layers; ++i) {
        const std::string l = fmt::format("model.layers.{}.", i);
        t.push_back(vector_of(l + "input_layernorm.weight", h, 1.0f));
        t.push_back(matrix(l + "self_attn.q_proj.weight", heads * d, h));
        t.push_back(bias(l + "self_attn.q_proj.bias", heads * d));
        t.push_back(matrix(l + "self_attn.k_proj.weight", kv * d, h));
        t.push_back(bias(l + "self_attn.k_proj.bias", kv * d));
        t.push_back(matrix(l + "self_attn.v_proj.weight", kv * d, h));
        t.push_back(bias(l + "self_attn.v_proj.bias", kv * d));
        t.push_back(matrix(l + "self_attn.o_proj.weight", h, heads * d));
        t.push_back(vector_of(l + "post_attention_layernorm.weight", h, 1.0f));
        t.push_back(matrix(l + "mlp.gate_proj.weight", inner, h));
        t.push_back(matrix(l + "mlp.up_proj.weight", inner, h));
        t.push_back(matrix(l + "mlp.down_proj.weight", h, inner));
    }
    t.push_back(vector_of("model.norm.weight", h, 1.0f));
    return t;
}

// Built from kData during static initialisation, which runs top to bottom within a file, so it has
// to stay below kData.
const fs::path kTokenizers = kData / "tokenizer" / "golden" / "tokenizers";

// Asks the catalogue for the folder, so that the model is written where a lookup by name under
// WORK/cache expects it. run_chat passes the same cache directory and the same model name; the
// three have to change together.
fs::path chat_folder(const fs::path& work) {
    const auto type = vemrix::ModelType::from_cli_name("qwen2.5-0.5b-instruct");
    if (!type) throw std::runtime_error("qwen2.5-0.5b-instruct is not in the catalogue");
    return type->cache_folder_name(work / "cache");
}

// The tensor lists hold only names, shapes and ranges, so building them again for a finished
// directory costs little; write_model_dir decides whether anything is written. Each model has its
// own block and can be regenerated alone.
void prepare(const fs::path& work) {
    const fs::path enc = kData / "configs" / "encoders";
    {
        json c = read_json(enc / "all-minilm-l6-v2.json");
        write_model_dir(work / "minilm", c, kTokenizers / "bert-base-uncased" / "tokenizer.json",
                        bert_tensors("", c, false, true), false);
    }
    {
        json c = read_json(enc / "all-mpnet-base-v2.json");
        write_model_dir(work / "mpnet", c, kTokenizers / "all-mpnet-base-v2" / "tokenizer.json",
                        bert_tensors("", c, true, false), false);
    }
    {
        json c = read_json(enc / "ms-marco-minilm-l-6-v2.json");
        auto t = bert_tensors("bert.", c, false, true);
        const uint64_t h = c["hidden_size"];
        // A single output row: the cross-encoder gives one score per query and document pair.
        t.push_back(matrix("classifier.weight", 1, h));
        t.push_back(bias("classifier.bias", 1));
        write_model_dir(work / "cross", c, kTokenizers / "bert-base-uncased" / "tokenizer.json", t,
                        false);
    }
    {
        json c = read_json(enc / "twitter-roberta-base-sentiment-latest.json");
        auto t = bert_tensors("roberta.", c, false, true);
        const uint64_t h = c["hidden_size"];
        // The number of classes follows the config's label map, so that the output layer has a row
        // for each label; 3 is used when the map is absent.
        const uint64_t labels = c.contains("id2label") ? c["id2label"].size() : 3;
        t.push_back(matrix("classifier.dense.weight", h, h));
        t.push_back(bias("classifier.dense.bias", h));
        t.push_back(matrix("classifier.out_proj.weight", labels, h));
        t.push_back(bias("classifier.out_proj.bias", labels));
        write_model_dir(work / "roberta", c, kTokenizers / "gpt2" / "tokenizer.json", t, false);
    }
    {
        json c = read_json(kData / "configs" / "decoders" / "qwen2.5-0.5b-instruct.json");
        // The only model stored as BF16, hence the `true`; the encoders above are F32.
        write_model_dir(chat_folder(work), c, kTokenizers / "qwen3" / "tokenizer.json",
                        qwen_tensors(c), true);
    }
}

// ---- inputs ----------------------------------------------------------------

// About `words` words of plain English (one or two tokens each).
std::string long_text(size_t words, size_t seed) {
    // The text depends only on the arguments, so the CPU and GPU runs, which are separate
    // processes, get identical input.
    static const char* kWords[] = {"the",     "river",    "carried",  "small",   "boats",  "past",
                                   "old",     "mills",    "while",    "farmers", "sold",   "bread",
                                   "and",     "cheese",   "at",       "dawn",    "near",   "bridge",
                                   "where",   "children", "watched",  "herons",  "fish",   "in",
                                   "shallow", "water",    "under",    "grey",    "clouds", "before",
                                   "autumn",  "rain",     "returned", "to",      "valley"};
    constexpr size_t n = sizeof(kWords) / sizeof(kWords[0]);
    std::string s;
    for (size_t i = 0; i < words; ++i) {
        if (i) s += (i % 17 == 16) ? ". " : " ";
        // The list has 35 words and the step of 7 divides that, so a stretch of 35 words cycles
        // through five of them; `i / n` then moves the start on by one. With seed 0 the text
        // begins "the mills at herons clouds the", and word 35 is "river". The seed rotates the
        // list by 13 places.
        s += kWords[(i * 7 + seed * 13 + i / n) % n];
    }
    return s + ".";
}

// 32 texts from about 600 words (cut at 512 tokens) down to about 40.
std::vector<std::string> batch_texts() {
    std::vector<std::string> v;
    // The last text has 600 - 31 * 18 = 42 words. The subtraction is unsigned, so more than 34
    // texts would wrap round to a huge count. The different seeds keep the texts from being
    // prefixes of one another.
    for (size_t i = 0; i < 32; ++i) v.push_back(long_text(600 - i * 18, i + 1));
    return v;
}

// ---- measuring -----------------------------------------------------------------

uint64_t status_kib(const char* key) {
    // Lines look like "VmRSS:   1234 kB". The key has to start the line, `n + 1` steps over the
    // colon, and stoull skips the blanks and stops at the unit. Where the file or the key does not
    // exist the result is 0, not an error.
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n + 1));
    return 0;
}
double rss_mib() { return static_cast<double>(status_kib("VmRSS")) / 1024.0; }
double peak_mib() { return static_cast<double>(status_kib("VmHWM")) / 1024.0; }
// On Linux, writing 5 here sets the peak counter VmHWM back to the current resident size. If the
// write is refused nothing is reported, and the peak goes on counting from the start of the
// process.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The null test is needed because a std::string may not be built from a null pointer.
std::string last_error() {
    const char* e = vemrix_last_error_message();
    return e ? e : "";
}

// Counts the config and tokenizer along with the weights and does not enter subdirectories. A
// directory that does not exist throws, which is how a `run` without an earlier `prepare` ends.
uint64_t dir_bytes(const fs::path& dir) {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// Whether the batch calls of the encoder tasks are left out.
bool single_calls_only() {
    const char* v = std::getenv("VEMRIX_CHECK_CALLS");
    return v != nullptr && std::string(v) == "single";
}

// One call: its result or error, and its time.
json timed_call(const std::string& name, const std::function<json()>& call) {
    const auto start = std::chrono::steady_clock::now();
    // `call` has to return a JSON object, since the name and time are added to it as keys. The
    // time covers all of the lambda, including copying the result into JSON and freeing the
    // library's copy.
    json r = call();
    r["name"] = name;
    r["seconds"] = seconds_since(start);
    fmt::print("  {}: {:.1f}s{}\n", name, r["seconds"].get<double>(),
               r.contains("error") ? " ERROR " + r["error"].get<std::string>() : "");
    // Calls can take very long, and output to a pipe or file is buffered, so without the flush
    // progress would show late.
    std::fflush(stdout);
    return r;
}

// Reads the library's last error message, so it belongs directly after the call that failed.
json failure(VemrixErrorCode code) {
    return {{"error", fmt::format("code {}: {}", code, last_error())}};
}

// Copies the values, so the caller may free the library's array straight afterwards.
json floats(const float* p, size_t n) { return std::vector<float>(p, p + n); }

// ---- the tasks ---------------------------------------------------------------

struct Run {
    json calls = json::array();
    // Times are in seconds and memory in MiB. After a failed load finish_run is skipped, so
    // `free_s`, `peak` and `rss_free` stay 0.
    double load_s = 0, free_s = 0, rss_start = 0, rss_loaded = 0, peak = 0, rss_free = 0;
    uint64_t file_bytes = 0;
};

// Makes a handle through `make` (given the address to fill, returning the
// status), timing the load and reading the resident memory before and
// after; null after a failure, which is recorded under `what`.
template <typename H, typename Make>
H* load_handle(Run& run, const char* what, Make make) {
    run.rss_start = rss_mib();
    // Comes after the starting size is read and before the load, so that the peak covers the load
    // and the calls but nothing earlier in the process.
    reset_peak();
    H* handle = nullptr;
    const auto t = std::chrono::steady_clock::now();
    const VemrixErrorCode made = make(&handle);
    run.load_s = seconds_since(t);
    run.rss_loaded = rss_mib();
    if (made == VEMRIX_OK) return handle;
    run.calls.push_back(json{{"name", what}, {"error", failure(made)["error"]}});
    return nullptr;
}

// The pointers borrow from the strings in `v`, which must outlive the result and stay unchanged
// while it is used.
std::vector<const char*> c_strings(const std::vector<std::string>& v) {
    std::vector<const char*> out;
    for (const auto& s : v) out.push_back(s.c_str());
    return out;
}

template <typename H>
void finish_run(Run& run, H* handle, void (*free_fn)(H*)) {
    // Read before the free, so the peak stands for the load and the calls. `handle` is invalid
    // once this function returns.
    run.peak = peak_mib();
    const auto t = std::chrono::steady_clock::now();
    free_fn(handle);
    run.free_s = seconds_since(t);
    run.rss_free = rss_mib();
}

Run run_chat(const fs::path& work, VemrixDevice device) {
    Run run;
    run.file_bytes = dir_bytes(chat_folder(work));
    // The config keeps a bare pointer into this string, so it needs a name and has to live past
    // the load; a temporary would leave the pointer dangling. The `path` strings of the other
    // tasks are there for the same reason.
    const std::string cache = (work / "cache").string();
    VemrixChatConfig c = vemrix_chat_config_default();
    c.device = device;
    c.cache_dir = cache.c_str();
    c.model_name = "qwen2.5-0.5b-instruct";
    c.quiet = 1;
    VemrixChat* chat = load_handle<VemrixChat>(
        run, "chat_new", [&](VemrixChat** out) { return vemrix_chat_new(&c, out); });
    if (chat == nullptr) return run;
    VemrixGenerationConfig g = vemrix_generation_config_default();
    // Greedy choice makes the text repeatable, which the exact text comparison between CPU and GPU
    // relies on.
    g.do_sample = 0;
    g.max_new_tokens = 32;
    const std::string prompts[] = {
        "Name three rivers.",
        "Write a short story about a lighthouse keeper who finds a message in a bottle on the "
        "beach one stormy morning, and tell what the message says.",
        long_text(90, 3) + " Summarise the text above in one sentence."};
    // Both rounds use one handle, so work done only on first use falls into the "cold" times. The
    // round and the prompt number form the call's name.
    for (const char* round : {"cold", "warm"})
        for (size_t i = 0; i < 3; ++i)
            run.calls.push_back(
                timed_call(fmt::format("{} prompt {}", round, i + 1), [&]() -> json {
                    char* out = nullptr;
                    const VemrixErrorCode code =
                        vemrix_chat_send(chat, prompts[i].c_str(), &g, &out);
                    if (code != VEMRIX_OK) return failure(code);
                    // The text is copied into the JSON here, before the library's string is freed
                    // on the next line.
                    json r = {{"text", out}};
                    vemrix_string_free(out);
                    return r;
                }));
    finish_run(run, chat, &vemrix_chat_free);
    return run;
}

Run run_embedder(const fs::path& dir, VemrixDevice device) {
    Run run;
    run.file_bytes = dir_bytes(dir);
    const std::string path = dir.string();
    VemrixEmbedderConfig c = vemrix_embedder_config_default();
    c.device = device;
    c.model_path = path.c_str();
    VemrixEmbedder* e = load_handle<VemrixEmbedder>(
        run, "embedder_new", [&](VemrixEmbedder** out) { return vemrix_embedder_new(&c, out); });
    if (e == nullptr) return run;
    const std::string single = long_text(600, 0);
    run.calls.push_back(timed_call("single 512 tokens", [&]() -> json {
        VemrixFloatArray v{};
        const VemrixErrorCode code = vemrix_embedder_encode(e, single.c_str(), &v);
        if (code != VEMRIX_OK) return failure(code);
        json r = {{"values", floats(v.data, v.len)}};
        vemrix_float_array_free(v);
        return r;
    }));
    // Built outside the timed call, so that making the texts does not count towards the encoding
    // time.
    const auto texts = batch_texts();
    const std::vector<const char*> ptrs = c_strings(texts);
    if (!single_calls_only())
        run.calls.push_back(timed_call("batch 32 x up to 512 tokens", [&]() -> json {
            VemrixFloat2DArray m{};
            const VemrixErrorCode code =
                vemrix_embedder_encode_batch(e, ptrs.data(), ptrs.size(), &m);
            if (code != VEMRIX_OK) return failure(code);
            // The matrix is flattened to one list of rows * cols values; `compare` needs no shape,
            // only equal lengths.
            json r = {{"values", floats(m.data, m.rows * m.cols)}};
            vemrix_float_2d_array_free(m);
            return r;
        }));
    finish_run(run, e, &vemrix_embedder_free);
    return run;
}

Run run_reranker(const fs::path& dir, VemrixDevice device) {
    Run run;
    run.file_bytes = dir_bytes(dir);
    const std::string path = dir.string();
    VemrixRerankerConfig c = vemrix_reranker_config_default();
    c.device = device;
    c.model_path = path.c_str();
    VemrixReranker* r = load_handle<VemrixReranker>(
        run, "reranker_new", [&](VemrixReranker** out) { return vemrix_reranker_new(&c, out); });
    if (r == nullptr) return run;
    const std::string query = "where do the herons fish under grey clouds";
    const std::string document = long_text(600, 5);
    run.calls.push_back(timed_call("single pair of 512 tokens", [&]() -> json {
        float s = 0;
        const VemrixErrorCode code = vemrix_reranker_score(r, query.c_str(), document.c_str(), &s);
        if (code != VEMRIX_OK) return failure(code);
        return {{"values", {s}}};
    }));
    const auto docs = batch_texts();
    const std::vector<const char*> ptrs = c_strings(docs);
    if (!single_calls_only())
        run.calls.push_back(timed_call("rerank 32 documents of up to 512 tokens", [&]() -> json {
            VemrixRerankResults res{};
            const VemrixErrorCode code =
                vemrix_reranker_rerank(r, query.c_str(), ptrs.data(), ptrs.size(), &res);
            if (code != VEMRIX_OK) return failure(code);
            // Scores are put back at their document's index, because two nearly equal scores may
            // rank differently on the two devices and would then be compared crosswise. A first
            // result with index 4 and score 0.9 lands in by_index[4]. Each index has to be below
            // the number of documents.
            std::vector<float> by_index(ptrs.size());
            for (size_t i = 0; i < res.len; ++i) by_index[res.data[i].index] = res.data[i].score;
            vemrix_rerank_results_free(res.data, res.len);
            return {{"values", by_index}};
        }));
    finish_run(run, r, &vemrix_reranker_free);
    return run;
}

Run run_classifier(const fs::path& dir, VemrixDevice device) {
    Run run;
    run.file_bytes = dir_bytes(dir);
    const std::string path = dir.string();
    VemrixClassifierConfig c = vemrix_classifier_config_default();
    c.device = device;
    c.model_path = path.c_str();
    VemrixClassifier* k = load_handle<VemrixClassifier>(
        run, "classifier_new",
        [&](VemrixClassifier** out) { return vemrix_classifier_new(&c, out); });
    if (k == nullptr) return run;
    const std::string single = long_text(600, 9);
    run.calls.push_back(timed_call("single 512 tokens", [&]() -> json {
        VemrixClassResults res{};
        const VemrixErrorCode code = vemrix_classifier_classify(k, single.c_str(), &res);
        if (code != VEMRIX_OK) return failure(code);
        std::vector<std::pair<std::string, float>> v;
        for (size_t i = 0; i < res.len; ++i) v.emplace_back(res.data[i].label, res.data[i].score);
        // Sorting by label gives both devices the same order, whatever order the results come in.
        // The labels were copied into strings above, so the results can be freed next.
        std::sort(v.begin(), v.end());
        vemrix_class_results_free(res.data, res.len);
        std::vector<float> scores;
        for (const auto& [label, s] : v) scores.push_back(s);
        return {{"values", scores}};
    }));
    // Before the batch on purpose: that loads a second copy of the model, which would otherwise
    // add to the peak and to the memory after the free.
    finish_run(run, k, &vemrix_classifier_free);
    if (single_calls_only()) return run;
    // The batch through the classifier itself.
    run.calls.push_back(timed_call("batch 32 x up to 512 tokens", [&]() -> json {
        // Stays null on the CPU. Context creation and the model load happen inside the timed call,
        // so this batch time is more than the forward pass alone.
        std::shared_ptr<vemrix::WgpuContext> ctx;
        if (device == VEMRIX_DEVICE_GPU) {
            auto made_ctx = vemrix::WgpuContext::create();
            if (!made_ctx.ok()) return {{"error", made_ctx.error().to_string()}};
            ctx = *made_ctx;
        }
        auto model = vemrix::SequenceClassifier::load(
            dir, device == VEMRIX_DEVICE_GPU ? vemrix::Device::Wgpu : vemrix::Device::Cpu, ctx,
            std::nullopt);
        if (!model.ok()) return {{"error", model.error().to_string()}};
        auto out = (*model)->forward(batch_texts());
        if (!out.ok()) return {{"error", out.error().to_string()}};
        std::vector<float> all;
        for (const auto& row : *out) all.insert(all.end(), row.begin(), row.end());
        return {{"values", all}};
    }));
    return run;
}

int run_task(const fs::path& work, const std::string& task, const std::string& device,
             const fs::path& out_path) {
    // Every word other than "gpu" selects the CPU, while the JSON records the word as given.
    const VemrixDevice d = device == "gpu" ? VEMRIX_DEVICE_GPU : VEMRIX_DEVICE_CPU;
    fmt::print("{} on the {}\n", task, device);
    Run run;
    if (task == "chat")
        run = run_chat(work, d);
    else if (task == "minilm" || task == "mpnet")
        run = run_embedder(work / task, d);
    else if (task == "cross")
        run = run_reranker(work / "cross", d);
    else if (task == "roberta")
        run = run_classifier(work / "roberta", d);
    else {
        fmt::print(stderr, "unknown task {}\n", task);
        return 2;
    }
    // Failed calls are stored like the others and the exit code is still 0; it is `compare` that
    // turns them into a failure.
    json out = {{"task", task},
                {"device", device},
                {"calls", run.calls},
                {"load_s", run.load_s},
                {"free_s", run.free_s},
                {"file_mib", run.file_bytes / 1048576.0},
                {"rss_start_mib", run.rss_start},
                {"rss_loaded_mib", run.rss_loaded},
                {"peak_mib", run.peak},
                {"rss_after_free_mib", run.rss_free}};
    // Recorded for whoever reads the JSON; `compare` does not look at it. The flag on the next
    // line, in contrast, changes how `compare` picks the CPU's calls.
    if (const char* cap = std::getenv("VEMRIX_GPU_MAX_STORAGE_BINDING")) out["binding_cap"] = cap;
    if (single_calls_only()) out["single_calls_only"] = true;
    std::ofstream(out_path) << out.dump(1);
    fmt::print(
        "  load {:.1f}s, free {:.2f}s; file {:.0f} MiB, resident {:.0f} MiB at the start, "
        "{:.0f} peak, {:.0f} after the free\n",
        run.load_s, run.free_s, run.file_bytes / 1048576.0, run.rss_start, run.peak, run.rss_free);
    return 0;
}

int compare(const fs::path& cpu_path, const fs::path& gpu_path) {
    const json cpu = read_json(cpu_path), gpu = read_json(gpu_path);
    int bad = 0;
    const auto& want_all = cpu["calls"];
    // A run of the single calls only is compared with the CPU's calls of
    // the same names.
    json want = json::array();
    // Keeps the CPU calls in the order of the GPU's, so the loop below can pair them by position.
    // The defaults "" and "?" differ, so entries without a name never match. A GPU call that the
    // CPU run lacks makes the counts differ, which fails below.
    if (gpu.value("single_calls_only", false)) {
        for (const json& g : gpu["calls"])
            for (const json& w : want_all)
                if (w.value("name", "") == g.value("name", "?")) want.push_back(w);
    } else {
        want = want_all;
    }
    const auto& got = gpu["calls"];
    if (want.size() != got.size()) {
        fmt::print("  {} calls on the CPU, {} on the GPU\n", want.size(), got.size());
        bad = 1;
    }
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        const json& w = want[i];
        const json& g = got[i];
        const std::string name = g.value("name", "?");
        // Tested before anything else is read: a failed call has no text or values, and a failed
        // load has no time either.
        if (g.contains("error") || w.contains("error")) {
            fmt::print("  FAIL {}: {}\n", name,
                       g.contains("error") ? "GPU " + g["error"].get<std::string>()
                                           : "CPU " + w["error"].get<std::string>());
            bad = 1;
            continue;
        }
        if (w.contains("text")) {
            const bool same = w["text"] == g["text"];
            fmt::print("  {} {}: {:.1f}s, text {}\n", same ? "ok  " : "FAIL", name,
                       g["seconds"].get<double>(), same ? "equal to the CPU's" : "differs");
            if (!same) bad = 1;
            continue;
        }
        // JSON has no NaN or infinity and nlohmann writes them as null, so a non-finite result
        // makes this conversion throw and `compare` ends with exit code 1.
        const auto a = g["values"].get<std::vector<float>>();
        const auto b = w["values"].get<std::vector<float>>();
        // Lists of different length start at infinity and so always fail. Otherwise the difference
        // is absolute for CPU values up to 1 and relative above: 4.002 against 4 gives 0.0005 and
        // passes, 0.502 against 0.5 gives 0.002 and fails.
        double worst = a.size() == b.size() ? 0.0 : INFINITY;
        for (size_t j = 0; j < std::min(a.size(), b.size()); ++j)
            worst = std::max(worst, std::fabs(static_cast<double>(a[j]) - b[j]) /
                                        std::max(1.0, std::fabs(static_cast<double>(b[j]))));
        const bool ok = worst <= 1e-3;
        fmt::print("  {} {}: {:.1f}s, largest difference {:.2e}\n", ok ? "ok  " : "FAIL", name,
                   g["seconds"].get<double>(), worst);
        if (!ok) bad = 1;
    }
    // With a file of 1000 MiB, a start of 200 and a peak of 1700 this prints 1.70x the file and
    // 1.50x above the start. These figures are for reading only and do not affect the exit code.
    const double file = gpu["file_mib"], start = gpu["rss_start_mib"];
    fmt::print(
        "  load {:.1f}s, free {:.2f}s; peak resident {:.0f} MiB ({:.2f}x the file, "
        "{:.2f}x above the start), {:+.0f} MiB after the free\n",
        gpu["load_s"].get<double>(), gpu["free_s"].get<double>(), gpu["peak_mib"].get<double>(),
        gpu["peak_mib"].get<double>() / file, (gpu["peak_mib"].get<double>() - start) / file,
        gpu["rss_after_free_mib"].get<double>() - start);
    // Used directly as the exit code: 0 when every pair agreed, 1 otherwise.
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // File, JSON and catalogue errors from all three commands arrive here as exceptions and give
    // exit code 1, the same as a difference found by `compare`. Exit code 2 is kept for wrong
    // usage and unknown tasks.
    try {
        if (a.size() == 2 && a[0] == "prepare") {
            prepare(a[1]);
            return 0;
        }
        if (a.size() == 5 && a[0] == "run") return run_task(a[1], a[2], a[3], a[4]);
        if (a.size() == 3 && a[0] == "compare") return compare(a[1], a[2]);
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    fmt::print(stderr,
               "usage: gpu_real_size_check prepare WORK | run WORK TASK cpu|gpu OUT.json | "
               "compare CPU.json GPU.json\n");
    return 2;
}
