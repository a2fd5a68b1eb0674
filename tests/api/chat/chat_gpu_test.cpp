// Chat and Generator on the GPU against the loopback hub: the device choice
// reaches the model (a GPU context per task, the GPU decoder and backend)
// and greedy replies equal those of the CPU.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/chat/chat.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/hub/hub_settings.h"
#include "support/decoder_checkpoints.h"
#include "support/http_test_server.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
namespace tw = ::vemrix::testing;

const fs::path kChatGpuRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const fs::path kChatGpuTokenizer = VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

// Reads in binary mode so that the weights arrive byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string chat_gpu_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Serves the three model files at the paths the catalogue entry names. Each path is the catalogue
// URL with the server's base URL cut off the front, which is right only while those URLs begin
// with that base.
void chat_gpu_serve(tw::HttpTestServer& server, ModelType type, const fs::path& dir) {
    const ModelInfo info = type.info();
    const std::string base = server.base_url();
    server.serve(info.config_url.substr(base.size()), chat_gpu_read(dir / "config.json"));
    server.serve(info.tokenizer_url.substr(base.size()), chat_gpu_read(dir / "tokenizer.json"));
    server.serve(info.weights_url.substr(base.size()), chat_gpu_read(dir / "model.safetensors"));
}

// Both models are written and served once for the suite, and the tests share one cache directory
// through hub_. A test therefore must not rely on the cache being empty.
class ChatGpu : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hub_ = new tw::SuiteHub("chat_gpu");
        auto qwen = tw::read_decoder_reference(kChatGpuRefDir, "qwen2");
        qwen.config["vocab_size"] = 512;
        qwen.config["max_position_embeddings"] = 1024;
        // The embedding has one row per token id, so its first dimension has to change together
        // with vocab_size in the config.
        for (auto& t : qwen.tensors)
            if (t.name == "model.embed_tokens.weight") t.shape[0] = 512;
        tw::write_decoder_safetensors_dir(hub_->files.path() / "qwen", qwen, kChatGpuTokenizer);
        chat_gpu_serve(hub_->server, ModelType::Qwen2_5_0_5B_Instruct, hub_->files.path() / "qwen");
        auto gpt2 = tw::read_decoder_reference(kChatGpuRefDir, "gpt2");
        // Room for the end-of-text id 50256, which GPT-2 puts before a prompt.
        gpt2.config["vocab_size"] = 50257;
        // Ids count from 0, so the highest id 50256 needs 50257 rows, and the token embedding must
        // match the config.
        for (auto& t : gpt2.tensors)
            if (t.name == "wte.weight") t.shape[0] = 50257;
        tw::write_decoder_safetensors_dir(hub_->files.path() / "gpt2", gpt2, kChatGpuTokenizer);
        chat_gpu_serve(hub_->server, ModelType::Gpt2, hub_->files.path() / "gpt2");
    }
    static void TearDownTestSuite() {
        delete hub_;
    }
    // With sampling off the output is repeatable, which is what allows CPU and GPU replies to be
    // compared as exact text.
    static GenerationOverrides greedy(size_t n) {
        GenerationOverrides s;
        s.max_new_tokens = n;
        s.do_sample = false;
        return s;
    }

    static inline tw::SuiteHub* hub_ = nullptr;
};

TEST_F(ChatGpu, ChatRepliesOnTheGpuEqualTheCpu) {
    VEMRIX_GPU_CONTEXT(ctx);
    (void)ctx;
    // Indexed by the numeric value of Device, so Cpu and Wgpu must be 0 and 1 in some order.
    std::string replies[2];
    for (const Device d : {Device::Cpu, Device::Wgpu}) {
        auto chat = ChatBuilder("qwen2.5-0.5b-instruct")
                        .cache_dir(hub_->cache.path())
                        .quiet(true)
                        .settings(greedy(10))
                        .device(d)
                        .build();
        ASSERT_TRUE(chat.ok()) << chat.error().to_string();
        EXPECT_EQ(chat->generator().model().device(), d);
        // The generator holds a context exactly when the device is the GPU; on the CPU it must be
        // null.
        EXPECT_EQ(chat->generator().context() != nullptr, d == Device::Wgpu);
        auto r = chat->send("Once upon a time");
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        replies[static_cast<int>(d)] = *r;
    }
    // Two empty replies would also be equal, so the comparison below means something only once
    // this holds.
    EXPECT_FALSE(replies[0].empty());
    EXPECT_EQ(replies[1], replies[0]);
}

// A context handed to the generator is the one its model runs on; the raw
// generation equals the CPU's.
TEST_F(ChatGpu, GeneratorOnAGivenContextEqualsTheCpu) {
    VEMRIX_GPU_CONTEXT(ctx);
    const std::string key = "qwen2.5-0.5b-instruct";
    // Names neither a device nor a context, so the builder's default provides the reference text.
    auto cpu =
        GeneratorBuilder(key).cache_dir(hub_->cache.path()).quiet(true).settings(greedy(8)).build();
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    // Only the context is given, with no call to device: the context alone has to put the model on
    // the GPU.
    auto gpu = GeneratorBuilder(key)
                   .cache_dir(hub_->cache.path())
                   .quiet(true)
                   .settings(greedy(8))
                   .context(ctx)
                   .build();
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    EXPECT_EQ(gpu->context(), ctx);
    // The model must report the same context as the generator, not one created beside it.
    EXPECT_EQ(gpu->model().context(), ctx);
    auto a = cpu->generate("Once upon a time", {});
    auto b = gpu->generate("Once upon a time", {});
    ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error().to_string());
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*b, *a);
}

// GPT-2 (the Legacy loop) is built for the GPU from the catalogue too.
TEST_F(ChatGpu, Gpt2GeneratorRunsOnTheGpu) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto gpu = GeneratorBuilder("gpt2")
                   .cache_dir(hub_->cache.path())
                   .quiet(true)
                   .settings(greedy(4))
                   .device(Device::Wgpu)
                   .build();
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    EXPECT_EQ(gpu->model().device(), Device::Wgpu);
    EXPECT_NE(gpu->context(), ctx);  // a context of its own
    // Only success is checked here; the text is not compared with a CPU run.
    auto r = gpu->generate("Once upon a time", {});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace vemrix
