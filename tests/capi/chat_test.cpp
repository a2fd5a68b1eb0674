// The chat exports end to end against the loopback hub: construction and its
// refusals, whole and streamed replies (also after a host-kept history),
// stopping and cancelling streams, conversations and their life after the
// chat is freed, the check order and calls made from inside the callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/chat_handles.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"
#include "vemrix.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
namespace tw = ::vemrix::testing;

// Calls the exported C functions as a host program would, then compares the codes, texts, message
// counts and last-error text they leave behind. One local server and one model cache, held by the
// fixture, serve the whole suite, and make_chat builds quiet chats from them. Most reply
// comparisons use a greedy, short generation record, so equal prompts give equal text by whichever
// route they take. Stream calls get a CapiChatSink as their user pointer; it records the pieces
// and, depending on its fields, stops the stream, cancels it or calls back into the chat. The last
// error is cleared or set beforehand wherever a test must prove that a call left it alone.
std::string capi_chat_last_error() {
    const char* e = vemrix_last_error_message();
    return e ? e : "(none)";
}

// Collects the pieces of a stream and what the callback saw.
struct CapiChatSink {
    std::vector<std::string> pieces;
    size_t stop_after = 0;                   // return false on this piece (0: never)
    VemrixCancelToken* cancel_on = nullptr;  // set after `cancel_after` pieces
    size_t cancel_after = 0;
    // Defaults to the thread that constructs the sink. A sink built on one thread and streamed
    // from another needs this set again before the call, or wrong_thread turns true for a correct
    // stream.
    std::thread::id caller = std::this_thread::get_id();
    bool wrong_thread = false;
    // A blocking call made from inside the callback, on the first piece.
    const VemrixChat* nested_chat = nullptr;
    // Overwritten by the nested call on the first piece. It keeps this starting value when no
    // piece arrives, so a stream without output does not look like a nested call that ran.
    VemrixErrorCode nested_code = -100;
    std::string nested_error;
    size_t nested_name_len = 0;

    // Static, so that its address fits the plain function pointer of the C interface; the sink
    // itself travels through the user pointer. The piece is stored before any condition is tested,
    // so the nested call, the cancel and the stop all count the current piece.
    static bool callback(const char* piece, void* user) {
        auto* self = static_cast<CapiChatSink*>(user);
        if (std::this_thread::get_id() != self->caller) self->wrong_thread = true;
        // Copies the text into an owned string, so the later comparisons do not depend on how long
        // the caller keeps the piece alive.
        self->pieces.emplace_back(piece);
        // The size test limits the nested call to the first piece, so a long stream makes it once.
        // The error text is copied straight after the send, before the next exported call is made.
        if (self->nested_chat && self->pieces.size() == 1) {
            char* out = nullptr;
            self->nested_code = vemrix_chat_send(self->nested_chat, "hi", nullptr, &out);
            self->nested_error = capi_chat_last_error();
            self->nested_name_len = vemrix_chat_model_name(self->nested_chat, nullptr, 0);
            vemrix_string_free(out);
        }
        // Equality makes this fire once, on piece number cancel_after. The return value below does
        // not depend on it, so with stop_after at 0 the stream can end early only through the
        // token.
        if (self->cancel_on && self->pieces.size() == self->cancel_after)
            vemrix_cancel_token_cancel(self->cancel_on);
        // With stop_after at 2, the first piece gives 1 < 2 and the stream goes on, while the
        // second gives 2 < 2 and returns false. The piece that stops the stream is therefore still
        // in the list.
        return self->stop_after == 0 || self->pieces.size() < self->stop_after;
    }
    // Puts no separator between pieces, so the result can be compared byte for byte with a whole
    // reply.
    std::string joined() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

// Greedy and short, so that replies repeat.
VemrixGenerationConfig capi_chat_greedy(int32_t max_new_tokens = 12) {
    // Starts from the library's defaults so that the fields not set here keep valid values. The
    // default of 12 new tokens has to stay large enough for the tests that require at least three
    // pieces.
    VemrixGenerationConfig g = vemrix_generation_config_default();
    g.do_sample = 0;
    g.max_new_tokens = max_new_tokens;
    return g;
}

// The test framework makes a new fixture object for each test, so the server and the cache sit in
// a static member that is built once. Models fetched by one test can then be reused by the next.
class CapiChat : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The hub has to exist first, because the model files are written into its directory and
        // served by its server.
        hub_ = new tw::SuiteHub("capi_chat");
        // qwen2.5-0.5b-instruct chats; qwen2.5-1.5b fails inside every
        // generation; gpt2 has no chat template.
        tw::serve_tiny_decoders(hub_->server, hub_->files.path());
    }
    static void TearDownTestSuite() {
        delete hub_;
    }

    // A quiet chat from the shared cache; fails the test when it cannot be built.
    static VemrixChat* make_chat(const char* system_prompt = nullptr,
                                 const char* key = "qwen2.5-0.5b-instruct", uint32_t mode = 0) {
        VemrixChatConfig cfg = vemrix_chat_config_default();
        // A named string is needed here: the record stores only the pointer from c_str(), and a
        // temporary would be gone before vemrix_chat_new reads it.
        const std::string cache = hub_->cache.path().string();
        cfg.cache_dir = cache.c_str();
        cfg.model_name = key;
        cfg.system_prompt = system_prompt;
        cfg.mode = mode;
        cfg.quiet = 1;
        VemrixChat* chat = nullptr;
        const VemrixErrorCode code = vemrix_chat_new(&cfg, &chat);
        // A non-fatal check, because the fatal macros cannot be used in a function that returns a
        // value. A failure therefore still returns the pointer, and callers test it for NULL
        // before using it.
        EXPECT_EQ(code, VEMRIX_OK) << capi_chat_last_error();
        return chat;
    }

    static inline tw::SuiteHub* hub_ = nullptr;
};

TEST_F(CapiChat, NewRefusesWithTheCodeOfEachFailure) {
    // A directory of its own instead of the suite's cache, so the refusals do not depend on models
    // that other tests have already fetched.
    tw::ScratchDir cache("capi_chat_refusals");
    const std::string dir = cache.path().string();
    // 0xC3 opens a two-byte UTF-8 sequence, but the terminator follows at once, so the sequence is
    // cut short and the text is invalid.
    const char bad_utf8[] = {'q', char(0xC3), 0};
    struct Case {
        const char* what;
        const char* model_name;
        const char* cache_dir;
        const char* system_prompt;
        VemrixErrorCode code;
        std::string last_error;  // "(kept)": untouched (none)
    };
    // Each row breaks one thing and keeps the other fields usable, so the code can be traced to
    // that field. The UTF-8 rows expect no message at all, while the others expect the exact text.
    const Case cases[] = {
        {"no model", nullptr, dir.c_str(), nullptr, VEMRIX_ERROR_INVALID_CONFIG,
         "model_name is required"},
        {"model not UTF-8", bad_utf8, dir.c_str(), nullptr, VEMRIX_ERROR_INVALID_UTF8, "(kept)"},
        {"cache dir not UTF-8", "qwen2.5-0.5b-instruct", bad_utf8, nullptr,
         VEMRIX_ERROR_INVALID_UTF8, "(kept)"},
        {"system prompt not UTF-8", "qwen2.5-0.5b-instruct", dir.c_str(), bad_utf8,
         VEMRIX_ERROR_INVALID_UTF8, "(kept)"},
        {"unknown key", "No-Such-Model", dir.c_str(), nullptr, VEMRIX_ERROR_MODEL_NOT_FOUND,
         "No-Such-Model"},
        {"encoder", "minilm-l6-v2", dir.c_str(), nullptr, VEMRIX_ERROR_INVALID_CONFIG,
         "model 'minilm-l6-v2' is incompatible with chat: Model architecture 'BERT' is an "
         "encoder and cannot generate text. Use an Encoder for embeddings instead."},
        {"no template", "gpt2", dir.c_str(), nullptr, VEMRIX_ERROR_INVALID_CONFIG,
         "model 'gpt2' does not have a chat template. use Generator for raw text generation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for the rows marked as kept: with the error cleared here, a NULL message after
        // the call shows that the call set none. It also keeps the text of the previous row from
        // satisfying this one.
        vemrix_clear_error();
        VemrixChatConfig cfg = vemrix_chat_config_default();
        cfg.model_name = c.model_name;
        cfg.cache_dir = c.cache_dir;
        cfg.system_prompt = c.system_prompt;
        cfg.quiet = 1;
        // A marker address that is never dereferenced. Starting from NULL would hide a call that
        // writes NULL on failure; the marker reveals every write.
        VemrixChat* chat = reinterpret_cast<VemrixChat*>(0x1);
        // Counted just before the call, since earlier rows and tests may have used the same
        // server. An unchanged count afterwards shows that text in the wrong encoding is refused
        // before the network is touched.
        const size_t requests = hub_->server.requests().size();
        EXPECT_EQ(vemrix_chat_new(&cfg, &chat), c.code);
        EXPECT_EQ(chat, reinterpret_cast<VemrixChat*>(0x1));  // never written on failure
        if (c.last_error == "(kept)") {
            EXPECT_EQ(vemrix_last_error_message(), nullptr);
            EXPECT_EQ(hub_->server.requests().size(), requests);  // nothing fetched
        } else {
            EXPECT_EQ(capi_chat_last_error(), c.last_error);
        }
    }

    // A NULL record is the defaults, which name no model.
    VemrixChat* chat = nullptr;
    // The last row of the loop left a different text, about a missing chat template, so the
    // message checked next must come from this call.
    EXPECT_EQ(vemrix_chat_new(nullptr, &chat), VEMRIX_ERROR_INVALID_CONFIG);
    EXPECT_EQ(capi_chat_last_error(), "model_name is required");
    EXPECT_EQ(chat, nullptr);
}

TEST_F(CapiChat, QuietSilencesWarningsAndDownloadLines) {
    struct Case {
        int32_t quiet;
        std::string stderr_start;
    };
    const Case cases[] = {
        {0,
         "Warning: [info] Model 'gpt2' is a base model, not instruction-tuned.\n"
         "downloading model 'gpt2'...\n"},
        {2, ""},  // any non-zero value
    };
    for (const Case& c : cases) {
        // A new directory for each round, so the model has to be downloaded again. With a shared
        // one, the second round could be silent merely because the files were already there.
        tw::ScratchDir cache("capi_chat_quiet");
        const std::string dir = cache.path().string();
        VemrixChatConfig cfg = vemrix_chat_config_default();
        // This model suits the test because it triggers both lines: the warning for a base model
        // and the download notice. The call still ends in a refusal, as the model has no chat
        // template, so there is no chat to free.
        cfg.model_name = "gpt2";
        cfg.cache_dir = dir.c_str();
        cfg.quiet = c.quiet;
        cfg.device = 2;                                   // anything but 1 is the CPU
        cfg.reserved = reinterpret_cast<const char*>(1);  // never read
        VemrixChat* chat = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vemrix_chat_new(&cfg, &chat), VEMRIX_ERROR_INVALID_CONFIG);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The quiet round demands an empty stream. The other compares only the beginning: rfind
        // with position 0 can match nowhere but at the start, so further lines may follow the two
        // expected ones.
        if (c.stderr_start.empty())
            EXPECT_EQ(err, "") << c.quiet;
        else
            EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
    }
}

// The device is the low 8 bits of the record's field, as for every other
// family: 257 selects the GPU (the chat then runs there, or the call reports
// that no GPU could be had), 256 the CPU.
TEST_F(CapiChat, DeviceIsTheLowByteOfTheField) {
    // The test context picks the driver the GPU tests use (the software one
    // under the sanitizers); an unusable GPU is then reported as code 6.
    (void)gpu_test::context_or_null();
    const std::string cache = hub_->cache.path().string();
    // 257 is 0x101 and has low byte 1, 256 is 0x100 and has low byte 0, and 0x7FFFFF01 has low
    // byte 1 under many set high bits. A comparison of the whole field with 1 would send the first
    // and last to the CPU.
    for (const uint32_t device : {257u, 256u, 0x7FFFFF01u}) {
        SCOPED_TRACE(device);
        VemrixChatConfig cfg = vemrix_chat_config_default();
        cfg.cache_dir = cache.c_str();
        cfg.model_name = "qwen2.5-0.5b-instruct";
        cfg.quiet = 1;
        cfg.device = device;
        VemrixChat* chat = nullptr;
        const VemrixErrorCode code = vemrix_chat_new(&cfg, &chat);
        const bool gpu = (device & 0xFFu) == 1u;
        // Lets the test pass on machines without a usable GPU, but only for values that select
        // one. For 256 the same code is a failure, because the CPU path must not need a GPU.
        if (gpu && code == VEMRIX_ERROR_GPU_UNAVAILABLE) continue;
        ASSERT_EQ(code, VEMRIX_OK) << capi_chat_last_error();
        // Looks through the handle at the C++ model it holds, so the test sees where the model
        // really is and not just that the call succeeded.
        EXPECT_EQ(chat->chat.generator().model().device(), gpu ? Device::Wgpu : Device::Cpu);
        vemrix_chat_free(chat);
    }
}

TEST_F(CapiChat, HandleReportsItsKeyContextAndPreset) {
    // The key as the catalogue spells it, whatever the host wrote.
    VemrixChat* chat = make_chat(nullptr, "Qwen2.5-0.5B-Instruct");
    ASSERT_NE(chat, nullptr);
    const std::string key = "qwen2.5-0.5b-instruct";
    char buf[64];
    // Filled with a known letter so that bytes the call did not write can be recognised
    // afterwards.
    std::memset(buf, 'x', sizeof buf);
    // A NULL buffer or a size of 0 is a length query: the full length comes back, without the
    // terminator, and nothing is written. With a real size, the return value is the number of
    // characters copied.
    EXPECT_EQ(vemrix_chat_model_name(chat, nullptr, 0), key.size());
    EXPECT_EQ(vemrix_chat_model_name(chat, buf, 0), key.size());
    EXPECT_EQ(buf[0], 'x');
    // One byte has room for the terminator alone, so zero characters are copied. The second byte
    // keeps its letter, which shows that the call stays within the size it was given.
    EXPECT_EQ(vemrix_chat_model_name(chat, buf, 1), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // Eight bytes hold seven characters and the terminator, so the name is cut to "qwen2.5". A
    // host can detect the cut by comparing this result with the length query.
    EXPECT_EQ(vemrix_chat_model_name(chat, buf, 8), 7u);
    EXPECT_EQ(std::string(buf), key.substr(0, 7));
    EXPECT_EQ(vemrix_chat_model_name(chat, buf, sizeof buf), key.size());
    EXPECT_EQ(std::string(buf), key);
    EXPECT_EQ(vemrix_chat_context_size(chat), 1024u);
    vemrix_chat_free(chat);

    std::memset(buf, 'x', sizeof buf);
    // A NULL handle gives 0 and leaves the buffer as it was, without even a terminator, so a host
    // must not read the buffer after a result of 0 from this case.
    EXPECT_EQ(vemrix_chat_model_name(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vemrix_chat_context_size(nullptr), 0u);
    vemrix_chat_free(nullptr);

    // The mode's preset: temperature and reply length; other values count as 0.
    struct Preset {
        uint32_t mode;
        float temperature;
        size_t max_new_tokens;
    };
    for (const Preset p : {Preset{0, 0.7f, 512}, Preset{1, 0.9f, 1024}, Preset{2, 0.3f, 2048},
                           Preset{7, 0.7f, 512}, Preset{0xFFFFFFFFu, 0.7f, 512}}) {
        VemrixChat* c = make_chat(nullptr, "qwen2.5-0.5b-instruct", p.mode);
        ASSERT_NE(c, nullptr);
        // Compared as an optional, so a temperature that was never set fails the check just like a
        // wrong one.
        EXPECT_EQ(c->chat.generator().settings().temperature, std::optional<float>(p.temperature))
            << p.mode;
        EXPECT_EQ(c->chat.generator().config().max_new_tokens,
                  std::optional<size_t>(p.max_new_tokens))
            << p.mode;
        vemrix_chat_free(c);
    }
}

TEST_F(CapiChat, SendAndStreamGiveTheSameReply) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    const VemrixGenerationConfig greedy = capi_chat_greedy();

    char* reply = nullptr;
    ASSERT_EQ(vemrix_chat_send(chat, "Tell a story", &greedy, &reply), VEMRIX_OK)
        << capi_chat_last_error();
    ASSERT_NE(reply, nullptr);
    // Copied before the C string is released, because the rest of the test compares against this
    // text.
    const std::string whole = reply;
    vemrix_string_free(reply);

    // Two calls do not see each other.
    char* again = nullptr;
    ASSERT_EQ(vemrix_chat_send(chat, "Tell a story", &greedy, &again), VEMRIX_OK);
    EXPECT_EQ(std::string(again), whole);
    vemrix_string_free(again);

    CapiChatSink sink;
    ASSERT_EQ(
        vemrix_chat_stream(chat, "Tell a story", &greedy, &CapiChatSink::callback, &sink, nullptr),
        VEMRIX_OK)
        << capi_chat_last_error();
    // Guards the comparisons that follow: with a single piece, a call that hands over the whole
    // reply at once would look the same as a real stream.
    ASSERT_GE(sink.pieces.size(), 3u) << "the tiny model should give several pieces";
    EXPECT_FALSE(sink.wrong_thread);
    // Untrimmed, in order: the whole reply is the streamed text trimmed.
    EXPECT_NE(sink.joined().find(whole), std::string::npos);
    // Rebuilds the reply from the C++ objects behind the handle: the chat's initial messages plus
    // the user message, rendered to a prompt and generated with the same per-call record. That
    // output is untrimmed, so it has to equal the joined pieces exactly.
    const Chat& c = chat->chat;
    Conversation list{c.initial_messages()};
    list.push_user("Tell a story");
    auto raw =
        c.generator().generate(c.render_prompt(list.messages), capi::call_overrides(&greedy));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(sink.joined(), raw.value());

    // A history holding the template's default system message renders the same prompt.
    const VemrixRole roles[] = {VEMRIX_ROLE_SYSTEM};
    const char* contents[] = {"You are a helpful assistant."};
    char* hist = nullptr;
    ASSERT_EQ(
        vemrix_chat_send_with_history(chat, roles, contents, 1, "Tell a story", &greedy, &hist),
        VEMRIX_OK);
    EXPECT_EQ(std::string(hist), whole);
    vemrix_string_free(hist);
    CapiChatSink hist_sink;
    ASSERT_EQ(vemrix_chat_stream_with_history(chat, roles, contents, 1, "Tell a story", &greedy,
                                              &CapiChatSink::callback, &hist_sink, nullptr),
              VEMRIX_OK);
    // Compares the lists and not the joined text, so the reply must also be split at the same
    // places.
    EXPECT_EQ(hist_sink.pieces, sink.pieces);

    // No history at all: both arrays may be NULL.
    char* bare = nullptr;
    ASSERT_EQ(vemrix_chat_send_with_history(chat, nullptr, nullptr, 0, "", &greedy, &bare),
              VEMRIX_OK);
    vemrix_string_free(bare);

    // The per-call record reaches the generation: one new token at most.
    const VemrixGenerationConfig one = capi_chat_greedy(1);
    CapiChatSink short_sink;
    ASSERT_EQ(vemrix_chat_stream(chat, "Tell a story", &one, &CapiChatSink::callback, &short_sink,
                                 nullptr),
              VEMRIX_OK);
    // The limit is an upper bound because a single token need not produce any text, so a stream
    // without pieces is valid too.
    EXPECT_LE(short_sink.pieces.size(), 1u);
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, StreamsStopOnFalseAndOnTheCancelToken) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    const VemrixGenerationConfig greedy = capi_chat_greedy();
    // An undisturbed run serves as the reference. Every stopped run below must be a prefix of it,
    // and at least three pieces are needed so that stopping on the second really cuts something
    // off.
    CapiChatSink full;
    ASSERT_EQ(
        vemrix_chat_stream(chat, "Tell a story", &greedy, &CapiChatSink::callback, &full, nullptr),
        VEMRIX_OK);
    ASSERT_GE(full.pieces.size(), 3u);

    VemrixCancelToken* token = vemrix_cancel_token_new();
    struct Case {
        const char* what;
        size_t stop_after;
        bool preset;
        size_t cancel_after;
        size_t expected_pieces;
    };
    // The order matters at the end: the last row sets the token from inside the callback, and the
    // check after the loop relies on it still being set. A row added behind it that leaves the
    // token unset would break that check.
    const Case cases[] = {
        {"false on the first piece", 1, false, 0, 1},
        {"false on the second piece", 2, false, 0, 2},
        {"token set before the call", 0, true, 0, 0},
        {"token set inside the callback", 0, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One token is used for all rows, so the mark left by the previous row has to be removed
        // first, or the next stream would end before its first piece.
        vemrix_cancel_token_reset(token);
        if (c.preset) vemrix_cancel_token_cancel(token);
        CapiChatSink sink;
        sink.stop_after = c.stop_after;
        sink.cancel_on = c.cancel_after ? token : nullptr;
        sink.cancel_after = c.cancel_after;
        vemrix_clear_error();
        // Stopping is a normal end and not an error: the call returns OK and leaves the last error
        // empty, whether the callback or the token ended it. A host has to remember for itself
        // that it stopped early.
        EXPECT_EQ(vemrix_chat_stream(chat, "Tell a story", &greedy, &CapiChatSink::callback, &sink,
                                     token),
                  VEMRIX_OK);
        EXPECT_EQ(vemrix_last_error_message(), nullptr);
        // Fatal on a mismatch, which keeps the loop below in range: at most two pieces are
        // expected, and the reference has at least three.
        ASSERT_EQ(sink.pieces.size(), c.expected_pieces);
        for (size_t i = 0; i < sink.pieces.size(); ++i) EXPECT_EQ(sink.pieces[i], full.pieces[i]);
    }
    // The token is the caller's: the call neither resets nor frees it.
    EXPECT_TRUE(vemrix_cancel_token_is_cancelled(token));
    vemrix_cancel_token_free(token);
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, ArgumentsAreCheckedInOrderBeforeAnyWork) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    // 0xFF cannot occur anywhere in UTF-8, so this text is invalid at its second byte.
    const char bad[] = {'h', char(0xFF), 0};
    char* out = reinterpret_cast<char*>(0x1);
    auto cb = &CapiChatSink::callback;
    CapiChatSink sink;
    const VemrixRole roles[] = {VEMRIX_ROLE_USER, VEMRIX_ROLE_ASSISTANT};
    const char* contents[] = {"a", "b"};
    const VemrixRole bad_role[] = {VEMRIX_ROLE_USER, -1};
    const VemrixRole role3[] = {3};
    const char* null_text[] = {nullptr};
    const char* bad_text[] = {"a", bad};

    struct Case {
        const char* what;
        VemrixErrorCode code;
        VemrixErrorCode expected;
    };
    // Texts left untouched by codes 1 and 2 are checked against this one.
    const std::string sentinel = "model_name is required";
    // The calls run while the array is built, from top to bottom; the loop only compares results.
    // Several rows carry two faults to fix the order: a NULL output with a badly encoded message
    // gives 1 and not 2, and a NULL text beside role 3 gives 1 and not 7.
    const Case cases[] = {
        {"send: NULL chat", vemrix_chat_send(nullptr, bad, nullptr, &out), 1},
        {"send: NULL message", vemrix_chat_send(chat, nullptr, nullptr, &out), 1},
        {"send: NULL out", vemrix_chat_send(chat, bad, nullptr, nullptr), 1},
        {"send: message not UTF-8", vemrix_chat_send(chat, bad, nullptr, &out), 2},
        {"history: NULL roles",
         vemrix_chat_send_with_history(chat, nullptr, contents, 1, "m", nullptr, &out), 1},
        {"history: NULL contents",
         vemrix_chat_send_with_history(chat, roles, nullptr, 1, "m", nullptr, &out), 1},
        {"history: NULL before bad UTF-8",
         vemrix_chat_send_with_history(chat, roles, contents, 2, bad, nullptr, nullptr), 1},
        {"history: message not UTF-8",
         vemrix_chat_send_with_history(chat, roles, contents, 2, bad, nullptr, &out), 2},
        {"history: NULL text",
         vemrix_chat_send_with_history(chat, role3, null_text, 1, "m", nullptr, &out), 1},
        {"history: text not UTF-8",
         vemrix_chat_send_with_history(chat, roles, bad_text, 2, "m", nullptr, &out), 2},
        {"stream: NULL callback", vemrix_chat_stream(chat, bad, nullptr, nullptr, &sink, nullptr),
         1},
        {"stream: message not UTF-8", vemrix_chat_stream(chat, bad, nullptr, cb, &sink, nullptr),
         2},
        {"stream history: NULL callback",
         vemrix_chat_stream_with_history(chat, nullptr, nullptr, 0, bad, nullptr, nullptr, &sink,
                                         nullptr),
         1},
        {"stream history: text not UTF-8",
         vemrix_chat_stream_with_history(chat, roles, bad_text, 2, "m", nullptr, cb, &sink,
                                         nullptr),
         2},
        {"conversation: NULL chat", vemrix_chat_conversation_new(nullptr, nullptr), 1},
        {"conversation: NULL out", vemrix_chat_conversation_new(chat, nullptr), 1},
        {"conversation send: NULL", vemrix_chat_conversation_send(nullptr, "m", nullptr, &out), 1},
        {"conversation stream: NULL",
         vemrix_chat_conversation_stream(nullptr, "m", nullptr, cb, &sink, nullptr), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
    // One check covers all the rows, since they share the output pointer and the sink: none of the
    // refused calls wrote a reply or delivered a piece.
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    EXPECT_TRUE(sink.pieces.empty());

    // The untouched last error: set one, then fail with 1 and 2.
    VemrixChat* unused = nullptr;
    // Leaves a known message behind. The two calls that follow fail with 1 and 2, and the message
    // must survive both, so a host cannot rely on the text after these codes.
    ASSERT_EQ(vemrix_chat_new(nullptr, &unused), VEMRIX_ERROR_INVALID_CONFIG);
    EXPECT_EQ(vemrix_chat_send(chat, nullptr, nullptr, &out), 1);
    EXPECT_EQ(vemrix_chat_send(chat, bad, nullptr, &out), 2);
    EXPECT_EQ(capi_chat_last_error(), sentinel);

    // Roles: outside 0..2 is 7 with its text; a NULL text wins over a bad role.
    EXPECT_EQ(vemrix_chat_send_with_history(chat, bad_role, contents, 2, "m", nullptr, &out), 7);
    EXPECT_EQ(capi_chat_last_error(), "Invalid role: -1");
    EXPECT_EQ(
        vemrix_chat_stream_with_history(chat, role3, contents, 1, "m", nullptr, cb, &sink, nullptr),
        7);
    EXPECT_EQ(capi_chat_last_error(), "Invalid role: 3");
    // Checked once more because the role failures happened after the first check.
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    EXPECT_TRUE(sink.pieces.empty());
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, HistoryArraysKeepOnlyWhatFollowsTheLastSystemEntry) {
    std::vector<Message> list;
    // Plain numbers here: 0 is the system role, 1 the user and 2 the assistant. Entries "a" and
    // "b" come before the system entry "c" and are dropped; "c" and the "d" behind it remain, so
    // four entries become two.
    const VemrixRole roles[] = {1, 2, 0, 1};
    const char* texts[] = {"a", "b", "c", "d"};
    ASSERT_EQ(capi::read_history(roles, texts, 4, list), VEMRIX_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].role, Role::System);
    EXPECT_EQ(list[0].content, "c");
    EXPECT_EQ(list[1].role, Role::User);
    EXPECT_EQ(list[1].content, "d");

    // A history with a system entry replaces the chat's own prompt: same reply
    // as a chat built with that prompt.
    VemrixChat* with_p = make_chat("P");
    VemrixChat* with_q = make_chat("Q");
    ASSERT_TRUE(with_p && with_q);
    const VemrixGenerationConfig greedy = capi_chat_greedy();
    char* a = nullptr;
    char* b = nullptr;
    const VemrixRole sys[] = {VEMRIX_ROLE_SYSTEM};
    const char* q[] = {"Q"};
    // This chat was built with "P" but is handed "Q" as history. If both prompts were rendered, or
    // the chat's own one won, the reply could differ from that of the chat built with "Q".
    ASSERT_EQ(vemrix_chat_send_with_history(with_p, sys, q, 1, "Tell a story", &greedy, &a), 0);
    ASSERT_EQ(vemrix_chat_send(with_q, "Tell a story", &greedy, &b), 0);
    EXPECT_STREQ(a, b);
    vemrix_string_free(a);
    vemrix_string_free(b);
    vemrix_chat_free(with_p);
    vemrix_chat_free(with_q);
}

TEST_F(CapiChat, BlockingCallsFromTheCallbackStopWhileTheStreamGoesOn) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    const VemrixGenerationConfig greedy = capi_chat_greedy();
    CapiChatSink sink;
    // The nested call goes to the very chat that is streaming, which is the case a host is most
    // likely to hit when it answers from within its callback.
    sink.nested_chat = chat;
    vemrix_clear_error();
    // The outer stream has to end with OK although the call nested in it failed: the inner error
    // is reported to the inner caller only.
    ASSERT_EQ(
        vemrix_chat_stream(chat, "Tell a story", &greedy, &CapiChatSink::callback, &sink, nullptr),
        VEMRIX_OK);
    EXPECT_EQ(sink.nested_code, VEMRIX_ERROR_PANIC);
    EXPECT_EQ(sink.nested_error.rfind("panic in vemrix_chat_send: ", 0), 0u) << sink.nested_error;
    // Accessors that do not wait still work there.
    EXPECT_EQ(sink.nested_name_len, std::strlen("qwen2.5-0.5b-instruct"));
    // The nested call happens on the first piece, so three or more pieces show that the stream
    // carried on after it.
    EXPECT_GE(sink.pieces.size(), 3u);
    // Afterwards the thread can block again.
    char* out = nullptr;
    EXPECT_EQ(vemrix_chat_send(chat, "hi", &greedy, &out), VEMRIX_OK);
    vemrix_string_free(out);
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, GenerationFailuresCarryCodeFiveAfterTheirPieces) {
    VemrixChat* chat = make_chat(nullptr, "qwen2.5-1.5b");
    ASSERT_NE(chat, nullptr);
    // The marker shows that the pointer is written here: a failure during generation sets it to
    // NULL, whereas refused arguments leave it untouched. A host can therefore not use the pointer
    // alone to tell the two apart.
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(vemrix_chat_send(chat, "story time", nullptr, &out), VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_EQ(out, nullptr);
    const std::string text = capi_chat_last_error();
    EXPECT_EQ(text.rfind("generation failed: ", 0), 0u) << text;

    // A failure at the first step keeps its code and text whether the cancel
    // token is unset, set before the call or absent: a set token stops
    // pieces, not failures.
    VemrixCancelToken* token = vemrix_cancel_token_new();
    // Shared by all the rounds and by the conversation streams below, so one piece from any call
    // checked before it would show up in the emptiness check.
    CapiChatSink sink;
    for (int set = 0; set < 3; ++set) {
        SCOPED_TRACE(set == 0 ? "no token" : set == 1 ? "token unset" : "token set");
        // Set only in the third round and never reset, so the token is still cancelled when the
        // conversation stream uses it further down.
        if (set == 2) vemrix_cancel_token_cancel(token);
        vemrix_clear_error();
        EXPECT_EQ(vemrix_chat_stream(chat, "story time", nullptr, &CapiChatSink::callback, &sink,
                                     set == 0 ? nullptr : token),
                  VEMRIX_ERROR_INFERENCE_FAILED);
        EXPECT_EQ(capi_chat_last_error(), text);
        EXPECT_TRUE(sink.pieces.empty());
        vemrix_clear_error();
        EXPECT_EQ(vemrix_chat_stream_with_history(chat, nullptr, nullptr, 0, "story time", nullptr,
                                                  &CapiChatSink::callback, &sink,
                                                  set == 0 ? nullptr : token),
                  VEMRIX_ERROR_INFERENCE_FAILED);
        EXPECT_EQ(capi_chat_last_error(), text);
    }

    // This chat has no system prompt, so the conversation starts empty. One send and two streams
    // fail on it, and each leaves its user message behind, which gives the length of 3 checked at
    // the end.
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(vemrix_chat_conversation_send(conv, "story time", nullptr, &out), 5);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(vemrix_chat_conversation_stream(conv, "story time", nullptr, &CapiChatSink::callback,
                                              &sink, nullptr),
              5);
    EXPECT_EQ(vemrix_chat_conversation_stream(conv, "story time", nullptr, &CapiChatSink::callback,
                                              &sink, token),
              5);
    vemrix_cancel_token_free(token);
    // The user messages stay; no reply.
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 3u);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, ConversationsKeepTheirHistoryAndOutliveTheChat) {
    VemrixChat* chat = make_chat("P");
    ASSERT_NE(chat, nullptr);
    const VemrixGenerationConfig greedy = capi_chat_greedy();
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 1u);  // System P

    char* reply = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_send(conv, "Tell a story", &greedy, &reply), VEMRIX_OK)
        << capi_chat_last_error();
    // Refers to the vector inside the handle and not to its elements, so it follows the
    // conversation as it grows and is cleared. It must not be used once the conversation is freed.
    const std::vector<Message>& m = conv->conversation.messages;
    // The system message, the user message and the reply. Asserted fatally because the next lines
    // index up to entry 2.
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 3u);
    EXPECT_EQ(m[1].content, "Tell a story");
    EXPECT_EQ(m[2].role, Role::Assistant);
    EXPECT_EQ(m[2].content, reply);
    // Same as a one-shot reply: the first turn has no history yet.
    char* one_shot = nullptr;
    // Sent after the conversation's turn, so it also shows that the stored turn does not leak into
    // one-shot calls on the same chat.
    ASSERT_EQ(vemrix_chat_send(chat, "Tell a story", &greedy, &one_shot), VEMRIX_OK);
    EXPECT_STREQ(reply, one_shot);
    vemrix_string_free(reply);
    vemrix_string_free(one_shot);

    // A stream stopped on its second piece stores both pieces, untrimmed.
    CapiChatSink sink;
    sink.stop_after = 2;
    ASSERT_EQ(vemrix_chat_conversation_stream(conv, "two", &greedy, &CapiChatSink::callback, &sink,
                                              nullptr),
              VEMRIX_OK);
    // A stopped stream still counts as a turn: the user message and the partial reply take the
    // length from 3 to 5.
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 5u);
    EXPECT_EQ(m[3].content, "two");
    EXPECT_EQ(m[4].content, sink.pieces.at(0) + sink.pieces.at(1));

    // Cancelled before any piece: only the user message.
    VemrixCancelToken* token = vemrix_cancel_token_new();
    vemrix_cancel_token_cancel(token);
    CapiChatSink none;
    ASSERT_EQ(vemrix_chat_conversation_stream(conv, "three", &greedy, &CapiChatSink::callback,
                                              &none, token),
              VEMRIX_OK);
    EXPECT_TRUE(none.pieces.empty());
    // 5 plus the user message. No empty assistant entry is stored, so from here on the history no
    // longer alternates strictly between user and assistant.
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 6u);
    vemrix_cancel_token_free(token);

    // A flag of 1 keeps the system message and drops the rest; 0, used next, drops that too.
    vemrix_chat_conversation_clear(conv, 1);
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 1u);
    EXPECT_EQ(m[0].content, "P");
    vemrix_chat_conversation_clear(conv, 0);
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 0u);
    vemrix_chat_conversation_clear(nullptr, 1);
    EXPECT_EQ(vemrix_chat_conversation_len(nullptr), 0u);
    vemrix_chat_conversation_free(nullptr);

    // Cleared: the chat's prompt is added while rendering, not stored.
    ASSERT_EQ(vemrix_chat_conversation_send(conv, "Tell a story", &greedy, &reply), VEMRIX_OK);
    // The user message and the reply only. The system prompt would make it 3 if rendering stored
    // it.
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 2u);
    vemrix_string_free(reply);

    // A second conversation, then the chat goes.
    VemrixConversation* other = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &other), VEMRIX_OK);
    // The conversations are separate handles and are still owned by the caller after this; each
    // needs its own free at the end.
    vemrix_chat_free(chat);

    const char bad[] = {char(0xFF), 0};
    struct Case {
        const char* what;
        VemrixConversation* conv;
        const char* message;
        bool stream;
        VemrixErrorCode code;
        bool sets_error;
    };
    // The first two faults share code 1, so sets_error tells them apart. The order is NULL
    // arguments, then the freed chat, then the encoding: the badly encoded message gets 1 with a
    // text and not 2, and the NULL message gets 1 without one.
    const Case cases[] = {
        {"send", conv, "again", false, 1, true},
        {"stream", conv, "again", true, 1, true},
        {"send, message not UTF-8: the freed chat first", other, bad, false, 1, true},
        {"stream, NULL message: own arguments first", other, nullptr, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vemrix_clear_error();
        char* out = reinterpret_cast<char*>(0x1);
        CapiChatSink s;
        const VemrixErrorCode code =
            c.stream ? vemrix_chat_conversation_stream(c.conv, c.message, &greedy,
                                                       &CapiChatSink::callback, &s, nullptr)
                     : vemrix_chat_conversation_send(c.conv, c.message, &greedy, &out);
        EXPECT_EQ(code, c.code);
        // The pointer keeps its marker on this failure, as it does for refused arguments.
        EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
        if (c.sets_error)
            EXPECT_EQ(capi_chat_last_error(), "Parent chat has been freed");
        else
            EXPECT_EQ(vemrix_last_error_message(), nullptr);
    }
    // Length, clearing and freeing still work; the history is unchanged.
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 2u);
    EXPECT_EQ(vemrix_chat_conversation_len(other), 1u);
    vemrix_chat_conversation_clear(other, 0);
    EXPECT_EQ(vemrix_chat_conversation_len(other), 0u);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_conversation_free(other);
}

// Two threads on one conversation, one sending and one streaming: the calls
// take turns, so the history is whole turns in some order (each user message
// followed by its own reply) and each caller got the reply stored after its
// message. The stream callback reads the length of its own conversation.
TEST_F(CapiChat, CallsOnOneConversationTakeTurns) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    const VemrixGenerationConfig greedy = capi_chat_greedy(6);
    constexpr size_t kTurns = 4;
    // Hides the base callback with one that first records the length and then passes the piece on.
    // Reading the length inside the callback also shows that this accessor does not wait for the
    // running turn, which would hang here.
    struct LenSink : CapiChatSink {
        VemrixConversation* conv = nullptr;
        // After two finished turns the history holds 4 messages, and the message of the running
        // turn makes it 5. An even length would mean that another call added a message in between.
        std::vector<size_t> lens;  // odd while our turn runs: history + our message
        static bool callback(const char* piece, void* user) {
            auto* self = static_cast<LenSink*>(user);
            self->lens.push_back(vemrix_chat_conversation_len(self->conv));
            return CapiChatSink::callback(piece, user);
        }
    };
    std::vector<std::string> sent_replies;
    std::vector<std::string> streamed_replies;
    std::vector<size_t> stream_lens;
    // Each thread writes only to its own vectors, which are read after both joins, so they need no
    // lock. A failed call ends the thread early, and the size checks after the joins report it.
    std::thread sender([&] {
        for (size_t i = 0; i < kTurns; ++i) {
            char* r = nullptr;
            if (vemrix_chat_conversation_send(conv, "sent", &greedy, &r) != VEMRIX_OK) return;
            sent_replies.emplace_back(r);
            vemrix_string_free(r);
        }
    });
    std::thread streamer([&] {
        for (size_t i = 0; i < kTurns; ++i) {
            // Built inside the thread and anew for each turn, so it records the streaming thread
            // as its caller and starts with no pieces.
            LenSink sink;
            sink.conv = conv;
            if (vemrix_chat_conversation_stream(conv, "streamed", &greedy, &LenSink::callback,
                                                &sink, nullptr) != VEMRIX_OK)
                return;
            streamed_replies.push_back(sink.joined());
            stream_lens.insert(stream_lens.end(), sink.lens.begin(), sink.lens.end());
        }
    });
    sender.join();
    streamer.join();
    ASSERT_EQ(sent_replies.size(), kTurns) << capi_chat_last_error();
    ASSERT_EQ(streamed_replies.size(), kTurns) << capi_chat_last_error();
    for (size_t len : stream_lens) EXPECT_EQ(len % 2, 1u) << "another call ran inside a stream";

    const std::vector<Message>& m = conv->conversation.messages;
    // Two threads with 4 turns of 2 messages each give 16. The chat has no system prompt, so the
    // first user message is at index 0 and the pairs below line up.
    ASSERT_EQ(vemrix_chat_conversation_len(conv), 4 * kTurns);
    std::vector<std::string> stored_sent, stored_streamed;
    for (size_t i = 0; i + 1 < m.size(); i += 2) {
        SCOPED_TRACE(i);
        ASSERT_EQ(m[i].role, Role::User);
        ASSERT_EQ(m[i + 1].role, Role::Assistant);
        // Sorts the pairs by who asked, keeping their order. Each list must equal what its thread
        // received, which fixes the pairing and the order within a thread but allows any
        // interleaving of the two.
        if (m[i].content == "sent") {
            stored_sent.push_back(m[i + 1].content);
        } else {
            EXPECT_EQ(m[i].content, "streamed");
            stored_streamed.push_back(m[i + 1].content);
        }
    }
    EXPECT_EQ(stored_sent, sent_replies);
    EXPECT_EQ(stored_streamed, streamed_replies);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

TEST_F(CapiChat, ChatsWithoutSystemPromptStartEmptyAndServeThreadsAtOnce) {
    VemrixChat* chat = make_chat();
    ASSERT_NE(chat, nullptr);
    VemrixConversation* conv = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_len(conv), 0u);  // never the template's default
    // An empty string is not the same as NULL: it is stored as a system message without text, so
    // the length checked below is 1 and not 0.
    VemrixChat* empty = make_chat("");
    VemrixConversation* conv2 = nullptr;
    ASSERT_EQ(vemrix_chat_conversation_new(empty, &conv2), VEMRIX_OK);
    EXPECT_EQ(vemrix_chat_conversation_len(conv2), 1u);  // an empty system prompt counts
    vemrix_chat_conversation_free(conv2);
    vemrix_chat_free(empty);

    // One chat, several threads, each its own conversation; the same greedy
    // reply as an empty host history (no system message either), while a
    // one-shot reply puts the template's default system prompt first.
    const VemrixGenerationConfig greedy = capi_chat_greedy();
    char* expected = nullptr;
    ASSERT_EQ(vemrix_chat_send_with_history(chat, nullptr, nullptr, 0, "Tell a story", &greedy,
                                            &expected),
              VEMRIX_OK);
    char* one_shot = nullptr;
    ASSERT_EQ(vemrix_chat_send(chat, "Tell a story", &greedy, &one_shot), VEMRIX_OK);
    // Proves that the two routes really render different prompts. Without a difference here, the
    // comparison with the threads could not tell which route a conversation takes.
    EXPECT_STRNE(one_shot, expected);
    vemrix_string_free(one_shot);
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<std::string> got(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        // The index is copied because the loop goes on changing it while the thread runs; the rest
        // is captured by reference and outlives the joins.
        threads.emplace_back([&, i] {
            VemrixConversation* c = nullptr;
            if (vemrix_chat_conversation_new(chat, &c) != VEMRIX_OK) return;
            char* r = nullptr;
            if (vemrix_chat_conversation_send(c, "Tell a story", &greedy, &r) == VEMRIX_OK) {
                got[i] = r;
                vemrix_string_free(r);
            }
            vemrix_chat_conversation_free(c);
        });
    }
    // Streams at the same time: each caller's callback runs on that caller's thread.
    std::vector<CapiChatSink> sinks(3);
    // The sink is captured by reference, which refers to the element in the vector and stays valid
    // after this round of the loop.
    for (auto& sink : sinks) {
        threads.emplace_back([&] {
            // The sinks were constructed on the main thread, so the default would be wrong here
            // and each piece would count as delivered on the wrong thread.
            sink.caller = std::this_thread::get_id();
            EXPECT_EQ(
                vemrix_chat_stream_with_history(chat, nullptr, nullptr, 0, "Tell a story", &greedy,
                                                &CapiChatSink::callback, &sink, nullptr),
                VEMRIX_OK);
        });
    }
    // All threads are joined before the results are read and before the chat, the expected text
    // and the sinks go away, since the threads use them.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    for (const auto& sink : sinks) {
        EXPECT_FALSE(sink.wrong_thread);
        // The expected text comes from a whole reply, which is trimmed, so it is searched for
        // within the streamed text and not compared for equality.
        EXPECT_NE(sink.joined().find(expected), std::string::npos);
    }
    vemrix_string_free(expected);
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

}  // namespace
}  // namespace vemrix
