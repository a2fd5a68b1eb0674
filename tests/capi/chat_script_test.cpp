// Chat exports over a scripted decoder: a model that always answers the same
// token chain, so that replies holding a NUL byte, replies that end before
// any text and failures in the middle of a reply can be produced on purpose.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/chat/chat.h"
#include "capi/chat_handles.h"
#include "engine/generation/decoder_generator.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "vemrix.h"

namespace vemrix {
namespace {

const tokenizer::Tokenizer& capi_script_tokenizer() {
    static const tokenizer::Tokenizer tok =
        tokenizer::Tokenizer::from_file(VEMRIX_TEST_DATA_DIR
                                        "/tokenizer/stories260k/tokenizer.json")
            .value();
    return tok;
}

// Ids of the stories260k tokenizer.
constexpr uint32_t kScriptEos = 2;     // "</s>"
constexpr uint32_t kScriptNul = 3;     // "<0x00>": decodes to one NUL byte
constexpr uint32_t kScriptA = 261;     // "▁a" (the first piece of a reply loses its space)
constexpr uint32_t kScriptB = 430;     // "b"
constexpr uint32_t kScriptSpace = 35;  // "<0x20>": one space
constexpr uint32_t kScriptFail = 0;    // "<unk>" in a script: that step fails instead
constexpr uint32_t kScriptE2 = 0xE2 + 3;  // "<0xE2>": the first byte of a three-byte character

// The stories260k tokenizer without its byte tokens' fallback and with an
// unknown-token text it does not have: no chat prompt can be encoded.
const tokenizer::Tokenizer& capi_script_unencodable_tokenizer() {
    static const tokenizer::Tokenizer tok = [] {
        std::ifstream in(VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json");
        nlohmann::json j = nlohmann::json::parse(in);
        j["model"]["byte_fallback"] = false;
        j["model"]["unk_token"] = "<none>";
        return tokenizer::Tokenizer::from_json_string(j.dump()).value();
    }();
    return tok;
}

// Hidden states carry the token id itself; the head maps each id to the id
// that follows it in the script, and any id the script does not name (the
// prompt's last token) to the script's first.
class CapiScriptModel final : public DecoderLanguageModel, public CpuDecoderOps, public CpuDecoder {
  public:
    explicit CapiScriptModel(std::vector<uint32_t> script,
                             const tokenizer::Tokenizer* tok = nullptr)
        : tok_(tok ? tok : &capi_script_tokenizer()), first_(script.at(0)) {
        for (size_t i = 0; i + 1 < script.size(); ++i) next_[script[i]] = script[i + 1];
    }

    Device device() const override { return Device::Cpu; }
    std::shared_ptr<WgpuContext> context() const override { return nullptr; }
    size_t vocab_size() const override { return capi_script_tokenizer().vocab_size(); }
    size_t hidden_size() const override { return 1; }
    size_t num_layers() const override { return 1; }
    size_t num_heads() const override { return 1; }
    size_t max_position_embeddings() const override { return 512; }
    const tokenizer::Tokenizer& tokenizer() const override { return *tok_; }
    std::optional<uint32_t> eos_token_id() const override { return kScriptEos; }
    std::optional<uint32_t> bos_token_id() const override { return std::nullopt; }
    std::optional<uint32_t> pad_token_id() const override { return std::nullopt; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override {
        return CpuKVCache::new_boxed(1, batch, max_len, 1);
    }
    std::unordered_set<uint32_t> stop_token_ids() const override { return {kScriptEos}; }

    const CpuDecoderOps* cpu_ops() const override { return this; }
    const GpuDecoderOps* gpu_ops() const override { return nullptr; }
    GenerationLoop loop_kind() const override { return GenerationLoop::Pipelined; }
    GenerationConfig default_generation_config() const override {
        GenerationConfig c;
        c.max_new_tokens = 16;
        return c;
    }
    const ChatTemplate* chat_template() const override { return &template_; }

    const CpuDecoder& cpu_decoder() const override { return *this; }
    Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids, size_t) const override {
        ArrayF32 out = ArrayF32::zeros({1, ids.dim(1), 1});
        for (size_t i = 0; i < ids.dim(1); ++i) out(0, i, 0) = static_cast<float>(ids(0, i));
        return out;
    }
    Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const override {
        const size_t s = hidden.dim(1);
        ArrayF32 out = ArrayF32::zeros({1, s, vocab_size()});
        for (size_t i = 0; i < s; ++i) {
            const auto id = static_cast<uint32_t>(hidden(0, i, 0));
            const auto it = next_.find(id);
            if (i + 1 == s && it != next_.end() && it->second == kScriptFail)
                return Error("scripted cause")
                    .context(fmt::format("scripted failure after token {}", id));
            out(0, i, it == next_.end() ? first_ : it->second) = 10.0f;
        }
        return out;
    }
    Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const override {
        return ArrayF32::full({seq_len, past_len + seq_len}, 1.0f);
    }

    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32&, size_t, KVCache* cache,
                                    size_t, size_t) const override {
        if (cache) VEMRIX_TRY_STATUS(cache->increment_len(hidden.dim(1)));
        return hidden;
    }
    ArrayF32 final_norm(const ArrayF32& hidden) const override { return hidden; }
    size_t num_kv_heads() const override { return 1; }
    size_t head_dim() const override { return 1; }

  private:
    const tokenizer::Tokenizer* tok_;
    uint32_t first_;
    std::map<uint32_t, uint32_t> next_;
    ChatMLTemplate template_;
};

// A chat handle over the script, as vemrix_chat_new would hand it out.
VemrixChat* capi_script_chat(std::vector<uint32_t> script,
                             const tokenizer::Tokenizer* tok = nullptr) {
    auto model = std::make_shared<const CapiScriptModel>(std::move(script), tok);
    auto engine = DecoderGenerator::create(model);
    EXPECT_TRUE(engine.ok());
    GenerationOverrides settings;
    settings.do_sample = false;
    Generator generator(model->default_generation_config(), settings,
                        std::make_shared<const DecoderGenerator>(std::move(engine).value()),
                        nullptr);
    return new VemrixChat(
        Chat(std::move(generator), std::nullopt, ModelType(ModelType::Qwen2_5_0_5B_Instruct)));
}

struct CapiScriptSink {
    std::vector<std::string> pieces;
    static bool callback(const char* piece, void* user) {
        static_cast<CapiScriptSink*>(user)->pieces.emplace_back(piece);
        return true;
    }
};

TEST(CapiChatScript, PiecesHoldingNulAreSkippedAndRepliesWithNulRefused) {
    VemrixChat* chat = capi_script_chat({kScriptA, kScriptNul, kScriptB, kScriptSpace, kScriptEos});
    CapiScriptSink sink;
    vemrix_clear_error();
    ASSERT_EQ(vemrix_chat_stream(chat, "go", nullptr, &CapiScriptSink::callback, &sink, nullptr),
              VEMRIX_OK);
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"a", "b", " "}));  // the NUL piece skipped

    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(vemrix_chat_send(chat, "go", nullptr, &out), VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_STREQ(vemrix_last_error_message(), "Response contained null byte");
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));

    // A conversation keeps the whole reply, NUL included, in both forms.
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_send(conv, "go", nullptr, &out), 5);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 2u);
    EXPECT_EQ(conv->conversation.messages[1].content, std::string("a\0b", 3));  // trimmed
    CapiScriptSink conv_sink;
    EXPECT_EQ(vemrix_chat_conversation_stream(conv, "go", nullptr, &CapiScriptSink::callback,
                                              &conv_sink, nullptr),
              VEMRIX_OK);
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 4u);
    EXPECT_EQ(conv->conversation.messages[3].content, std::string("a\0b ", 4));  // untrimmed
    EXPECT_EQ(conv_sink.pieces, sink.pieces);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

TEST(CapiChatScript, RepliesEndingBeforeAnyTextCallNothing) {
    VemrixChat* chat = capi_script_chat({kScriptEos});
    CapiScriptSink sink;
    EXPECT_EQ(vemrix_chat_stream(chat, "go", nullptr, &CapiScriptSink::callback, &sink, nullptr),
              VEMRIX_OK);
    EXPECT_TRUE(sink.pieces.empty());
    char* out = nullptr;
    ASSERT_EQ(vemrix_chat_send(chat, "go", nullptr, &out), VEMRIX_OK);
    EXPECT_STREQ(out, "");
    vemrix_string_free(out);

    // A conversation records the user message only.
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_stream(conv, "go", nullptr, &CapiScriptSink::callback, &sink,
                                              nullptr),
              VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 1u);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

TEST(CapiChatScript, AFailureMidReplyComesAfterItsPieces) {
    VemrixChat* chat = capi_script_chat({kScriptA, kScriptB, kScriptFail});
    CapiScriptSink sink;
    vemrix_clear_error();
    EXPECT_EQ(vemrix_chat_stream(chat, "go", nullptr, &CapiScriptSink::callback, &sink, nullptr),
              VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"a", "b"}));
    const std::string text = vemrix_last_error_message() ? vemrix_last_error_message() : "";
    EXPECT_EQ(text.rfind("generation failed: ", 0), 0u) << text;
    // The failure's text with its whole chain of causes.
    EXPECT_EQ(text,
              "generation failed: Generation failed: scripted failure after token 430: "
              "scripted cause");

    // The conversation keeps the partial reply after its user message.
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    CapiScriptSink conv_sink;
    EXPECT_EQ(vemrix_chat_conversation_stream(conv, "go", nullptr, &CapiScriptSink::callback,
                                              &conv_sink, nullptr),
              VEMRIX_ERROR_INFERENCE_FAILED);
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 2u);
    EXPECT_EQ(conv->conversation.messages[1].content, "ab");
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(vemrix_chat_conversation_send(conv, "go", nullptr, &out), 5);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 3u);  // the user message only
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

// Only the lowest bit of the callback's byte counts: 2 stops, 3 goes on.
struct CapiScriptByteSink {
    unsigned char answer = 1;
    size_t calls = 0;
    static unsigned char callback(const char*, void* user) {
        auto* self = static_cast<CapiScriptByteSink*>(user);
        ++self->calls;
        return self->answer;
    }
};

TEST(CapiChatScript, TheCallbacksLowestBitDecides) {
    VemrixChat* chat = capi_script_chat({kScriptA, kScriptB, 300, kScriptEos});
    const auto callback = reinterpret_cast<VemrixStreamCallback>(
        reinterpret_cast<void (*)()>(&CapiScriptByteSink::callback));
    const struct {
        unsigned char answer;
        size_t calls;
    } cases[] = {{0, 1}, {2, 1}, {254, 1}, {1, 3}, {3, 3}, {255, 3}};
    for (const auto& c : cases) {
        CapiScriptByteSink sink{c.answer};
        EXPECT_EQ(vemrix_chat_stream(chat, "go", nullptr, callback, &sink, nullptr), VEMRIX_OK);
        EXPECT_EQ(sink.calls, c.calls) << int(c.answer);
        CapiScriptByteSink history_sink{c.answer};
        EXPECT_EQ(vemrix_chat_stream_with_history(chat, nullptr, nullptr, 0, "go", nullptr,
                                                  callback, &history_sink, nullptr),
                  VEMRIX_OK);
        EXPECT_EQ(history_sink.calls, c.calls) << int(c.answer);
        VemrixConversation* conv = nullptr;
        ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
        CapiScriptByteSink conv_sink{c.answer};
        EXPECT_EQ(
            vemrix_chat_conversation_stream(conv, "go", nullptr, callback, &conv_sink, nullptr),
            VEMRIX_OK);
        EXPECT_EQ(conv_sink.calls, c.calls) << int(c.answer);
        vemrix_chat_conversation_free(conv);
    }
    vemrix_chat_free(chat);
}

// A generation that cannot start (here: the prompt cannot be encoded) is a
// failure with its code, also when the cancel token is already set.
TEST(CapiChatScript, AFailureToStartWinsOverASetCancelToken) {
    VemrixChat* chat =
        capi_script_chat({kScriptA, kScriptEos}, &capi_script_unencodable_tokenizer());
    VemrixCancelToken* token = vemrix_cancel_token_new();
    vemrix_cancel_token_cancel(token);
    for (VemrixCancelToken* t : {token, static_cast<VemrixCancelToken*>(nullptr)}) {
        CapiScriptSink sink;
        vemrix_clear_error();
        EXPECT_EQ(vemrix_chat_stream(chat, "go", nullptr, &CapiScriptSink::callback, &sink, t),
                  VEMRIX_ERROR_INFERENCE_FAILED);
        const std::string text = vemrix_last_error_message() ? vemrix_last_error_message() : "";
        EXPECT_EQ(text.rfind("generation failed: Generation failed: tokenization failed: ", 0), 0u)
            << text;
        EXPECT_TRUE(sink.pieces.empty());
        vemrix_clear_error();
        EXPECT_EQ(vemrix_chat_stream_with_history(chat, nullptr, nullptr, 0, "go", nullptr,
                                                  &CapiScriptSink::callback, &sink, t),
                  VEMRIX_ERROR_INFERENCE_FAILED);
        VemrixConversation* conv = nullptr;
        ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
        EXPECT_EQ(vemrix_chat_conversation_stream(conv, "go", nullptr, &CapiScriptSink::callback,
                                                  &sink, t),
                  VEMRIX_ERROR_INFERENCE_FAILED);
        vemrix_chat_conversation_free(conv);
    }
    // The C++ stream call follows the same order.
    std::atomic<bool> cancelled{true};
    auto r = chat->chat.stream("go", {}, &CapiScriptSink::callback, nullptr, &cancelled);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ChatError::Kind::GenerationFailed);
    vemrix_cancel_token_free(token);
    vemrix_chat_free(chat);
}

// Text the generation still holds when it ends (here the first byte of a
// character that never completes) is the last piece: streamed pieces and the
// whole reply hold the same text, the decode of every generated id.
TEST(CapiChatScript, TextHeldAtTheEndIsDelivered) {
    VemrixChat* chat = capi_script_chat({kScriptA, kScriptB, kScriptE2, kScriptEos});
    CapiScriptSink sink;
    ASSERT_EQ(vemrix_chat_stream(chat, "go", nullptr, &CapiScriptSink::callback, &sink, nullptr),
              VEMRIX_OK);
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"a", "b", "\xEF\xBF\xBD"}));
    char* out = nullptr;
    ASSERT_EQ(vemrix_chat_send(chat, "go", nullptr, &out), VEMRIX_OK);
    EXPECT_STREQ(out, "ab\xEF\xBF\xBD");
    vemrix_string_free(out);
    vemrix_chat_free(chat);
}

}  // namespace
}  // namespace vemrix
