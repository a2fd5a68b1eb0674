// Chat and Generator end to end against the loopback hub server: tiny
// random-weight decoders laid out as the catalogue repositories hold them
// (a Qwen2 with the stories260k tokenizer, a GPT-2), downloaded into a
// scratch cache, loaded and driven.
#include <gtest/gtest.h>

#include <atomic>

#include "api/chat/chat.h"
#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// Collects the pieces of a stream; stops after `stop_after` pieces (0: never)
// and sets `cancel_after` once that many pieces were seen.
struct ChatHubSink {
    std::vector<std::string> pieces;
    size_t stop_after = 0;
    size_t cancel_after = 0;
    std::atomic<bool>* cancel = nullptr;

    // Static, so that it can be passed as a plain function pointer; the sink itself travels
    // through the user argument.
    static bool callback(const char* piece, void* user) {
        auto* self = static_cast<ChatHubSink*>(user);
        self->pieces.emplace_back(piece);
        // The piece is stored before the flag is set, so the piece that triggers the cancel is
        // still counted. Testing for equality sets the flag once, at that piece.
        if (self->cancel && self->cancel_after == self->pieces.size()) self->cancel->store(true);
        // With stop_after 1, the first piece makes the size 1, and 1 < 1 is false, so the stream
        // is told to stop with that piece already kept.
        return self->stop_after == 0 || self->pieces.size() < self->stop_after;
    }
    std::string joined() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

// One server and one cache serve the whole suite. Tests that check downloading or printing make a
// ScratchDir of their own, because another test may already have filled the shared cache.
class ChatHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hub_ = new tw::SuiteHub("chat_hub");

        tw::serve_tiny_decoders(hub_->server, hub_->files.path());
    }
    static void TearDownTestSuite() {
        delete hub_;
    }

    // A quiet Qwen2 chat from the shared cache, short greedy replies.
    static Chat qwen_chat(std::optional<std::string> system_prompt = std::nullopt,
                          const std::string& key = "qwen2.5-0.5b-instruct") {
        GenerationOverrides s;
        s.max_new_tokens = 12;
        s.do_sample = false;
        ChatBuilder b(key);
        b.cache_dir(hub_->cache.path()).quiet(true).settings(s);
        // An absent prompt and an empty one are different cases, so the setter is called only when
        // the caller passed a value.
        if (system_prompt) b.system_prompt(*system_prompt);
        auto chat = b.build();
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // Chat, so the failure is recorded this way.
        if (!chat.ok()) ADD_FAILURE() << chat.error().to_string();
        return std::move(chat).value();
    }

    static inline tw::SuiteHub* hub_ = nullptr;
};

TEST_F(ChatHub, BuildDownloadsOnceAndReportsTheCatalogueKey) {
    tw::ScratchDir cache("chat_hub_own_cache");
    ::testing::internal::CaptureStderr();
    // The key is spelt with capitals on purpose. Lookup ignores the case, the download line
    // repeats the caller's spelling, and model_name gives the catalogue's own.
    auto chat = ChatBuilder("Qwen2.5-0.5B-Instruct")
                    .cache_dir(cache.path())
                    .mode(ChatMode::Reasoning)
                    .build();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(chat.ok()) << chat.error().to_string();
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(err.rfind("downloading model 'Qwen2.5-0.5B-Instruct'...\n", 0), 0u) << err;
    EXPECT_EQ(err.find("Warning"), std::string::npos);
    EXPECT_EQ(chat->model_name(), "qwen2.5-0.5b-instruct");
    EXPECT_EQ(chat->context_size(), 1024u);
    // The mode fills the unset temperature and reply length.
    EXPECT_EQ(chat->generator().settings().temperature, std::optional<float>(0.3f));
    EXPECT_EQ(chat->generator().config().max_new_tokens, std::optional<size_t>(2048));

    // Complete in the cache: nothing printed or fetched, even with Never.
    const size_t before = hub_->server.requests().size();
    ::testing::internal::CaptureStderr();
    auto again = ChatBuilder("qwen2.5-0.5b-instruct")
                     .cache_dir(cache.path())
                     .download_policy(DownloadPolicy::Never)
                     .build();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(hub_->server.requests().size(), before);
}

TEST_F(ChatHub, RefusalsBeforeAnythingIsFetched) {
    struct Case {
        std::string key;
        DownloadPolicy policy;
        ChatErrorKind kind;
        std::string text;
        StatusCode status;
    };
    // The keys fail for different reasons: absent from the catalogue, present with an architecture
    // that cannot chat, and suitable for chat but not in the cache while downloading is forbidden.
    // The error text repeats the key as the caller spelt it.
    const Case cases[] = {
        {"no-such-model", DownloadPolicy::IfMissing, ChatErrorKind::UnknownModel, "no-such-model",
         StatusCode::ModelNotFound},
        {"minilm-l6-v2", DownloadPolicy::IfMissing, ChatErrorKind::IncompatibleModel,
         "model 'minilm-l6-v2' is incompatible with chat: Model architecture 'BERT' is an encoder "
         "and cannot "
         "generate text. Use an Encoder for embeddings instead.",
         StatusCode::InvalidConfig},
        {"whisper-small", DownloadPolicy::IfMissing, ChatErrorKind::IncompatibleModel,
         "model 'whisper-small' is incompatible with chat: Model architecture 'Whisper (ASR)' is "
         "designed for "
         "speech-to-text transcription. Use a SpeechToText model instead.",
         StatusCode::InvalidConfig},
        {"Llama3.2-1B-Instruct", DownloadPolicy::Never, ChatErrorKind::ModelNotDownloaded,
         "model 'Llama3.2-1B-Instruct' not downloaded. run: vemrix model download "
         "Llama3.2-1B-Instruct",
         StatusCode::ModelNotFound},
    };
    // One empty cache is enough for every case, since none of them is expected to fetch anything.
    tw::ScratchDir cache("chat_hub_refusals");
    const size_t before = hub_->server.requests().size();
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        auto chat = ChatBuilder(c.key).cache_dir(cache.path()).download_policy(c.policy).build();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.key;
        ASSERT_FALSE(chat.ok()) << c.key;
        EXPECT_EQ(chat.error().kind(), c.kind) << c.key;
        EXPECT_EQ(chat.error().to_string(), c.text);
        EXPECT_EQ(chat.error().status_code(), c.status) << c.key;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_EQ(hub_->server.requests().size(), before);
}

TEST_F(ChatHub, Gpt2WarnsDownloadsLoadsThenHasNoTemplate) {
    tw::ScratchDir cache("chat_hub_gpt2");
    ::testing::internal::CaptureStderr();
    auto chat = ChatBuilder("gpt2").cache_dir(cache.path()).build();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: [info] Model 'gpt2' is a base model, not instruction-tuned.\n"
                        "downloading model 'gpt2'...\n",
                        0),
              0u)
        << err;
    // The missing template is reported only after the download, so the build fails and yet the
    // model's files are in the cache, as the last check of this part confirms.
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error().kind(), ChatErrorKind::NoChatTemplate);
    EXPECT_EQ(chat.error().to_string(),
              "model 'gpt2' does not have a chat template. use Generator for raw text generation.");
    EXPECT_EQ(chat.error().status_code(), StatusCode::InvalidConfig);
    EXPECT_TRUE(ModelType(ModelType::Gpt2).is_downloaded(cache.path()));

    // Quiet: no warning, no download line.
    ::testing::internal::CaptureStderr();
    auto quiet = ChatBuilder("gpt2").cache_dir(cache.path()).quiet(true).build();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Quiet silences stderr only; the missing template still comes back as an error.
    EXPECT_FALSE(quiet.ok());
}

TEST_F(ChatHub, GeneratorGeneratesRawTextAndRefusesEncoders) {
    GenerationOverrides s;
    s.max_new_tokens = 6;
    s.do_sample = false;
    auto gen = GeneratorBuilder("qwen2.5-0.5b-instruct")
                   .cache_dir(hub_->cache.path())
                   .quiet(true)
                   .settings(s)
                   .build();
    ASSERT_TRUE(gen.ok()) << gen.error().to_string();
    auto a = gen->generate("Once upon a time", {});
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = gen->generate("Once upon a time", {});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value(), b.value());  // greedy

    // An encoder is refused by the generator as well, with an error kind of its own rather than
    // the chat's IncompatibleModel.
    auto enc = GeneratorBuilder("minilm-l6-v2").cache_dir(hub_->cache.path()).build();
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().kind(), GeneratorErrorKind::InvalidModel);
    auto unknown = GeneratorBuilder("nope").cache_dir(hub_->cache.path()).build();
    ASSERT_FALSE(unknown.ok());
    // For an unknown key the whole error text is the key itself.
    EXPECT_EQ(unknown.error().to_string(), "nope");
}

TEST_F(ChatHub, PromptsChooseTheirSystemMessage) {
    const Chat plain = qwen_chat();
    const Chat with = qwen_chat("P");
    using M = std::vector<Message>;
    // Writes a list as compact text: a role letter, the content and a semicolon, so a user message
    // "hi" becomes "Uhi;". The letter lookup needs System, User and Assistant to have the values
    // 0, 1 and 2.
    auto roles = [](const M& m) {
        std::string s;
        for (const auto& x : m)
            s += std::string(1, "SUA"[static_cast<int>(x.role)]) + x.content + ";";
        return s;
    };
    // Without a prompt from the caller, the initial list holds the template's default system
    // message.
    EXPECT_EQ(roles(plain.initial_messages()), "SYou are a helpful assistant.;");
    EXPECT_EQ(roles(with.initial_messages()), "SP;");
    EXPECT_EQ(roles(qwen_chat("").initial_messages()), "S;");  // empty counts as present
    const M ab{{"A", Role::User}, {"B", Role::Assistant}};
    // A list with no system message gets the chat's own prompt put in front.
    EXPECT_EQ(roles(with.render_messages(ab)), "SP;UA;AB;");
    EXPECT_EQ(roles(plain.render_messages(ab)), "UA;AB;");  // never the template's default
    const M asb{{"A", Role::User}, {"S", Role::System}, {"B", Role::User}};
    // A system message inside the list takes the place of the chat's prompt "P", and the messages
    // before it are dropped: "A" is gone and the result starts at "S".
    EXPECT_EQ(roles(with.render_messages(asb)), "SS;UB;");
    // render_prompt formats just the list it is given: "P" does not appear although this chat has
    // it. The text ends with an opened assistant turn for the model to continue.
    EXPECT_EQ(with.render_prompt({{"hi", Role::User}}),
              "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(roles(with.new_conversation().messages), "SP;");
    // The template's default message is not stored in a new conversation; only a prompt set by the
    // caller is.
    EXPECT_EQ(plain.new_conversation().size(), 0u);
}

TEST_F(ChatHub, SendAndStreamAgreeWithTheRawGeneration) {
    const Chat chat = qwen_chat();
    // Builds by hand the prompt that send is expected to build, so the raw generation can serve as
    // the reference for both send and stream.
    Conversation list{chat.initial_messages()};
    list.push_user("Tell a story");
    const std::string prompt = chat.render_prompt(list.messages);
    auto raw = chat.generator().generate(prompt, {});
    ASSERT_TRUE(raw.ok()) << raw.error().to_string();

    auto reply = chat.send("Tell a story");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    auto again = chat.send("Tell a story");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(reply.value(), again.value());
    EXPECT_LE(reply.value().size(), raw.value().size());
    // The reply is a trimmed form of the raw text: no longer than it, and found inside it
    // unchanged. Equality would be too strict here.
    EXPECT_NE(raw.value().find(reply.value()), std::string::npos);

    ChatHubSink sink;
    auto streamed = chat.stream("Tell a story", {}, &ChatHubSink::callback, &sink);
    ASSERT_TRUE(streamed.ok()) << streamed.error().to_string();
    EXPECT_EQ(sink.joined(), raw.value());  // untrimmed, in order
    EXPECT_FALSE(sink.pieces.empty());

    // History form holding the template's default system message: same list, same reply.
    auto hist =
        chat.send_with_history({{"You are a helpful assistant.", Role::System}}, "Tell a story");
    ASSERT_TRUE(hist.ok());
    EXPECT_EQ(hist.value(), reply.value());
}

TEST_F(ChatHub, StreamStopsOnFalseAndOnTheCancelToken) {
    const Chat chat = qwen_chat();
    ChatHubSink full;
    ASSERT_TRUE(chat.stream("Tell a story", {}, &ChatHubSink::callback, &full).ok());
    // The cuts below come after one and two pieces, so the full stream must be longer than two for
    // them to prove anything.
    ASSERT_GE(full.pieces.size(), 3u) << "the tiny model should give several pieces";

    ChatHubSink first;
    first.stop_after = 1;
    ASSERT_TRUE(chat.stream("Tell a story", {}, &ChatHubSink::callback, &first).ok());
    EXPECT_EQ(first.pieces.size(), 1u);

    // The flag is set before the stream begins, so no piece is delivered. The call still succeeds,
    // because cancelling is not an error.
    std::atomic<bool> cancel{true};
    ChatHubSink none;
    ASSERT_TRUE(chat.stream("Tell a story", {}, &ChatHubSink::callback, &none, &cancel).ok());
    EXPECT_TRUE(none.pieces.empty());

    std::atomic<bool> later{false};
    ChatHubSink two;
    // The callback sets the flag at the second piece but goes on returning true, since stop_after
    // is 0. The stream must therefore end because of the flag and not the return value.
    two.cancel = &later;
    two.cancel_after = 2;
    ASSERT_TRUE(chat.stream("Tell a story", {}, &ChatHubSink::callback, &two, &later).ok());
    EXPECT_EQ(two.pieces.size(), 2u);
    // Greedy generation repeats itself, so the cut stream has to be a prefix of the full one.
    EXPECT_EQ(two.pieces[0], full.pieces[0]);
    EXPECT_EQ(two.pieces[1], full.pieces[1]);
}

TEST_F(ChatHub, ConversationsKeepTheirHistory) {
    const Chat chat = qwen_chat("P");
    Conversation conv = chat.new_conversation();
    auto r1 = chat.send_conversation(conv, "Tell a story");
    ASSERT_TRUE(r1.ok()) << r1.error().to_string();
    // Three messages: the system prompt "P", the user message and the reply.
    ASSERT_EQ(conv.size(), 3u);
    EXPECT_EQ(conv.messages[1].content, "Tell a story");
    EXPECT_EQ(conv.messages[2].role, Role::Assistant);
    EXPECT_EQ(conv.messages[2].content, r1.value());

    // The second turn's prompt holds the first turn.
    ChatHubSink sink;
    sink.stop_after = 1;
    ASSERT_TRUE(chat.stream_conversation(conv, "two", {}, &ChatHubSink::callback, &sink).ok());
    ASSERT_EQ(conv.size(), 5u);
    EXPECT_EQ(conv.messages[3].content, "two");
    // A stream stopped by its callback still records a reply, made of what was delivered: here the
    // single piece.
    EXPECT_EQ(conv.messages[4].content, sink.pieces.at(0));

    // A stream cancelled before its first piece records only the user message.
    std::atomic<bool> cancel{true};
    ChatHubSink none;
    ASSERT_TRUE(
        chat.stream_conversation(conv, "three", {}, &ChatHubSink::callback, &none, &cancel).ok());
    // The five earlier messages plus "three", with no empty assistant message added.
    ASSERT_EQ(conv.size(), 6u);
    EXPECT_EQ(conv.messages[5].role, Role::User);

    // Passing true keeps the system message and drops the rest, so six messages become one.
    conv.clear(true);
    ASSERT_EQ(conv.size(), 1u);
    EXPECT_EQ(conv.messages[0].content, "P");
}

TEST_F(ChatHub, GenerationFailureCarriesBothPrefixes) {
    // This model builds without error and fails only when it generates, which is what brings out
    // GenerationFailed rather than a build error.
    const Chat chat = qwen_chat(std::nullopt, "qwen2.5-1.5b");
    const std::string long_message = "story time";
    auto reply = chat.send(long_message);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), ChatErrorKind::GenerationFailed);
    EXPECT_EQ(reply.error().status_code(), StatusCode::InferenceFailed);
    // Two layers each add a prefix, differing in the capital letter. Only the start is compared,
    // so the token id that follows is left open.
    EXPECT_EQ(reply.error().to_string().rfind("generation failed: Generation failed: token id ", 0),
              0u)
        << reply.error().to_string();

    // Starts empty, without a system message, so the size of 1 expected below is the user message
    // alone.
    Conversation conv;
    ChatHubSink sink;
    auto streamed = chat.stream_conversation(conv, long_message, {}, &ChatHubSink::callback, &sink);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().to_string(), reply.error().to_string());
    EXPECT_EQ(conv.size(), 1u);  // the user message stays, no reply

    // A set cancel flag stops pieces, not failures: the first step's failure
    // comes back all the same.
    std::atomic<bool> cancel{true};
    auto cancelled = chat.stream(long_message, {}, &ChatHubSink::callback, &sink, &cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().to_string(), reply.error().to_string());
    // Both failing streams wrote to this same sink, so the check covers the two of them.
    EXPECT_TRUE(sink.pieces.empty());
}

}  // namespace
}  // namespace vemrix
