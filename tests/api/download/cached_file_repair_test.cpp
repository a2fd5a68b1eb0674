// A model file in the cache that can no longer be read counts as missing:
// the next build of any encoder task fetches that file alone and loads; under
// the Never policy the build fetches nothing and fails naming the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/classifier/classifier.h"
#include "api/classifier/classifier_builder.h"
#include "api/embedder/embedder_builder.h"
#include "api/reranker/reranker_builder.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// One build's outcome: none on success, else whether it is the task's load
// failure, and the error's text.
struct RepairBuild {
    // On success the other two members keep their defaults, so load_failed is true only for an
    // error of that kind.
    bool ok = false;
    bool load_failed = false;
    std::string text;
};

// Works for the error type of any task that has a nested Kind with LoadFailed, plus kind() and
// to_string(). This lets one test body judge three unrelated error types.
template <typename T, typename E>
RepairBuild repair_outcome(const Result<T, E>& r) {
    RepairBuild out;
    out.ok = r.ok();
    if (!r.ok()) {
        out.load_failed = r.error().kind() == E::Kind::LoadFailed;
        out.text = r.error().to_string();
    }
    return out;
}

// A quiet build of `key` from `cache` under `policy`, run by `run`.
template <typename Builder, typename Run>
RepairBuild repair_build(const char* key, const fs::path& cache, DownloadPolicy policy, Run run) {
    // A fresh builder is made for each build and moved into run, because building consumes it.
    Builder b(key);
    b.cache_dir = cache;
    b.quiet = true;
    b.download_policy = policy;
    return repair_outcome(run(std::move(b)));
}

// The std::function hides the builder type, so the embedder, reranker and classifier share one
// table and one loop.
struct RepairTask {
    const char* key;
    ModelType type;
    const char* data;
    std::function<RepairBuild(const fs::path& cache, DownloadPolicy)> build;
};

TEST(CachedFileRepair, EveryEncoderTaskFetchesWhatItCannotReadAgain) {
    testing::TinyHub hub;
    // Serves the two builders that have build(); the classifier is made through Classifier::load
    // and brings its own callable.
    const auto built = [](auto&& b) { return std::move(b).build(); };
    const RepairTask tasks[] = {
        {"minilm-l6-v2", ModelType::MiniLML6V2, "minilm",
         [&](const fs::path& cache, DownloadPolicy policy) {
             return repair_build<EmbedderBuilder>("minilm-l6-v2", cache, policy, built);
         }},
        {"minilm-l6-v2-cross-encoder", ModelType::MiniLML6V2CrossEncoder, "minilm_cross_encoder",
         [&](const fs::path& cache, DownloadPolicy policy) {
             return repair_build<RerankerBuilder>("minilm-l6-v2-cross-encoder", cache, policy,
                                                  built);
         }},
        {"distilbert-sentiment", ModelType::DistilBertSST2, "distilbert_classifier",
         [](const fs::path& cache, DownloadPolicy policy) {
             return repair_build<ClassifierBuilder>(
                 "distilbert-sentiment", cache, policy,
                 [](ClassifierBuilder b) { return Classifier::load(std::move(b)); });
         }},
    };
    struct Damage {
        const char* file;
        std::uintmax_t keep;  // bytes left; UINTMAX_MAX: all but the last 5
    };
    // A safetensors file starts with an eight-byte header length followed by a JSON header. The
    // cuts leave nothing, half of the length, the length without its header, a longer piece, and a
    // file that lacks only its last five bytes. The last case shows that a readable start is not
    // enough.
    const Damage damages[] = {
        {"config.json", 21},
        {"tokenizer.json", 0},
        {"model.safetensors", 0},
        {"model.safetensors", 4},
        {"model.safetensors", 8},
        {"model.safetensors", 1000},
        {"model.safetensors", UINTMAX_MAX},
    };
    for (const RepairTask& task : tasks) {
        testing::serve_model_dir(hub.server(), task.type, testing::encoder_data_dir(task.data),
                                 true);
        // Each task gets its own cache below the hub's root, so one task's files cannot satisfy
        // another's build.
        const fs::path cache = fs::path(hub.cache_root()) / task.data;
        const fs::path folder = task.type.cache_folder_name(cache);
        // This first build fills the cache with intact files. The damage below needs them, so a
        // failure here ends the test.
        ASSERT_TRUE(task.build(cache, DownloadPolicy::IfMissing).ok) << task.key;
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(task.key) + ": " + d.file + " cut to " +
                         std::to_string(d.keep));
            const fs::path p = folder / d.file;
            // The intact bytes are kept before the cut, to work out the short size and to compare
            // with the repaired file.
            const std::vector<uint8_t> whole = testing::read_file(p);
            fs::resize_file(p, d.keep == UINTMAX_MAX ? whole.size() - 5 : d.keep);

            // Never must leave this count unchanged, so the same number still serves as the
            // baseline for the repair that follows.
            size_t before = hub.server().requests().size();
            const RepairBuild never = task.build(cache, DownloadPolicy::Never);
            EXPECT_FALSE(never.ok);
            EXPECT_TRUE(never.load_failed) << never.text;
            // The full path has to appear in the text, so the user can tell which cached file is
            // damaged.
            EXPECT_NE(never.text.find(p.string()), std::string::npos) << never.text;
            EXPECT_EQ(hub.server().requests().size(), before);

            const RepairBuild repaired = task.build(cache, DownloadPolicy::IfMissing);
            EXPECT_TRUE(repaired.ok) << repaired.text;
            const auto requests = hub.server().requests();
            // One request more means that the damaged file alone was fetched and the intact ones
            // were reused.
            ASSERT_EQ(requests.size(), before + 1);
            // Takes what follows the last slash, so a path ending in "/main/config.json" yields
            // "config.json".
            EXPECT_EQ(requests.back().path.substr(requests.back().path.rfind('/') + 1), d.file);
            // Equal bytes prove the repair and also restore the starting state: the next damage
            // cuts this same file or another in the same folder.
            EXPECT_EQ(testing::read_file(p), whole);
        }
    }
}

}  // namespace
}  // namespace vemrix
