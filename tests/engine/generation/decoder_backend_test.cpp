/*
 * Tests the layer that sends prefill and decode calls to the CPU or GPU, and the generator built
 * on it. A scripted model and a GPU double record what reaches them, so the tests can prove that a
 * refused call stopped early and not merely that it failed. A caller makes a token input, prefills
 * a cache with the prompt, then sets one id at a time and decodes it. The generator tests cover
 * prompt encoding, errors reported directly or through the stream, and ownership of the model.
 */
#include "engine/generation/decoder_backend.h"

#include <gtest/gtest.h>

#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/decoder_generator.h"
#include "engine/generation/scripted_decoder_model.h"

namespace vemrix {
namespace {

using scripted_model::ScriptedModel;

// A GPU backend double: records what reaches it.
class BackendTestGpuDouble final : public GpuDecoderBackend {
  public:
    // Mutable because the overridden methods are const. Each of them raises it, so an unchanged
    // count shows that none was reached.
    mutable int calls = 0;
    Result<std::unique_ptr<GpuTokenInput>> new_token_input() const override {
        ++calls;
        // The tensor stays empty because the tests look only at the type of the input.
        return std::make_unique<GpuTokenInput>(GpuTensor{});
    }
    Status set_token(GpuTokenInput&, uint32_t) const override {
        ++calls;
        return ok_status();
    }
    Result<std::vector<float>> prefill(const DecoderLanguageModel&, const Array<uint32_t>&,
                                       KVCache&) const override {
        ++calls;
        return std::vector<float>(3, 0.0f);
    }
    Result<std::vector<float>> decode_one(const GpuTokenInput&, const DecoderLanguageModel&,
                                          KVCache&) const override {
        ++calls;
        return std::vector<float>(3, 0.0f);
    }
};

// Only the capacity matters to these tests, so the other sizes are kept at 1.
std::unique_ptr<KVCache> backend_test_cache(size_t capacity) {
    return CpuKVCache::new_boxed(1, 1, capacity, 1);
}

TEST(DecoderBackend, TokenInputsHoldTheLastIdAndBelongToTheirDevice) {
    const AnyDecoderBackend cpu;
    EXPECT_FALSE(cpu.is_gpu());
    EXPECT_EQ(cpu.name(), "CPU");
    auto input = cpu.new_token_input().value();
    // A raw view for looking inside. The input keeps ownership, so the pointer is valid only as
    // long as it lives.
    auto* array = dynamic_cast<CpuTokenInput*>(input.get());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->ids.shape(), (Shape{1, 1}));
    EXPECT_EQ(array->ids(0, 0), 0u);
    ASSERT_TRUE(cpu.set_token(*input, 17).ok());
    ASSERT_TRUE(cpu.set_token(*input, 42).ok());
    // The second id replaced the first, so the input holds one token and not a history.
    EXPECT_EQ(array->ids(0, 0), 42u);

    auto gpu_double = std::make_shared<BackendTestGpuDouble>();
    const AnyDecoderBackend gpu(gpu_double);
    EXPECT_EQ(gpu.name(), "GPU");
    auto gpu_input = gpu.new_token_input().value();
    ASSERT_NE(dynamic_cast<GpuTokenInput*>(gpu_input.get()), nullptr);

    // Each device refuses the other's input before any model or cache work.
    ScriptedModel model;
    auto cache = backend_test_cache(8);
    // Creating the GPU input has already raised the count, so the comparison needs this snapshot
    // and not zero.
    const int before = gpu_double->calls;
    auto e1 = cpu.set_token(*gpu_input, 1);
    auto e2 = cpu.decode_one(model, *gpu_input, 1, *cache);
    auto e3 = gpu.set_token(*input, 1);
    auto e4 = gpu.decode_one(model, *input, 1, *cache);
    // All four calls must have failed before their errors are read.
    ASSERT_FALSE(e1.ok() || e2.ok() || e3.ok() || e4.ok());
    EXPECT_EQ(e1.error().to_string(), kCpuTokenInputWrongType);
    EXPECT_EQ(e2.error().to_string(), kCpuTokenInputWrongType);
    EXPECT_EQ(e3.error().to_string(), kGpuTokenInputWrongType);
    EXPECT_EQ(e4.error().to_string(), kGpuTokenInputWrongType);
    EXPECT_EQ(gpu_double->calls, before);
    // No forward ran and the cache is still empty, so the type of the input was checked before any
    // work began.
    EXPECT_EQ(model.forwards.load(), 0u);
    EXPECT_EQ(cache->seq_length(), 0u);
    EXPECT_EQ(array->ids(0, 0), 42u);
}

TEST(DecoderBackend, CpuPrefillAndDecodeInBothLoopModes) {
    for (const GenerationLoop loop : {GenerationLoop::Pipelined, GenerationLoop::Legacy}) {
        SCOPED_TRACE(std::string(to_string(loop)));
        ScriptedModel model;
        model.loop = loop;
        // The entry at a position is the id that wins there: the prompt of four ends at position 3
        // and yields 77, and the next token at position 4 yields 88.
        model.script = {0, 0, 0, 77, 88};
        auto cache = backend_test_cache(6);
        const AnyDecoderBackend cpu;
        const auto prompt = Array<uint32_t>::from_vector({1, 4}, {5, 6, 7, 8});
        auto logits = cpu.prefill(model, prompt, *cache).value();
        ASSERT_EQ(logits.size(), scripted_model::kVocab);
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(),
                  77);  // position 3
        EXPECT_EQ(cache->seq_length(), 4u);

        auto input = cpu.new_token_input().value();
        ASSERT_TRUE(cpu.set_token(*input, 77).ok());
        // The 5 counts the four prompt tokens plus the one being decoded, which matches the mask
        // of length 5 checked below.
        logits = cpu.decode_one(model, *input, 5, *cache).value();
        ASSERT_EQ(logits.size(), scripted_model::kVocab);
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(),
                  88);  // position 4
        EXPECT_EQ(cache->seq_length(), 5u);
        // The recorded calls and violations are read under the model's own mutex.
        std::lock_guard lock(model.mu);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(model.violations.empty()) << model.violations.front();
        ASSERT_EQ(model.calls.size(), 2u);
        // The legacy loop passes a single row over the four prompt tokens, the pipelined loop a
        // square mask with a row for each position. Decoding passes one row in both modes.
        EXPECT_EQ(model.calls[0].mask_shape,
                  (loop == GenerationLoop::Legacy ? std::vector<size_t>{1, 4}
                                                  : std::vector<size_t>{4, 4}));
        EXPECT_EQ(model.calls[1].mask_shape, (std::vector<size_t>{1, 5}));
    }
}

TEST(DecoderBackend, CpuRefusalsLeaveTheCacheUntouched) {
    ScriptedModel model;
    auto cache = backend_test_cache(4);
    const AnyDecoderBackend cpu;
    auto empty = cpu.prefill(model, Array<uint32_t>::zeros({1, 0}), *cache);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(), "Cannot prefill with empty prompt");
    model.cpu = false;
    auto no_ops = cpu.prefill(model, Array<uint32_t>::zeros({1, 2}), *cache);
    ASSERT_FALSE(no_ops.ok());
    EXPECT_EQ(no_ops.error().to_string(), "Model does not support CPU execution");
    // Creating the input succeeds although the model has no CPU support, since no model is
    // involved yet.
    auto input = cpu.new_token_input().value();
    auto no_ops_decode = cpu.decode_one(model, *input, 1, *cache);
    ASSERT_FALSE(no_ops_decode.ok());
    EXPECT_EQ(no_ops_decode.error().to_string(), "Model does not support CPU execution");
    EXPECT_EQ(cache->seq_length(), 0u);
    // A prompt longer than the cache: the model's own overflow error.
    model.cpu = true;
    // Five tokens against a capacity of four. Only part of the message is matched because the
    // model words it.
    auto overflow = cpu.prefill(model, Array<uint32_t>::zeros({1, 5}), *cache);
    ASSERT_FALSE(overflow.ok());
    EXPECT_NE(overflow.error().to_string().find("cache overflow"), std::string::npos);
}

TEST(DecoderGenerator, PromptEncodingAndTheBosRule) {
    // The test keeps its own handle so that it can change the model after the generator has been
    // created.
    auto model = std::make_shared<ScriptedModel>();
    auto gen = DecoderGenerator::create(model).value();
    EXPECT_FALSE(gen.backend().is_gpu());
    GenerationConfig with_bos;
    with_bos.add_bos = true;
    GenerationConfig without_bos;
    EXPECT_EQ(gen.encode_prompt("Once upon a time", without_bos).value(),
              (std::vector<uint32_t>{403, 407, 261, 378}));
    EXPECT_EQ(gen.encode_prompt("Once upon a time", with_bos).value(),
              (std::vector<uint32_t>{1, 403, 407, 261, 378}));
    // With nothing to encode, the BOS id alone makes up the prompt.
    EXPECT_EQ(gen.encode_prompt("", with_bos).value(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(gen.encode_prompt("", without_bos).value().empty());
    // A prompt whose text already starts with the BOS token keeps one BOS.
    const auto ids = gen.encode_prompt("<s>Once", with_bos).value();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 1u);
    // The text itself encodes to the BOS id here, so adding another would give two.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1u), 1);
    // The generator shares this model, so the change takes effect at once: without a BOS id,
    // add_bos has nothing to add.
    model->bos = std::nullopt;
    EXPECT_TRUE(gen.encode_prompt("", with_bos).value().empty());

    // A prompt that cannot be encoded starts nothing.
    auto bad = gen.generate_stream("\xff", without_bos);
    ASSERT_FALSE(bad.ok());
    // The byte 0xff cannot occur in valid UTF-8. Comparing rfind from position 0 with 0 tests that
    // the message starts with this prefix.
    EXPECT_EQ(bad.error().to_string().rfind("tokenization failed: ", 0), 0u) << bad.error().to_string();
    EXPECT_EQ(model->forwards.load(), 0u);
    // A generation still running with the model would hold a further reference.
    EXPECT_EQ(model.use_count(), 2);  // the test's handle and the generator's

    // An empty prompt reaches the loop, which refuses it as the only item.
    auto rx = gen.generate_stream("", without_bos).value();
    // The call itself succeeded, so this failure arrives as a stream item. Callers have to check
    // both places.
    auto item = rx.recv();
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->ok());
    EXPECT_EQ(item->error().to_string(), "cannot generate from empty prompt");
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(DecoderGenerator, GpuModelWithoutContextFailsAtConstruction) {
    auto model = std::make_shared<ScriptedModel>();
    model->dev = Device::Wgpu;
    // Watches the model without owning it. The move below hands over the only strong reference, so
    // expiry shows that the failed create released it.
    std::weak_ptr<ScriptedModel> watch = model;
    auto gen = DecoderGenerator::create(std::move(model));
    ASSERT_FALSE(gen.ok());
    EXPECT_EQ(gen.error().to_string(), "gpu model requires WgpuContext");
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vemrix
