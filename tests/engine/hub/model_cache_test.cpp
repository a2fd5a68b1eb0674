#include "engine/hub/model_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/hub/hub_settings.h"
#include "engine/hub/registry.h"
#include "support/http_test_server.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p).put('x'); }

TEST(ModelCache, FolderNamesTable) {
    const std::pair<ModelType::Value, const char*> cases[] = {
        {ModelType::MiniLML6V2, "sentence-transformers_all-MiniLM-L6-v2"},
        {ModelType::Gpt2, "gpt2_resolve"},
        {ModelType::DistilGpt2, "distilgpt2_resolve"},
        {ModelType::DistilBertBaseCased, "distilbert-base-cased-distilled-squad_resolve"},
        {ModelType::Qwen2_5_0_5B_Instruct, "Qwen_Qwen2.5-0.5B-Instruct"},
    };
    for (auto [t, folder] : cases) {
        EXPECT_EQ(ModelType(t).cache_folder_name("/root"), fs::path("/root") / folder);
    }
    // The folder does not move when the hub base does.
    set_hub_base_url("http://127.0.0.1:1");
    EXPECT_EQ(ModelType(ModelType::Gpt2).repo_id(), "gpt2/resolve");
    EXPECT_EQ(ModelType(ModelType::MiniLML6V2).repo_id(), "sentence-transformers/all-MiniLM-L6-v2");
    set_hub_base_url(std::nullopt);
}

TEST(ModelCache, DefaultRootFromEnvironment) {
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", "/some/where");
        EXPECT_EQ(*default_cache_dir(), fs::path("/some/where"));
        EXPECT_EQ(*common_default_cache_dir(), fs::path("/some/where"));
        EXPECT_EQ(*cache_dir_or_default(fs::path("/mine")), fs::path("/mine"));
        EXPECT_EQ(*cache_dir_or_default(std::nullopt), fs::path("/some/where"));
    }
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", "");
        EXPECT_EQ(*default_cache_dir(), fs::path(""));
        EXPECT_EQ(ModelType(ModelType::Gpt2).cache_folder_name(*default_cache_dir()),
                  fs::path("gpt2_resolve"));
    }
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", "/bad\xff");
        ScopedEnv home("HOME", "/home/tester");
        ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(*default_cache_dir(), fs::path("/home/tester/.cache/vemrix"));
    }
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", nullptr);
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
        EXPECT_EQ(*default_cache_dir(), fs::path("/xdg/vemrix"));
    }
}

TEST(ModelCache, CompletenessTable) {
    struct Case {
        std::vector<const char*> files;
        bool downloaded;
    };
    const Case cases[] = {
        {{"config.json", "tokenizer.json", "model.safetensors"}, true},
        {{"config.json", "tokenizer.json", "model.safetensors.index.json"}, true},
        {{"config.json", "tokenizer.json", "model.gguf"}, false},
        {{"tokenizer.json", "model.safetensors"}, false},
        {{"config.json", "model.safetensors"}, false},
        {{"config.json", "tokenizer.json", "model.safetensors.part"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const ModelType t = ModelType::Gpt2;
        const fs::path folder = t.cache_folder_name(dir.path());
        fs::create_directories(folder);
        for (const char* f : c.files) touch(folder / f);
        EXPECT_EQ(t.is_downloaded(dir.path()), c.downloaded);
    }
    TempDir dir;
    EXPECT_FALSE(ModelType(ModelType::Gpt2).is_downloaded(fs::path(dir.path()) / "missing"));
    // An empty weights file counts as present; a dangling link does not.
    const fs::path folder = ModelType(ModelType::Gpt2).cache_folder_name(dir.path());
    fs::create_directories(folder);
    touch(folder / "config.json");
    touch(folder / "tokenizer.json");
    fs::create_symlink(folder / "nowhere", folder / "model.safetensors");
    EXPECT_FALSE(ModelType(ModelType::Gpt2).is_downloaded(dir.path()));
    fs::remove(folder / "model.safetensors");
    std::ofstream(folder / "model.safetensors").close();
    EXPECT_TRUE(ModelType(ModelType::Gpt2).is_downloaded(dir.path()));
}

}  // namespace
}  // namespace vemrix
