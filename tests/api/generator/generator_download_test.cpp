// A sharded catalogue decoder through the loopback hub: a download that
// stopped between shards (or left a shard cut short) is completed by the
// next build or load, which asks only for what is missing; a complete folder
// is used without any request, under either download policy.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/generator/generator.h"
#include "api/generator/load_decoder_model.h"
#include "support/decoder_checkpoints.h"
#include "support/http_test_server.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
namespace tw = ::vemrix::testing;

constexpr const char* kShardedDecoderKey = "llama3.2-3b-instruct";
constexpr const char* kShardOne = "model-00001-of-00002.safetensors";
constexpr const char* kShardTwo = "model-00002-of-00002.safetensors";

// llama3.2-3b-instruct, whose catalogue weights are a shard index, served as
// the tiny Llama reference (vocabulary widened to the 512 ids of the
// stories260k tokenizer) split over two shards.
class ShardedDecoderDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path data = VEMRIX_TEST_DATA_DIR;
        auto ref = tw::read_decoder_reference(data / "decoders", "llama");
        ref.config["vocab_size"] = 512;
        ref.config["max_position_embeddings"] = 256;
        for (auto& t : ref.tensors)
            if (t.name == "model.embed_tokens.weight" || t.name == "lm_head.weight")
                t.shape[0] = 512;
        const auto values = ref.values();
        tw::SafetensorsWriter one, two;
        for (size_t i = 0; i < ref.tensors.size(); ++i) {
            const auto& t = ref.tensors[i];
            (i < ref.tensors.size() / 2 ? one : two).add_f32(t.name, t.shape, values.at(t.name));
        }
        tw::write_sharded_safetensors(files_.path(), {{kShardOne, one}, {kShardTwo, two}});
        tw::write_text(files_ / "config.json", ref.config.dump(1));
        fs::copy_file(data / "tokenizer" / "stories260k" / "tokenizer.json",
                      files_ / "tokenizer.json");

        const ModelInfo info = model().info();
        auto serve = [&](const std::string& url, const std::string& file) {
            const std::vector<uint8_t> bytes = tw::read_file(files_ / file);
            hub_.server().serve(hub_.path_of(url), std::string(bytes.begin(), bytes.end()));
        };
        serve(info.config_url, "config.json");
        serve(info.tokenizer_url, "tokenizer.json");
        serve(info.weights_url, "model.safetensors.index.json");
        const std::string base = info.weights_url.substr(0, info.weights_url.rfind('/') + 1);
        serve(base + kShardOne, kShardOne);
        serve(base + kShardTwo, kShardTwo);
        shard_two_path_ = hub_.path_of(base + kShardTwo);
        sentence_config_path_ = hub_.path_of(
            info.config_url.substr(0, info.config_url.size() - std::string("config.json").size()) +
            "sentence_bert_config.json");
    }

    static ModelType model() { return ModelType::Llama3_2_3B_Instruct; }
    fs::path folder(const fs::path& cache) const { return model().cache_folder_name(cache); }
    size_t requests() { return hub_.server().requests().size(); }
    size_t shard_two_requests() { return hub_.server().count(shard_two_path_); }

    // The hub's answer for the optional sentence_bert_config.json: the file
    // ("{}", which sets nothing) or 404, as for most decoders.
    void sentence_config(bool found) {
        if (found) {
            hub_.server().serve(sentence_config_path_, std::string("{}"));
        } else {
            tw::ServedFile missing;
            missing.status = 404;
            hub_.server().serve(sentence_config_path_, missing);
        }
    }

    static GeneratorResult<Generator> build(const fs::path& cache,
                                            DownloadPolicy policy = DownloadPolicy::IfMissing) {
        return GeneratorBuilder(kShardedDecoderKey)
            .cache_dir(cache)
            .quiet(true)
            .download_policy(policy)
            .build();
    }

    static void expect_generates(const Generator& g) {
        GenerationOverrides call;
        call.max_new_tokens = 3;
        call.do_sample = false;
        auto text = g.generate("Once upon a time", call);
        EXPECT_TRUE(text.ok()) << text.error().to_string();
    }

    tw::TinyHub hub_;
    tw::ScratchDir files_{"sharded_decoder_files"};
    std::string shard_two_path_;
    std::string sentence_config_path_;
};

TEST_F(ShardedDecoderDownload, MissingShardIsFetchedByTheNextBuildAlone) {
    // With the optional file on the hub it is in the folder after the first
    // download; with a 404 the hub's answer is kept beside it. Either way the
    // repair is one request.
    struct Case {
        bool sentence_config_found;
        size_t repair_requests;
    };
    for (const Case c : {Case{true, 1}, Case{false, 1}}) {
        SCOPED_TRACE(c.sentence_config_found ? "optional file served" : "optional file 404");
        sentence_config(c.sentence_config_found);
        const fs::path cache =
            fs::path(hub_.cache_root()) / (c.sentence_config_found ? "found" : "absent");
        const size_t shard_two_before = shard_two_requests();
        {
            auto first = build(cache);
            ASSERT_TRUE(first.ok()) << first.error().to_string();
        }
        EXPECT_EQ(shard_two_requests(), shard_two_before + 1);

        // The download stopped after the first shard: the index is there, the
        // second shard is not.
        ASSERT_TRUE(fs::remove(folder(cache) / kShardTwo));
        ASSERT_TRUE(fs::exists(folder(cache) / "model.safetensors.index.json"));
        EXPECT_FALSE(model().is_downloaded(cache));

        // Never: the incomplete folder is refused without a request.
        size_t before = requests();
        auto refused = build(cache, DownloadPolicy::Never);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), GeneratorError::Kind::ModelNotDownloaded);
        EXPECT_EQ(requests(), before);

        // The next build fetches the missing shard, nothing else of the model,
        // and loads.
        before = requests();
        {
            auto repaired = build(cache);
            ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
            expect_generates(*repaired);
        }
        EXPECT_EQ(requests() - before, c.repair_requests);
        EXPECT_EQ(shard_two_requests(), shard_two_before + 2);
        EXPECT_EQ(tw::read_file(folder(cache) / kShardTwo), tw::read_file(files_ / kShardTwo));
        EXPECT_TRUE(model().is_downloaded(cache));

        // Complete: no request under either policy.
        before = requests();
        for (DownloadPolicy p : {DownloadPolicy::Never, DownloadPolicy::IfMissing}) {
            auto again = build(cache, p);
            ASSERT_TRUE(again.ok()) << again.error().to_string();
        }
        EXPECT_EQ(requests(), before);
    }
}

TEST_F(ShardedDecoderDownload, ShardCutShortIsFetchedAgain) {
    sentence_config(true);
    const fs::path cache = hub_.cache_root();
    ASSERT_TRUE(build(cache).ok());
    // A shard that lost its tail after it was downloaded (its header intact).
    const fs::path shard = folder(cache) / kShardTwo;
    fs::resize_file(shard, fs::file_size(shard) - 100);
    EXPECT_FALSE(model().is_downloaded(cache));

    // Never: every file is there, so the load runs, fetches nothing and says
    // which file it cannot read.
    size_t before = requests();
    auto refused = build(cache, DownloadPolicy::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), GeneratorError::Kind::LoadFailed);
    EXPECT_NE(refused.error().to_string().find(shard.string()), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(requests(), before);

    before = requests();
    auto repaired = build(cache);
    ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
    expect_generates(*repaired);
    EXPECT_EQ(requests() - before, 1u);
    EXPECT_EQ(shard_two_requests(), 2u);
    EXPECT_EQ(tw::read_file(shard), tw::read_file(files_ / kShardTwo));
}

// A cached shard cut inside its header (at 0, 4, 8 or about 1000 bytes) or a
// shard index cut short: under Never the build fetches nothing and its error
// names the file; the next build fetches that file alone and generates.
TEST_F(ShardedDecoderDownload, EveryCutShardOrIndexIsFetchedAgainByTheNextBuild) {
    sentence_config(true);
    const fs::path cache = hub_.cache_root();
    ASSERT_TRUE(build(cache).ok());
    const std::vector<uint8_t> one = tw::read_file(folder(cache) / kShardOne);
    uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = (header << 8) | one.at(static_cast<size_t>(i));
    ASSERT_GT(8 + header, 1000u) << "the 1000-byte cut must lie inside the header";
    struct Cut {
        const char* file;
        std::uintmax_t keep;
    };
    const char* const kIndex = "model.safetensors.index.json";
    for (const Cut cut : {Cut{kShardOne, 0}, Cut{kShardOne, 4}, Cut{kShardOne, 8},
                          Cut{kShardOne, 1000}, Cut{kShardTwo, 8}, Cut{kIndex, 0},
                          Cut{kIndex, 40}}) {
        SCOPED_TRACE(std::string(cut.file) + " cut to " + std::to_string(cut.keep));
        const fs::path p = folder(cache) / cut.file;
        const std::vector<uint8_t> whole = tw::read_file(p);
        fs::resize_file(p, cut.keep);
        EXPECT_FALSE(model().is_downloaded(cache));

        size_t before = requests();
        auto refused = build(cache, DownloadPolicy::Never);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), GeneratorError::Kind::LoadFailed)
            << refused.error().to_string();
        EXPECT_NE(refused.error().to_string().find(p.string()), std::string::npos)
            << refused.error().to_string();
        EXPECT_EQ(requests(), before);

        before = requests();
        {
            auto repaired = build(cache);
            ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
            expect_generates(*repaired);
        }
        const auto asked = hub_.server().requests();
        ASSERT_EQ(asked.size(), before + 1);
        EXPECT_EQ(asked.back().path.substr(asked.back().path.rfind('/') + 1), cut.file);
        EXPECT_EQ(tw::read_file(p), whole);
        EXPECT_TRUE(model().is_downloaded(cache));
    }
}

TEST_F(ShardedDecoderDownload, LoadFetchesTheMissingShardItself) {
    sentence_config(true);
    const fs::path cache = hub_.cache_root();
    ASSERT_TRUE(build(cache).ok());
    ASSERT_TRUE(fs::remove(folder(cache) / kShardTwo));
    EXPECT_FALSE(decoder_files_present(LoadConfig{}, cache, model()));

    const size_t before = requests();
    auto loaded = load_decoder_model(LoadConfig{}, cache, nullptr, Device::Cpu, model());
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(requests() - before, 1u);
    EXPECT_EQ(shard_two_requests(), 2u);
    EXPECT_TRUE(decoder_files_present(LoadConfig{}, cache, model()));

    // A complete folder loads without a request.
    auto again = load_decoder_model(LoadConfig{}, cache, nullptr, Device::Cpu, model());
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(requests() - before, 1u);
}

TEST(DecoderFiles, GgufChoiceDecidesWhichWeightsMakeTheFolderComplete) {
    tw::TempDir cache;
    const ModelType qwen = ModelType::Qwen2_5_0_5B_Instruct;
    const ModelType gpt2 = ModelType::Gpt2;
    LoadConfig gguf;
    gguf.prefer_gguf = true;
    EXPECT_TRUE(decoder_prefers_gguf(gguf, qwen));
    EXPECT_FALSE(decoder_prefers_gguf(gguf, gpt2));  // no GGUF road for GPT-2
    EXPECT_FALSE(decoder_prefers_gguf(LoadConfig{}, qwen));

    const fs::path folder = qwen.cache_folder_name(cache.path());
    fs::create_directories(folder);
    tw::write_text(folder / "config.json", "{}");
    tw::write_text(folder / "tokenizer.json", "{}");
    tw::GgufWriter().write(folder / "model.gguf");
    EXPECT_TRUE(decoder_files_present(gguf, cache.path(), qwen));
    EXPECT_FALSE(decoder_files_present(LoadConfig{}, cache.path(), qwen));
    fs::remove(folder / "model.gguf");
    const std::vector<float> values(4, 1.0f);
    tw::SafetensorsWriter().add_f32("w", {2, 2}, values).write(folder / "model.safetensors");
    EXPECT_FALSE(decoder_files_present(gguf, cache.path(), qwen));
    EXPECT_TRUE(decoder_files_present(LoadConfig{}, cache.path(), qwen));
}

}  // namespace
}  // namespace vemrix
