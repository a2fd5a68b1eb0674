// Without a loadable WebGPU implementation every task object asked for the
// GPU reports the GPU unavailable (status 6), and the same builds for the
// CPU still load and answer. Its own executable: the implementation is
// loaded once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/classifier/classifier.h"
#include "api/classifier/classifier_builder.h"
#include "api/embedder/embedder_builder.h"
#include "api/reranker/reranker_builder.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;

// Points the WebGPU library path at a file that does not exist, then builds an embedder, a
// classifier and a reranker twice: once for the GPU, where each must fail, and once with no device
// named, where each must load and answer. The suite's setup runs once before its first test, so
// the variable is in place before a builder here can look for the library.
class TaskGpuUnavailableTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The final 1 overwrites a value already in the environment; with 0 a real library path
        // set outside would win and the GPU builds could succeed.
        ASSERT_EQ(setenv("VEMRIX_WEBGPU_LIB", "/nonexistent/libwebgpu_missing.so", 1), 0);
    }
};

TEST_F(TaskGpuUnavailableTest, EveryGpuRequestReportsTheGpuUnavailable) {
    EmbedderBuilder e;
    e.model_path = encoder_data_dir("minilm");
    e.device = Device::Wgpu;
    auto embedder = std::move(e).build();
    // Fatal on purpose: the next lines read error(), which has a meaning only after a failed
    // build.
    ASSERT_FALSE(embedder.ok());
    EXPECT_EQ(embedder.error().kind(), EmbedderErrorKind::GpuUnavailable);
    EXPECT_EQ(to_int(embedder.error().status_code(EmbedderCall::New)), 6);

    ClassifierBuilder c;
    c.model_path = encoder_data_dir("distilbert_classifier");
    c.device = Device::Wgpu;
    c.quiet = true;
    auto classifier = Classifier::load(std::move(c));
    ASSERT_FALSE(classifier.ok());
    EXPECT_EQ(to_int(classifier.error().status_code(ClassifierCall::New)), 6);

    RerankerBuilder r;
    r.model_path = encoder_data_dir("minilm_cross_encoder");
    r.device = Device::Wgpu;
    r.quiet = true;
    auto reranker = std::move(r).build();
    ASSERT_FALSE(reranker.ok());
    EXPECT_EQ(to_int(reranker.error().status_code(RerankerCall::New)), 6);
}

TEST_F(TaskGpuUnavailableTest, TheCpuPathIsUntouched) {
    EmbedderBuilder e;
    // The device keeps its default, which on_gpu() below shows to be the CPU.
    e.model_path = encoder_data_dir("minilm");
    auto embedder = std::move(e).build();
    ASSERT_TRUE(embedder.ok()) << embedder.error().to_string();
    EXPECT_FALSE(embedder->on_gpu());
    // Encoding a text proves more than a successful load: the vector must have one entry per
    // dimension.
    EXPECT_EQ(embedder->encode("w10 w11").value().size(), embedder->dimension());

    ClassifierBuilder c;
    c.model_path = encoder_data_dir("distilbert_classifier");
    c.quiet = true;
    auto classifier = Classifier::load(std::move(c));
    ASSERT_TRUE(classifier.ok()) << classifier.error().to_string();
    EXPECT_TRUE(classifier->classify("w10 w11").ok());

    RerankerBuilder r;
    r.model_path = encoder_data_dir("minilm_cross_encoder");
    r.quiet = true;
    auto reranker = std::move(r).build();
    ASSERT_TRUE(reranker.ok()) << reranker.error().to_string();
    EXPECT_TRUE(reranker->score("w10", "w20 w21").ok());
}

}  // namespace
}  // namespace vemrix
