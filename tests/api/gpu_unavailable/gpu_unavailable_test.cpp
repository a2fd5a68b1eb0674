// Without a loadable WebGPU implementation every GPU request of the text
// tasks reports the GPU unavailable, and the same tasks on the CPU work.
// Its own executable: the implementation is looked up once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/chat/chat.h"
#include "engine/hub/hub_settings.h"
#include "support/decoder_checkpoints.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
namespace tw = ::vemrix::testing;

// Reads in binary mode so that the served bytes equal those on disk; a file that cannot be opened
// gives an empty string.
std::string no_gpu_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TextTasksWithoutGpu, GpuRequestsReportTheGpuUnavailable) {
    // Has to come before the first GPU request, since a lookup that had already happened would not
    // be repeated for the new path.
    ASSERT_EQ(setenv("VEMRIX_WEBGPU_LIB", "/nonexistent/libwebgpu_missing.so", 1), 0);
    set_download_retry_unit(std::chrono::milliseconds(1));
    tw::HttpTestServer server;
    // Set before the model's URLs are read: the serve calls cut base.size() characters off the
    // front of each URL to get its path, which works only if the URLs begin with this server's
    // address.
    set_hub_base_url(server.base_url());
    tw::ScratchDir files("no_gpu_files"), cache("no_gpu_cache");
    auto gpt2 = tw::read_decoder_reference(VEMRIX_TEST_DATA_DIR "/decoders", "gpt2");
    // Room for the end-of-text id 50256, which GPT-2 puts before a prompt.
    gpt2.config["vocab_size"] = 50257;
    // The first dimension of the token embedding follows vocab_size, so config and weights still
    // describe the same table.
    for (auto& t : gpt2.tensors)
        if (t.name == "wte.weight") t.shape[0] = 50257;
    tw::write_decoder_safetensors_dir(files.path(), gpt2,
                                      VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json");
    const ModelInfo info = ModelType(ModelType::Gpt2).info();
    const std::string base = server.base_url();
    server.serve(info.config_url.substr(base.size()), no_gpu_read(files.path() / "config.json"));
    server.serve(info.tokenizer_url.substr(base.size()),
                 no_gpu_read(files.path() / "tokenizer.json"));
    server.serve(info.weights_url.substr(base.size()),
                 no_gpu_read(files.path() / "model.safetensors"));

    // The model files are already being served at this point, and the error kind below tells a
    // missing GPU apart from a failed download.
    auto gen =
        GeneratorBuilder("gpt2").cache_dir(cache.path()).quiet(true).device(Device::Wgpu).build();
    ASSERT_FALSE(gen.ok());
    EXPECT_EQ(gen.error().kind(), GeneratorErrorKind::GpuUnavailable);
    auto chat =
        ChatBuilder("gpt2").cache_dir(cache.path()).quiet(true).device(Device::Wgpu).build();
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error().kind(), ChatErrorKind::GpuUnavailable);

    // Four tokens without sampling keep the CPU run short and repeatable.
    GenerationOverrides s;
    s.max_new_tokens = 4;
    s.do_sample = false;
    // No device is named here; the null context checked below shows that the build did not take up
    // a GPU.
    auto cpu = GeneratorBuilder("gpt2").cache_dir(cache.path()).quiet(true).settings(s).build();
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    EXPECT_EQ(cpu->context(), nullptr);
    auto text = cpu->generate("Once upon a time", {});
    EXPECT_TRUE(text.ok()) << text.error().to_string();
    // The hub address and the retry unit are set through free functions and not on a builder, so
    // they are put back once the test is done with them.
    set_hub_base_url(std::nullopt);
    set_download_retry_unit(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vemrix
