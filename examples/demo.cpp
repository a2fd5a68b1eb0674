// A tour of what the library can do so far, on the tiny stories260k model
// shipped with the tests: tokenize, open both weight formats, run a linear
// layer in f32 and Q8_0, and index and search a handful of documents.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/tokenizer/tokenizer.h"
#include "engine/weights/model_weights.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "vemrix.h"

namespace fs = std::filesystem;
using namespace vemrix;

namespace {

// A deterministic stand-in for an embedding model: hashed words, L2-normalised.
std::vector<float> embed(const std::string& text, size_t dim) {
    std::vector<float> v(dim, 0.0f);
    std::string word;
    // Counts the finished word in its slot. The empty check lets several separators in a row, such
    // as a comma and a space, count as one break.
    auto flush = [&] {
        if (word.empty()) return;
        // std::hash gives equal words equal values within one run, so documents and query agree;
        // dim must not be 0. Two words may land in one slot, and their counts then add up.
        v[std::hash<std::string>{}(word) % dim] += 1.0f;
        word.clear();
    };
    for (char c : text) {
        // isalnum and tolower are undefined for negative values other than EOF, which a plain char
        // can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(c)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
            flush();
    }
    // A text that ends in a letter, like "quantized tensors", still has its last word pending.
    flush();
    float n = 0;
    for (float x : v) n += x * x;
    // A text without words keeps its zero vector instead of dividing by 0. For two words in
    // separate slots n is 2 and each entry becomes 1 / sqrt(2), about 0.707.
    if (n > 0)
        for (float& x : v) x /= std::sqrt(n);
    return v;
}

int fail(const Error& e) {
    std::fprintf(stderr, "demo failed: %s\n", e.to_string().c_str());
    return 1;
}

}  // namespace

int main() {
    std::printf("vemrix %s, %zu worker threads\n\n", vemrix_version(), pool::num_threads());
    const fs::path data = VEMRIX_DEMO_DATA_DIR;

    // 1. Tokenizer
    auto tok = tokenizer::Tokenizer::from_file((data / "tokenizer/stories260k/tokenizer.json").string());
    if (!tok.ok()) return fail(tok.error());
    const std::string prompt = "Once upon a time, there was a little cat.";
    auto enc = tok->encode(prompt, true);
    if (!enc.ok()) return fail(enc.error());
    std::printf("tokens of \"%s\":\n ", prompt.c_str());
    for (size_t i = 0; i < enc->ids.size(); ++i) std::printf(" %u:%s", enc->ids[i], enc->tokens[i].c_str());
    // Unlike the steps around it, a failed decode does not end the demo; it prints as "?".
    auto back = tok->decode(enc->ids, true);
    std::printf("\n  decoded back: \"%s\"\n\n", back.ok() ? back->c_str() : "?");

    // 2. The same weights as safetensors and as GGUF
    const fs::path model = data / "models/stories260k";
    auto st = ModelWeights::open(model);  // the directory: its model.safetensors
    auto gg = ModelWeights::open(model / "model.gguf");
    if (!st.ok()) return fail(st.error());
    if (!gg.ok()) return fail(gg.error());
    const char* wq = "model.layers.0.self_attn.q_proj.weight";
    auto a = st->get_array2(wq);
    auto b = gg->get_array2(wq);
    if (!a.ok()) return fail(a.error());
    if (!b.ok()) return fail(b.error());
    float diff = 0;
    // One index walks both arrays, which relies on the two files giving this tensor the same
    // shape.
    for (size_t i = 0; i < a->size(); ++i) diff = std::max(diff, std::fabs(a->data()[i] - b->data()[i]));
    std::printf("%s: [%zu, %zu], safetensors vs GGUF max difference %g\n", wq, a->dim(0), a->dim(1), diff);

    // 3. A linear layer in f32 and quantized to Q8_0
    LinearLayer f32 = LinearLayer::new_f32(*a, std::nullopt);
    auto q8 = f32.quantize(DType::Q8_0);
    if (!q8.ok()) return fail(q8.error());
    // The layer multiplies by the transposed weights, so one input row needs as many values as the
    // weights have columns. The memory starts uninitialised; the next loop fills it before it is
    // read.
    ArrayF32 x = ArrayF32::uninit({1, a->dim(1)});
    for (size_t i = 0; i < x.size(); ++i) x.data()[i] = std::sin(0.1f * static_cast<float>(i));
    ArrayF32 y32 = f32.matmul(x), y8 = q8->matmul(x);
    // The largest f32 output gives the scale against which the largest error can be judged.
    float err = 0, mag = 0;
    for (size_t i = 0; i < y32.size(); ++i) {
        err = std::max(err, std::fabs(y32.data()[i] - y8.data()[i]));
        mag = std::max(mag, std::fabs(y32.data()[i]));
    }
    std::printf("x·Wq^T in f32 vs Q8_0: largest output %.4f, largest difference %.4f\n\n", mag, err);

    // 4. A document index searched by meaning, keywords and both
    const fs::path index = fs::temp_directory_path() / "vemrix-demo-index";
    // The path is the same on each run, and a run that returned early may have left its index
    // behind.
    fs::remove_all(index);
    const std::vector<std::string> docs = {
        "The cat sat on the warm mat and purred.",
        "Quantized weights make decoding faster on the CPU.",
        "A little dog ran after the red ball in the park.",
        "GGUF files hold block-quantized tensors such as Q4_K and Q6_K.",
    };
    const size_t dim = 64;
    IndexConfig config;
    config.dimension = dim;
    config.max_docs_per_segment = 2;
    auto writer = IndexWriter::create(index, config);
    if (!writer.ok()) return fail(writer.error());
    for (const auto& d : docs) {
        auto s = writer->add(d, embed(d, dim));
        if (!s.ok()) return fail(s.error());
    }
    // The reader opens the same directory, so the documents are committed first.
    if (auto s = writer->commit(); !s.ok()) return fail(s.error());
    auto reader = IndexReader::open(index);
    if (!reader.ok()) return fail(reader.error());
    std::printf("index: %llu documents in %zu segments\n",
                static_cast<unsigned long long>(reader->total_docs()), reader->segment_count());
    // The fourth document holds both words, since embed splits "block-quantized" at the hyphen;
    // the second holds one. With no shared slots their dot products with the query are 2 / sqrt(15
    // * 2) = 0.365 and 1 / sqrt(8 * 2) = 0.25.
    const std::string query = "quantized tensors";
    const auto qv = embed(query, dim);
    for (SearchMode mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        auto hits = reader->search(mode, query, qv, 2);
        std::printf("  %-8s \"%s\":", mode == SearchMode::Keyword    ? "keyword"
                                      : mode == SearchMode::Semantic ? "semantic"
                                                                     : "hybrid",
                    query.c_str());
        for (const auto& h : hits) std::printf("  [%llu %.3f]", static_cast<unsigned long long>(h.id), h.score);
        std::printf("\n");
    }
    auto top = reader->search(SearchMode::Hybrid, query, qv, 1);
    if (!top.empty()) std::printf("  best hybrid match: \"%s\"\n", top[0].text.c_str());
    fs::remove_all(index);
    return 0;
}
