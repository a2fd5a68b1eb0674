/*
 * Builds decoder pipelines from small weight files and checks which parts they end up with and
 * which execution plans they accept. Fake decoders stand in for the real ones, since the builder
 * and validate() only need to know whether a decoder is present. The configuration supplies tensor
 * names, and equal names for embedding and head make the head tied. Most tests share one weights
 * file, opened once for the whole suite, while the quantized case writes its own GGUF.
 */
#include "models/pipeline/decoder/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// The configuration, the fake decoders and the tensors written to the file all use these sizes, so
// they have to change together. The hidden size also has to stay 2 heads * 16 = 32.
constexpr size_t kBuilderVocab = 16, kBuilderHidden = 32;

// A configuration with fixed metadata and layout names.
class BuilderTestConfig final : public ModelConfig {
  public:
    // Passing the same name twice describes a tied head. Passing false for decoder leaves the
    // layout without its decoder part, which the builder must refuse.
    BuilderTestConfig(std::string embed, std::string head, bool decoder)
        : embed_(std::move(embed)), head_(std::move(head)), decoder_(decoder) {}
    ModelMetadata metadata() const override {
        ModelMetadata m;
        m.hidden_size = kBuilderHidden;
        m.num_layers = 1;
        m.num_attention_heads = 2;
        m.num_kv_heads = 2;
        m.head_dim = 16;
        m.vocab_size = kBuilderVocab;
        m.max_position_embeddings = 32;
        return m;
    }
    ModelLayout layout() const override {
        ModelLayout l;
        l.token_embedding = embed_;
        l.lm_head = head_;
        // A default layout is enough, because the tests hand over finished decoders and the
        // weights file holds no layer tensors.
        if (decoder_) l.decoder = DecoderLayout{};
        return l;
    }
    std::string_view model_type() const override { return "builder_test"; }

  private:
    std::string embed_, head_;
    bool decoder_;
};

// Returns the hidden states unchanged and reports sizes that agree with BuilderTestConfig.
class BuilderTestCpuDecoder final : public CpuDecoder {
  public:
    Result<ArrayF32> forward_layers(const ArrayF32& h, const ArrayF32&, size_t, KVCache*, size_t,
                                    size_t) const override {
        return h.to_owned();
    }
    ArrayF32 final_norm(const ArrayF32& h) const override { return h.to_owned(); }
    size_t num_layers() const override { return 1; }
    size_t hidden_size() const override { return kBuilderHidden; }
    size_t num_heads() const override { return 2; }
    size_t num_kv_heads() const override { return 2; }
    size_t head_dim() const override { return 16; }
};

// Only the presence of this object matters. Its compute methods return an error, so a test that
// ran it by accident would fail visibly instead of using made-up tensors.
class BuilderTestGpuDecoder final : public GpuDecoder {
  public:
    Result<GpuTensor> embed(wgpu::CommandEncoder, GpuTensorPool&, const DecoderInput&,
                            size_t) const override {
        return Error("unused");
    }
    Result<GpuTensor> forward_layers(wgpu::CommandEncoder, GpuTensorPool&, const GpuTensor&,
                                     const GpuTensor&, size_t, GpuKVCache*, size_t,
                                     size_t) const override {
        return Error("unused");
    }
    size_t num_layers() const override { return 1; }
    size_t hidden_size() const override { return kBuilderHidden; }
    Result<GpuTensor> final_norm(wgpu::CommandEncoder, GpuTensorPool&,
                                 const GpuTensor&) const override {
        return Error("unused");
    }
    Result<GpuTensor> forward(wgpu::CommandEncoder, GpuTensorPool&, const DecoderInput&,
                              const GpuTensor&, size_t, GpuKVCache*) const override {
        return Error("unused");
    }
};

// Holds one scratch directory and one open ModelWeights for the suite. The tests only read them,
// so their order does not matter.
class DecoderBuilderFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("decoder_builder");
        tw::SafetensorsWriter st;
        // The two matrices use different seeds, so embedding and head differ in content as well as
        // in name.
        st.add_f32("embed.weight", {kBuilderVocab, kBuilderHidden},
                   tw::random_floats(kBuilderVocab * kBuilderHidden, 1))
            .add_f32("head.weight", {kBuilderVocab, kBuilderHidden},
                     tw::random_floats(kBuilderVocab * kBuilderHidden, 2));
        st.write(dir_->path() / "model.safetensors");
        // Opening has to wait until the file is written. value() is used because no test can run
        // without the weights.
        weights_ = new ModelWeights(ModelWeights::open(dir_->path()).value());
    }
    static void TearDownTestSuite() {
        // This reverses the order of creation: the weights were opened from a file inside the
        // directory.
        delete weights_;
        delete dir_;
    }
    // Builds a pipeline with a null GPU context in every case. The defaults give a CPU decoder
    // only, and the flags let a test leave out either decoder.
    static Result<DecoderPipeline> build(const std::string& embed, const std::string& head,
                                         std::optional<LoadConfig> load = std::nullopt,
                                         bool cpu = true, bool gpu = false) {
        auto config = std::make_shared<const BuilderTestConfig>(embed, head, true);
        return build_decoder_pipeline(
            DecoderPipelineBuilder(*weights_, config, load)
                .with_decoders(cpu ? std::make_unique<BuilderTestCpuDecoder>() : nullptr,
                               gpu ? std::make_unique<BuilderTestGpuDecoder>() : nullptr)
                .with_context(nullptr));
    }
    static inline tw::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* weights_ = nullptr;
};

TEST_F(DecoderBuilderFiles, CpuPipelineUntiedAndTied) {
    auto untied = build("embed.weight", "head.weight");
    ASSERT_TRUE(untied.ok()) << untied.error().to_string();
    // Without a LoadConfig the pipeline gets the default plan, which runs the decoder on the CPU,
    // as the GPU-only case in PlanChecks confirms.
    EXPECT_EQ(untied->plan, ExecutionPlan{});
    EXPECT_TRUE(untied->embeddings.has_cpu());
    ASSERT_TRUE(untied->lm_head.cpu_weights.has_value());
    EXPECT_FALSE(untied->lm_head.gpu_weights.has_value());
    EXPECT_EQ(untied->vocab_size, kBuilderVocab);
    EXPECT_EQ(untied->hidden_size, kBuilderHidden);
    const auto& table =
        std::get<EmbeddingTable::F32>(untied->embeddings.cpu()->word_embeddings().storage());
    // Comparing pointers shows whether storage is shared. Comparing values could not tell a shared
    // table from a copy.
    EXPECT_NE(untied->lm_head.cpu_weights->weights.f32()->get(), table.get());

    // Tied: the head is the table itself; with a Q8_0 head type, a Q8_0 copy.
    auto tied = build("embed.weight", "embed.weight");
    ASSERT_TRUE(tied.ok());
    const auto& tied_table =
        std::get<EmbeddingTable::F32>(tied->embeddings.cpu()->word_embeddings().storage());
    // The same pointer means that the 16 * 32 floats, 2048 bytes, are held once for both uses.
    EXPECT_EQ(tied->lm_head.cpu_weights->weights.f32()->get(), tied_table.get());
    LoadConfig q8;
    q8.lm_head_dtype = DType::Q8_0;
    auto quant = build("embed.weight", "embed.weight", q8);
    ASSERT_TRUE(quant.ok()) << quant.error().to_string();
    EXPECT_EQ(quant->lm_head.cpu_weights->kind(), LinearWeights::Kind::Q8_0);
    // A name one character longer is another tensor: not tied.
    ModelLayout l;
    l.token_embedding = "embed.weight";
    l.lm_head = "embed.weight2";
    EXPECT_FALSE(lm_head_is_tied(l));
    l.lm_head = "embed.weight";
    EXPECT_TRUE(lm_head_is_tied(l));
}

TEST_F(DecoderBuilderFiles, PlanChecks) {
    // Supplying only a GPU decoder does not move the default plan to the GPU, so the build stops
    // at the absent CPU decoder.
    auto gpu_only = build("embed.weight", "head.weight", std::nullopt, false, true);
    ASSERT_FALSE(gpu_only.ok());
    EXPECT_EQ(gpu_only.error().to_string(), "Plan requires CPU decoder but not loaded");
    // No decoders are supplied here either, yet the layout error is the one reported, so that
    // check comes before the plan is looked at.
    auto no_layout = build_decoder_pipeline(DecoderPipelineBuilder(
        *weights_,
        std::make_shared<const BuilderTestConfig>("embed.weight", "head.weight", false)));
    ASSERT_FALSE(no_layout.ok());
    EXPECT_EQ(no_layout.error().to_string(), "Pipeline requires a DecoderLayout in ModelLayout");
    // A second with_decoders replaces the first.
    auto replaced = build_decoder_pipeline(
        DecoderPipelineBuilder(*weights_, std::make_shared<const BuilderTestConfig>(
                                              "embed.weight", "head.weight", true))
            .with_decoders(nullptr, std::make_unique<BuilderTestGpuDecoder>())
            .with_decoders(std::make_unique<BuilderTestCpuDecoder>(), nullptr));
    ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
    EXPECT_EQ(replaced->gpu_decoder, nullptr);

    // Checks 1 to 3 pass, then the missing context decides.
    auto p = build("embed.weight", "head.weight");
    ASSERT_TRUE(p.ok());
    // The decoder is put straight into the finished pipeline, so validate() can be tried with
    // several plans without building again.
    p->gpu_decoder = std::make_unique<BuilderTestGpuDecoder>();
    // The fields are embeddings, decoder layers and head, in that order, as the messages for the
    // three plans show.
    const ExecutionPlan mixed{Device::Cpu, Device::Wgpu, Device::Cpu};
    auto v = p->validate(mixed);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(), "Plan requires GPU but no WgpuContext available");
    // The context is absent for this plan too, but the head is named in the error, so parts are
    // checked before the context. A caller learns which part is not loaded first.
    const ExecutionPlan gpu_head{Device::Cpu, Device::Cpu, Device::Wgpu};
    EXPECT_EQ(p->validate(gpu_head).error().to_string(),
              "Plan requires GPU LM head but not loaded");
    const ExecutionPlan gpu_emb{Device::Wgpu, Device::Cpu, Device::Cpu};
    EXPECT_EQ(p->validate(gpu_emb).error().to_string(),
              "Plan requires GPU embeddings but not loaded");
}

// A tied tensor stored block-quantized is loaded by name and stays quantized.
TEST(DecoderBuilderGguf, TiedQuantizedHeadKeepsItsBlocks) {
    tw::ScratchDir dir("decoder_builder_q4");
    tw::GgufWriter g;
    // Q4_K packs 256 values into one block, so a row of 256 columns is the shortest that fits. The
    // matrix is 4 rows of one block each.
    g.add_q4_k("token_embd.weight", 4, 256, tw::random_floats(4 * 256, 3));
    g.write(dir.path() / "m.gguf");
    const ModelWeights w = ModelWeights::open(dir.path() / "m.gguf").value();
    // The shared test configuration has a hidden size of 32, which cannot describe this 256-column
    // tensor.
    class Q4Config final : public ModelConfig {
      public:
        ModelMetadata metadata() const override {
            ModelMetadata m;
            m.hidden_size = 256;
            m.vocab_size = 4;
            m.num_attention_heads = 1;
            m.num_kv_heads = 1;
            m.head_dim = 256;
            return m;
        }
        ModelLayout layout() const override {
            ModelLayout l;
            // The file stores this tensor as "token_embd.weight", so loading it also relies on the
            // translation between the two naming schemes.
            l.token_embedding = "model.embed_tokens.weight";
            l.lm_head = "model.embed_tokens.weight";
            l.decoder = DecoderLayout{};
            return l;
        }
        std::string_view model_type() const override { return "q4"; }
    };
    // The fake decoder still reports a hidden size of 32, which does no harm because the test
    // never runs it and looks only at the head.
    auto p = build_decoder_pipeline(
        DecoderPipelineBuilder(w, std::make_shared<const Q4Config>())
            .with_decoders(std::make_unique<BuilderTestCpuDecoder>(), nullptr));
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // Going through an F32 table would lose the block format and need more memory, and the kind
    // would then no longer be Q4_K.
    EXPECT_EQ(p->lm_head.cpu_weights->kind(), LinearWeights::Kind::Q4_K);
}

}  // namespace
}  // namespace vemrix
