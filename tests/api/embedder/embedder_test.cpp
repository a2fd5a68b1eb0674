// The embedder end to end: catalogue keys against the loopback hub (download,
// load, encode), the directory road, the option fall-through and the
// failures of construction with their codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/embedder/vector_similarity.h"
#include "engine/gpu/gpu_test_util.h"
#include "api/embedder/embedder_builder.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// Cuts one text's vector out of the flat array for the given pooling. With a hidden size of 32,
// row 2 covers elements 64 to 95.
std::vector<float> embedder_ref_row(const std::string& data, const std::string& pooling,
                                    size_t row) {
    const auto ref = encoder_reference(data);
    const auto all = json_floats(ref["pooled"][pooling]);
    const size_t h = ref["hidden"].get<size_t>();
    return std::vector<float>(all.begin() + row * h, all.begin() + (row + 1) * h);
}

std::vector<std::string> embedder_ref_texts(const std::string& data) {
    return encoder_reference(data)["texts"].get<std::vector<std::string>>();
}

// Each test owns a hub and its cache, so downloads and request counts do not carry over between
// tests.
class EmbedderEndToEnd : public ::testing::Test {
  protected:
    // Sets only the key and the cache directory. Policy, quietness and device keep their defaults
    // unless the test changes them on the returned builder.
    EmbedderBuilder catalogue(const std::string& key) {
        EmbedderBuilder b(key);
        b.cache_dir = fs::path(hub.cache_root());
        return b;
    }
    testing::TinyHub hub;
};

TEST_F(EmbedderEndToEnd, KeyDownloadsLoadsAndEncodesLikeTheReference) {
    hub.serve_encoder(ModelType::MiniLML6V2, encoder_data_dir("minilm"));
    ::testing::internal::CaptureStderr();
    auto e = catalogue("MiniLM-L6-v2").build();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    // Searched for instead of compared whole, so other lines on stderr do not matter here.
    EXPECT_NE(err.find("Downloading model 'minilm-l6-v2'...\n"), std::string::npos) << err;
    // The model reports the catalogue's spelling although the key was typed in mixed case.
    EXPECT_EQ(e->model_name(), "minilm-l6-v2");
    EXPECT_EQ(e->dimension(), 32u);
    EXPECT_FALSE(e->on_gpu());

    const auto texts = embedder_ref_texts("minilm");
    auto batch = e->encode_batch(texts);
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    ASSERT_EQ(batch->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // No options are given, so the expected row is the mean pooling scaled to unit length.
        expect_close_rel((*batch)[i], embedder_ref_row("minilm", "mean_normalized", i), 1e-4,
                         "batch row " + std::to_string(i));
        // A text alone gives the vector it has inside the padded batch.
        auto one = e->encode(texts[i]);
        ASSERT_TRUE(one.ok());
        // Tighter than the bound against the reference, because both vectors come from the same
        // model; padding tokens that leaked into the mean would show here.
        expect_close_rel(*one, (*batch)[i], 1e-5, "single " + std::to_string(i));
    }

    // Similarity: one batch of two with the defaults, cosine of the two.
    auto self = e->similarity(texts[0], texts[0]);
    ASSERT_TRUE(self.ok());
    EXPECT_NEAR(*self, 1.0f, 1e-5f);
    auto cross = e->similarity(texts[0], texts[2]);
    ASSERT_TRUE(cross.ok());
    // Cosine does not depend on vector length, so the reference rows without normalisation give
    // the same value as the unit vectors.
    EXPECT_NEAR(*cross,
                cosine_similarity(embedder_ref_row("minilm", "mean", 0),
                                  embedder_ref_row("minilm", "mean", 2)),
                1e-4f);
}

TEST_F(EmbedderEndToEnd, NeverPolicyWithACompleteCacheTouchesNoNetwork) {
    hub.serve_encoder(ModelType::MiniLML6V2, encoder_data_dir("minilm"));
    {
        // The scope ends the first embedder's life before the second is built, so the second can
        // rely only on the files on disk.
        auto first = catalogue("minilm-l6-v2").build();
        ASSERT_TRUE(first.ok()) << first.error().to_string();
    }
    const size_t before = hub.server().requests().size();
    ::testing::internal::CaptureStderr();
    auto b = catalogue("minilm-l6-v2");
    b.download_policy = DownloadPolicy::Never;
    auto e = std::move(b).build();
    // The builder is not quiet, so silence means that no download step was reported.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(hub.server().requests().size(), before);
    EXPECT_TRUE(e->encode("w10 w11").ok());
}

// The cache starts empty, so this build really downloads; quiet has to suppress the message that
// the first test expects.
TEST_F(EmbedderEndToEnd, QuietDownloadWritesNothing) {
    hub.serve_encoder(ModelType::MiniLML6V2, encoder_data_dir("minilm"));
    auto b = catalogue("minilm-l6-v2");
    b.quiet = true;
    ::testing::internal::CaptureStderr();
    auto e = std::move(b).build();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(e.ok());
}

TEST_F(EmbedderEndToEnd, OptionsFallThroughCallThenDefaultsThenMeanNormalised) {
    auto b = EmbedderBuilder();
    b.model_path = encoder_data_dir("minilm");
    // Only normalisation gets a default; pooling stays unset and falls through to the mean.
    b.defaults.normalize = false;
    auto e = std::move(b).build();
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    const auto texts = embedder_ref_texts("minilm");
    auto raw = e->encode(texts[1]);
    ASSERT_TRUE(raw.ok());
    expect_close_rel(*raw, embedder_ref_row("minilm", "mean", 1), 1e-4, "default off");
    // Both options are given in the call, so its true wins over the builder's false and the row
    // has unit length.
    auto cls = e->encode_with_options(texts[1], {true, PoolingStrategy::Cls});
    ASSERT_TRUE(cls.ok());
    expect_close_rel(*cls, embedder_ref_row("minilm", "cls_normalized", 1), 1e-4, "call cls");
    // Only the pooling comes from the call. The unset normalisation falls back to the builder's
    // false, hence the plain "max" reference.
    auto max = e->encode_batch_with_options(texts, {std::nullopt, PoolingStrategy::Max});
    ASSERT_TRUE(max.ok());
    expect_close_rel((*max)[2], embedder_ref_row("minilm", "max", 2), 1e-4, "call max");
    // A true cosine although the vectors are not normalised.
    auto self = e->similarity(texts[2], texts[2]);
    ASSERT_TRUE(self.ok());
    EXPECT_NEAR(*self, 1.0f, 1e-5f);
}

// The name comes from the model type in the directory, not from the data set's own name: a RoBERTa
// directory reports the same name as the MiniLM one. The bad key would fail in the catalogue, so
// success shows that model_path takes precedence.
TEST_F(EmbedderEndToEnd, DirectoryRoadMapsTheFamilyAndIgnoresTheKey) {
    struct Row {
        const char* data;
        const char* name;
    } rows[] = {{"minilm", "minilm-l6-v2"},
                {"nomic", "nomic-embed-text"},
                {"mpnet", "mpnet-base-v2"},
                {"roberta_classifier", "minilm-l6-v2"}};
    for (const Row& row : rows) {
        EmbedderBuilder b("not-a-key");
        b.model_path = encoder_data_dir(row.data);
        ::testing::internal::CaptureStderr();
        auto e = std::move(b).build();
        // Unlike the classifier, the embedder prints no loading line for a directory, even when it
        // is not quiet.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(e.ok()) << row.data << ": " << e.error().to_string();
        EXPECT_EQ(e->model_name(), row.name);
        EXPECT_EQ(e->dimension(), 32u);
    }
    EXPECT_TRUE(hub.server().requests().empty());
}

// One expected failure. The row owns its builder, which the loop at the end of the test moves out
// and consumes.
struct EmbedderFailureRow {
    std::string what;
    EmbedderBuilder builder;
    std::string text;  // the display text, or its beginning when prefix is set
    bool prefix;
    int code;
};

TEST_F(EmbedderEndToEnd, ConstructionFailuresWithTextAndCode) {
    hub.serve_encoder(ModelType::MiniLML6V2, encoder_data_dir("minilm"));
    testing::ServedFile gone;
    gone.status = 404;
    // Only the weights are missing on the hub. Config and tokenizer are served, so the download
    // fails at the weights and not earlier.
    hub.server().serve(hub.path_of(ModelType(ModelType::MpnetBaseV2).info().weights_url), gone);
    hub.server().serve(hub.path_of(ModelType(ModelType::MpnetBaseV2).info().config_url),
                       std::string("{}"));
    hub.server().serve(hub.path_of(ModelType(ModelType::MpnetBaseV2).info().tokenizer_url),
                       std::string("{}"));
    // Must outlive the loop below, since the rows only store paths and the builds read them later.
    const testing::TempDir empty;
    const fs::path file = fs::path(empty.path()) / "plain.txt";
    testing::write_text(file, "x");

    std::vector<EmbedderFailureRow> rows;
    // Takes its arguments by value and moves them into the row, so a temporary builder and a moved
    // local one both work.
    auto add = [&](std::string what, EmbedderBuilder b, std::string text, bool prefix, int code) {
        rows.push_back({std::move(what), std::move(b), std::move(text), prefix, code});
    };
    add("decoder key", catalogue("qwen2.5-0.5b-instruct"),
        "Model 'qwen2.5-0.5b-instruct' cannot be used for embedding: Architecture 'Qwen2 "
        "(Biased)' is not an encoder. Embedding requires BERT-style models.",
        false, 4);
    // Checked as a prefix, because the message goes on after the key.
    add("unknown key", catalogue("minilm-l6-v3"), "Unknown model 'minilm-l6-v3'", true, 3);
    add("empty key", catalogue(""), "Unknown model ''", true, 3);
    {
        auto b = catalogue("minilm-l6-v2");
        // The hub does serve this model, but no row has put it into the cache, so the policy alone
        // causes the failure.
        b.download_policy = DownloadPolicy::Never;
        add("never, missing", std::move(b),
            "Model 'minilm-l6-v2' not downloaded and download policy is set to Never", false, 3);
    }
    add("download fails", catalogue("mpnet-base-v2"),
        "Failed to download model 'mpnet-base-v2': ", true, 4);
    {
        EmbedderBuilder b;
        b.model_path = fs::path(empty.path()) / "nothing";
        add("no directory", std::move(b),
            "Invalid configuration: model path not found: " + empty.path() + "/nothing", false, 7);
    }
    {
        EmbedderBuilder b;
        // A path that exists but is a plain file passes the existence check and fails at the next
        // one, when config.json is looked for inside it.
        b.model_path = file;
        add("a file", std::move(b),
            "Invalid configuration: config.json not found in " + file.string(), false, 7);
    }
    {
        const fs::path half = fs::path(empty.path()) / "half";
        fs::create_directories(half);
        // The weights are absent too, so the expected text also fixes the order: the tokenizer is
        // reported before them.
        testing::write_text(half / "config.json", "{\"model_type\":\"bert\"}");
        EmbedderBuilder b;
        b.model_path = half;
        add("no tokenizer", std::move(b),
            "Invalid configuration: tokenizer.json not found in " + half.string(), false, 7);
    }
    {
        const fs::path llama = fs::path(empty.path()) / "llama";
        fs::create_directories(llama);
        // Both small files exist, so the checks get as far as the model type. It is refused with
        // code 4, not 7, and before the missing weights are noticed.
        testing::write_text(llama / "config.json", "{\"model_type\":\"llama\"}");
        testing::write_text(llama / "tokenizer.json", "{}");
        EmbedderBuilder b;
        b.model_path = llama;
        add("decoder directory", std::move(b),
            "Model '" + llama.string() +
                "' cannot be used for embedding: unknown model type 'llama', expected a "
                "BERT-family encoder",
            false, 4);
    }
    {
        // A FIFO under a model file's name is refused at once, not waited on.
        const fs::path fifo = fs::path(empty.path()) / "fifo";
        fs::create_directories(fifo);
        // Opening a FIFO for reading normally blocks until a writer appears. A plain open would
        // hang the test here instead of failing it.
        ASSERT_EQ(::mkfifo((fifo / "config.json").c_str(), 0600), 0);
        testing::write_text(fifo / "tokenizer.json", "{}");
        EmbedderBuilder b;
        b.model_path = fifo;
        add("config.json is a FIFO", std::move(b),
            "Invalid configuration: failed to read config.json: not a regular file", false, 7);
    }
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = hub.server().requests().size();
        auto e = std::move(row.builder).build();
        ASSERT_FALSE(e.ok());
        const std::string text = e.error().to_string();
        if (row.prefix) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means that the text begins with the expected words.
            EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, row.text);
        }
        EXPECT_EQ(to_int(e.error().status_code(EmbedderCall::New)), row.code);
        // The download row is the one that has to contact the hub; the others must be refused from
        // the key, the policy or the local files.
        if (row.what != "download fails") {
            EXPECT_EQ(hub.server().requests().size(), before) << "no network use";
        }
    }
}

TEST_F(EmbedderEndToEnd, LoadFailureNamesTheKeyAsTyped) {
    // Files that pass the cache check but are no model.
    const ModelInfo info = ModelType(ModelType::BgeM3).info();
    hub.server().serve(hub.path_of(info.config_url), std::string("{\"model_type\":\"bert\"}"));
    hub.server().serve(hub.path_of(info.tokenizer_url), std::string("{}"));
    hub.server().serve(hub.path_of(info.weights_url), std::string("not safetensors"));
    // The error keeps the user's own spelling, in contrast to model_name(), which gives the
    // catalogue's.
    auto e = catalogue("BGE-M3").build();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), EmbedderError::Kind::LoadFailed);
    EXPECT_EQ(e.error().to_string().rfind("Failed to load model 'BGE-M3': ", 0), 0u)
        << e.error().to_string();
}

TEST_F(EmbedderEndToEnd, GpuDeviceFailsWithoutAUsableGpuAfterTheDownloadStep) {
    // Nothing is cached and a GPU is requested, so two failures are possible. Getting the download
    // error shows that the files are settled before the device.
    auto never = catalogue("minilm-l6-v2");
    never.download_policy = DownloadPolicy::Never;
    never.device = Device::Wgpu;
    auto missing = std::move(never).build();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), EmbedderError::Kind::ModelNotDownloaded);

    // The shared test context (made safely under the sanitizers), handed in
    // when this machine has one; otherwise the build tries and fails itself.
    auto ctx = gpu_test::context_or_null();
    EmbedderBuilder dir;
    dir.model_path = encoder_data_dir("minilm");
    dir.device = Device::Wgpu;
    dir.context = ctx;
    auto gpu = std::move(dir).build();
    // A working GPU leaves no failure to test. The order check above has already run by then.
    if (gpu.ok()) GTEST_SKIP() << "this machine runs the encoder on a GPU";
    // Without a GPU: GpuUnavailable (code 6). With an adapter but no GPU
    // encoder in this build: a loading failure naming the directory.
    if (gpu.error().kind() == EmbedderError::Kind::GpuUnavailable) {
        EXPECT_EQ(gpu.error().to_string(), "GPU requested but WebGPU context could not be created");
        EXPECT_EQ(to_int(gpu.error().status_code(EmbedderCall::New)), 6);
    } else {
        EXPECT_EQ(gpu.error().kind(), EmbedderError::Kind::LoadFailed);
    }
}

}  // namespace
}  // namespace vemrix
