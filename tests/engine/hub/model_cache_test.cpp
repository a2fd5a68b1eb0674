/*
 * Checks where a model's cache folder lies and when its contents count as a finished download. The
 * root comes from an explicit path or else the environment, a ModelType turns it into a folder
 * path, and is_downloaded then looks at the files in that folder. The completeness tests build
 * real folders in a temporary directory, damage or leave out something, and compare the verdict.
 * Nothing is downloaded: the hub address is set only to show that folder names do not depend on
 * it.
 */
#include "engine/hub/model_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/hub/hub_settings.h"
#include "engine/hub/registry.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A one-tensor safetensors shard named after its value.
testing::SafetensorsWriter cache_test_shard(float v) {
    // Six floats fill the 2 by 3 shape, 24 bytes of data. A value of 2.0f gives the tensor "w2",
    // so the shards of one checkpoint need different whole values to keep their tensor names
    // apart.
    const std::vector<float> values(6, v);
    testing::SafetensorsWriter w;
    w.add_f32("w" + std::to_string(static_cast<int>(v)), {2, 3}, values);
    return w;
}

// A small file readable as what its name says: "{}" for JSON, one tensor for
// safetensors, a letter otherwise.
void touch(const fs::path& p) {
    // Only the last suffix counts: model.safetensors.index.json is written as "{}", and
    // model.safetensors.part gets a single letter.
    if (p.extension() == ".json") {
        std::ofstream(p) << "{}";
    } else if (p.extension() == ".safetensors") {
        cache_test_shard(1.0f).write(p);
    } else {
        std::ofstream(p).put('x');
    }
}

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
    // repo_id keeps the slash that the folder name replaces with an underscore: gpt2/resolve is
    // cached in gpt2_resolve.
    EXPECT_EQ(ModelType(ModelType::Gpt2).repo_id(), "gpt2/resolve");
    EXPECT_EQ(ModelType(ModelType::MiniLML6V2).repo_id(), "sentence-transformers/all-MiniLM-L6-v2");
    // The base is global state, so it is cleared again for tests that run later in this process.
    set_hub_base_url(std::nullopt);
}

TEST(ModelCache, DefaultRootFromEnvironment) {
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", "/some/where");
        EXPECT_EQ(*default_cache_dir(), fs::path("/some/where"));
        EXPECT_EQ(*common_default_cache_dir(), fs::path("/some/where"));
        // A path given by the caller wins over the variable; without one the default applies.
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
        // The byte 0xff never occurs in UTF-8. Such a value is passed over instead of failing, and
        // with XDG_CACHE_HOME unset the root falls to .cache/vemrix under HOME.
        ScopedEnv env("VEMRIX_CACHE_DIR", "/bad\xff");
        ScopedEnv home("HOME", "/home/tester");
        ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(*default_cache_dir(), fs::path("/home/tester/.cache/vemrix"));
    }
    {
        ScopedEnv env("VEMRIX_CACHE_DIR", nullptr);
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
        // XDG_CACHE_HOME takes the place of HOME's .cache, so only vemrix is appended.
        EXPECT_EQ(*default_cache_dir(), fs::path("/xdg/vemrix"));
    }
}

// A folder needs config.json, tokenizer.json and weights in safetensors form; the false rows drop
// or replace one of the three at a time.
TEST(ModelCache, CompletenessTable) {
    struct Case {
        std::vector<const char*> files;
        bool downloaded;
    };
    const Case cases[] = {
        {{"config.json", "tokenizer.json", "model.safetensors"}, true},
        // An index that names no shard list is not a checkpoint.
        {{"config.json", "tokenizer.json", "model.safetensors.index.json"}, false},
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
    // A dangling link is not a weights file, nor is an empty file (it cannot be read).
    const fs::path folder = ModelType(ModelType::Gpt2).cache_folder_name(dir.path());
    fs::create_directories(folder);
    touch(folder / "config.json");
    touch(folder / "tokenizer.json");
    fs::create_symlink(folder / "nowhere", folder / "model.safetensors");
    EXPECT_FALSE(ModelType(ModelType::Gpt2).is_downloaded(dir.path()));
    // The link must go first: opening it for writing would follow it and create the file nowhere
    // instead.
    fs::remove(folder / "model.safetensors");
    std::ofstream(folder / "model.safetensors").close();
    EXPECT_FALSE(ModelType(ModelType::Gpt2).is_downloaded(dir.path()));
    // With a readable shard in the same place the answer turns to true, so the two refusals above
    // came from the weights alone.
    touch(folder / "model.safetensors");
    EXPECT_TRUE(ModelType(ModelType::Gpt2).is_downloaded(dir.path()));
}

// A sharded checkpoint is complete only with every shard its index names,
// each whole: a download cut off between shards is not.
TEST(ModelCache, ShardedWeightsCountWithEveryShardWhole) {
    namespace tw = ::vemrix::testing;
    const ModelType t = ModelType::Llama3_2_3B_Instruct;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool downloaded;
    };
    const Case cases[] = {
        {"every shard", [](const fs::path&) {}, true},
        {"second shard missing", [](const fs::path& f) { fs::remove(f / "b.safetensors"); }, false},
        {"second shard a dangling link",
         [](const fs::path& f) {
             fs::remove(f / "b.safetensors");
             fs::create_symlink(f / "nowhere", f / "b.safetensors");
         },
         false},
        {"second shard cut short",
         [](const fs::path& f) {
             // The shard has 24 bytes of data; four fewer leave 20, while its header still places
             // data up to 24.
             fs::resize_file(f / "b.safetensors", fs::file_size(f / "b.safetensors") - 4);
         },
         false},
        // Bytes past the data the header places are no loss.
        {"second shard longer",
         [](const fs::path& f) {
             fs::resize_file(f / "b.safetensors", fs::file_size(f / "b.safetensors") + 4);
         },
         true},
        // A file whose header cannot be read is damaged like one cut short.
        {"second shard no safetensors file",
         [](const fs::path& f) { tw::write_text(f / "b.safetensors", "junk"); }, false},
        {"config not JSON", [](const fs::path& f) { tw::write_text(f / "config.json", "{\"a\":"); },
         false},
        {"tokenizer empty", [](const fs::path& f) { tw::write_text(f / "tokenizer.json", ""); },
         false},
        {"sentence settings not JSON",
         [](const fs::path& f) { tw::write_text(f / "sentence_bert_config.json", "{"); }, false},
        {"sentence settings readable",
         [](const fs::path& f) { tw::write_text(f / "sentence_bert_config.json", "{}"); }, true},
        {"index not JSON",
         [](const fs::path& f) { tw::write_text(f / "model.safetensors.index.json", "{"); }, false},
        {"index without a weight map",
         [](const fs::path& f) {
             // This is valid JSON with the right key, but an array cannot map tensors to shards.
             tw::write_text(f / "model.safetensors.index.json", "{\"weight_map\":[]}");
         },
         false},
        {"index naming a shard outside the folder",
         [](const fs::path& f) {
             // A b.safetensors does lie in the folder, but the name points one level up and must
             // not be matched by its last part.
             tw::write_text(f / "model.safetensors.index.json",
                            "{\"weight_map\":{\"w1\":\"../b.safetensors\"}}");
         },
         false},
        {"single file beside the index wins",
         [](const fs::path& f) {
             // The index alone would now fail for want of b.safetensors; the whole
             // model.safetensors is enough by itself.
             fs::remove(f / "b.safetensors");
             cache_test_shard(3.0f).write(f / "model.safetensors");
         },
         true},
        {"single file cut short",
         [](const fs::path& f) {
             // The index and both shards are still whole here, yet a damaged single file is not
             // passed over in their favour.
             cache_test_shard(3.0f).write(f / "model.safetensors");
             fs::resize_file(f / "model.safetensors", fs::file_size(f / "model.safetensors") - 1);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = t.cache_folder_name(dir.path());
        fs::create_directories(folder);
        touch(folder / "config.json");
        touch(folder / "tokenizer.json");
        tw::write_sharded_safetensors(folder, {{"a.safetensors", cache_test_shard(1.0f)},
                                               {"b.safetensors", cache_test_shard(2.0f)}});
        // The folder is complete up to this point, so a false verdict can come only from the
        // change made here.
        c.change(folder);
        EXPECT_EQ(t.is_downloaded(dir.path()), c.downloaded);
    }
}

}  // namespace
}  // namespace vemrix
