#include "engine/generation/generation_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/base/log.h"
#include "engine/generation/decoder_generator.h"
#include "engine/generation/generation_job.h"
#include "engine/generation/scripted_decoder_model.h"

namespace vemrix {
namespace {

using namespace std::chrono_literals;
using scripted_model::ScriptedModel;

struct LoopTestStream {
    std::vector<GeneratedToken> prompt;
    std::vector<GeneratedToken> generated;
    std::optional<std::string> error;
    bool error_was_last = true;

    std::vector<uint32_t> generated_ids() const {
        std::vector<uint32_t> ids;
        for (const auto& t : generated) ids.push_back(t.id);
        return ids;
    }
    std::string text() const {
        std::string s;
        for (const auto& t : generated) s += t.text;
        return s;
    }
};

LoopTestStream loop_test_drain(TokenReceiver rx) {
    LoopTestStream out;
    while (auto item = rx.recv()) {
        if (out.error) out.error_was_last = false;
        if (!item->ok()) {
            out.error = item->error().to_string();
            continue;
        }
        GeneratedToken t = std::move(*item).value();
        EXPECT_TRUE(t.kind == TokenKind::Prompt ? out.generated.empty() : true)
            << "prompt item after generated";
        (t.kind == TokenKind::Prompt ? out.prompt : out.generated).push_back(std::move(t));
    }
    return out;
}

LoopTestStream loop_test_run(const std::shared_ptr<ScriptedModel>& model,
                             std::vector<uint32_t> prompt, const GenerationConfig& config,
                             CancelFlag cancel = nullptr) {
    auto gen = DecoderGenerator::create(model);
    EXPECT_TRUE(gen.ok());
    auto rx = gen->generate_stream_ids(std::move(prompt), config, std::move(cancel));
    EXPECT_TRUE(rx.ok());
    return loop_test_drain(std::move(rx).value());
}

GenerationConfig loop_test_greedy(std::optional<size_t> max_new) {
    GenerationConfig c;
    c.max_new_tokens = max_new;
    c.max_length = 64;
    return c;
}

TEST(GenerationLoop, GreedyRunEchoesThePromptAndFollowsTheModel) {
    auto model = std::make_shared<ScriptedModel>();
    // Prompt [BOS, Once, upon] at positions 0..2; generation starts after position 2.
    model->script = {0, 0, 261, 378, 1, 300};
    const auto s = loop_test_run(model, {1, 403, 407}, loop_test_greedy(4));
    ASSERT_FALSE(s.error) << *s.error;
    ASSERT_EQ(s.prompt.size(), 2u);  // the BOS id is not echoed
    EXPECT_EQ(s.prompt[0].id, 403u);
    EXPECT_EQ(s.prompt[0].text, "Once");  // decoded alone, special tokens kept
    EXPECT_EQ(s.generated_ids(), (std::vector<uint32_t>{261, 378, 1, 300}));
    // The BOS id generated mid-run is an ordinary token here (kept, not a stop).
    EXPECT_EQ(s.text(), scripted_model::stories_tokenizer()
                            .decode(std::vector<uint32_t>{261, 378, 1, 300}, false)
                            .value());
    std::lock_guard lock(model->mu);
    EXPECT_TRUE(model->violations.empty()) << model->violations.front();
    // Prefill of 3, then one call per fed token; the last token, whose logits
    // nobody would read, is not fed.
    ASSERT_EQ(model->calls.size(), 4u);
    EXPECT_EQ(model->calls[0].tokens, 3u);
    EXPECT_EQ(model->calls[1].tokens, 1u);
    EXPECT_EQ(model->calls[1].offset, 3u);
    EXPECT_EQ(model->calls[1].mask_shape, (std::vector<size_t>{1, 4}));
    EXPECT_EQ(model->cache_requests, (std::vector<size_t>{7}));
}

TEST(GenerationLoop, LegacyPrefillPutsEveryPromptTokenInTheCacheOnce) {
    auto model = std::make_shared<ScriptedModel>();
    model->loop = GenerationLoop::Legacy;
    for (const size_t n : {1u, 4u}) {
        {
            std::lock_guard lock(model->mu);
            model->calls.clear();
            model->cache_requests.clear();
        }
        std::vector<uint32_t> prompt(n, 300);
        const auto s = loop_test_run(model, prompt, loop_test_greedy(3));
        ASSERT_FALSE(s.error) << *s.error;
        EXPECT_EQ(s.generated.size(), 3u);
        std::lock_guard lock(model->mu);
        EXPECT_TRUE(model->violations.empty()) << model->violations.front();
        ASSERT_EQ(model->calls.size(), 3u);  // one prefill pass, two decodes (not the last)
        EXPECT_EQ(model->calls[0].tokens, n);
        EXPECT_EQ(model->calls[0].mask_shape, (std::vector<size_t>{1, n}));
        EXPECT_EQ(model->calls[1].cache_before, n);
        EXPECT_EQ(model->calls[1].offset, n);
        EXPECT_EQ(model->cache_requests, (std::vector<size_t>{n + 3 + 1}));
    }
}

TEST(GenerationLoop, StopTokensAndLimitsEndTheRunWithoutAnError) {
    struct Case {
        const char* name;
        std::vector<uint32_t> script;
        std::optional<size_t> max_new;
        size_t max_length;
        size_t context;
        std::unordered_set<uint32_t> stops;
        std::vector<uint32_t> expect;
        size_t cache_request;
        size_t forwards;  // prefill + decodes: a token that ends the run is not fed
    };
    const std::vector<Case> cases = {
        {"stop at step 0", {0, 2}, 5, 64, 512, {2}, {}, 7, 1},
        {"stop later", {0, 300, 301, 2}, 5, 64, 512, {2}, {300, 301}, 7, 3},
        {"max_new_tokens 0", {0, 300}, 0, 64, 512, {2}, {}, 2, 1},
        {"max_new_tokens used up", {0, 300, 301, 302}, 2, 64, 512, {2}, {300, 301}, 4, 2},
        {"max_length reached",
         {0, 300, 301, 302, 303},
         std::nullopt,
         4,
         512,
         {2},
         {300, 301},
         4,
         2},
        {"prompt at max_length", {0, 300}, std::nullopt, 2, 512, {2}, {}, 2, 1},
        {"context limit", {0, 300, 301, 302, 303}, 50, 64, 3, {2}, {300}, 3, 1},
        {"huge max_new_tokens capped by the context",
         {0, 300, 301, 302, 303, 304},
         size_t{1} << 60,
         64,
         6,
         {},
         {300, 301, 302, 303},
         6,
         4},
        {"max_new_tokens overflow",
         {0, 300, 301, 302, 303},
         ~size_t{0},
         64,
         5,
         {},
         {300, 301, 302},
         5,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<ScriptedModel>();
        model->script = c.script;
        model->context_limit = c.context;
        model->bos = std::nullopt;
        model->stops = c.stops;
        GenerationConfig cfg = loop_test_greedy(c.max_new);
        cfg.max_length = c.max_length;
        const auto r = loop_test_run(model, {0, 1}, cfg);
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.prompt.size(), 2u);
        EXPECT_EQ(r.generated_ids(), c.expect);
        std::lock_guard lock(model->mu);
        EXPECT_EQ(model->cache_requests, std::vector<size_t>{c.cache_request});
        EXPECT_EQ(model->forwards.load(), c.forwards);
        EXPECT_TRUE(model->violations.empty());
    }
}

TEST(GenerationLoop, FailuresBecomeTheLastItem) {
    struct Case {
        const char* name;
        std::vector<uint32_t> prompt;
        std::function<void(ScriptedModel&, GenerationConfig&)> setup;
        size_t prompt_items;
        size_t generated_items;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty prompt",
         {},
         [](ScriptedModel&, GenerationConfig&) {},
         0,
         0,
         "cannot generate from empty prompt"},
        {"cache refused",
         {300},
         [](ScriptedModel& m, GenerationConfig&) { m.fail_cache = "no room"; },
         0,
         0,
         "no room"},
        {"no cpu operations",
         {300},
         [](ScriptedModel& m, GenerationConfig&) { m.cpu = false; },
         0,
         0,
         "Model does not support CPU execution"},
        {"beam search",
         {300, 301},
         [](ScriptedModel&, GenerationConfig& c) { c.strategy = BeamSearch{2}; },
         2,
         0,
         "Beam search is not supported in this generator."},
        {"top_k 0 leaves nothing to draw",
         {300},
         [](ScriptedModel&, GenerationConfig& c) {
             c.strategy = Sample{0, std::nullopt, std::nullopt, 1.0f};
         },
         1,
         0,
         ""},
        {"min_p above 1",
         {300},
         [](ScriptedModel&, GenerationConfig& c) {
             c.strategy = Sample{std::nullopt, std::nullopt, 1.5f, 1.0f};
         },
         1,
         0,
         ""},
        {"invariant stop in a decode step",
         {300},
         [](ScriptedModel& m, GenerationConfig&) { m.throw_at_forward = 3; },
         1,
         3,
         "scripted layer stop"},
        {"invariant stop in prefill",
         {300},
         [](ScriptedModel& m, GenerationConfig&) { m.throw_at_forward = 0; },
         0,
         0,
         "scripted layer stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<ScriptedModel>();
        model->bos = std::nullopt;
        GenerationConfig cfg = loop_test_greedy(10);
        c.setup(*model, cfg);
        const auto s = loop_test_run(model, c.prompt, cfg);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_TRUE(s.error_was_last);
        if (!c.error.empty()) {
            EXPECT_NE(s.error->find(c.error), std::string::npos) << *s.error;
        }
        EXPECT_EQ(s.prompt.size(), c.prompt_items);
        EXPECT_EQ(s.generated.size(), c.generated_items);
    }
}

TEST(GenerationLoop, CharactersSplitOverByteTokensGoOutWhole) {
    auto model = std::make_shared<ScriptedModel>();
    model->bos = std::nullopt;
    // " the" then the three byte tokens of U+20AC, then "▁a", then a lone
    // leading byte of a four-byte character at the very end.
    model->script = {300, 229, 133, 175, 261, 243};
    const auto s = loop_test_run(model, {403}, loop_test_greedy(6));
    ASSERT_FALSE(s.error) << *s.error;
    // The two continuation bytes add no text; what the decoder still holds
    // when the run ends is the last piece.
    ASSERT_EQ(s.generated.size(), 4u);
    const auto& tok = scripted_model::stories_tokenizer();
    EXPECT_EQ(s.generated[1].text, "\xE2\x82\xAC");
    EXPECT_EQ(s.generated[1].id, 175u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(s.generated[i].text.find("\xEF\xBF\xBD"), std::string::npos) << i;
    EXPECT_EQ(s.generated[3].text, "\xEF\xBF\xBD");  // the full decode's rendering
    EXPECT_EQ(s.generated[3].id, 243u);
    EXPECT_EQ(s.text(),
              tok.decode(std::vector<uint32_t>{300, 229, 133, 175, 261, 243}, false).value());
}

// GPT-2's table from bytes to the characters of a byte-level vocabulary.
std::string loop_test_byte_level_char(unsigned char b) {
    std::vector<int> bytes;
    for (int c = '!'; c <= '~'; ++c) bytes.push_back(c);
    for (int c = 0xA1; c <= 0xAC; ++c) bytes.push_back(c);
    for (int c = 0xAE; c <= 0xFF; ++c) bytes.push_back(c);
    int extra = 0;
    char32_t cp = 0;
    bool found = false;
    for (int c : bytes)
        if (c == b) found = true;
    if (found) {
        cp = b;
    } else {
        for (int c = 0; c < 256; ++c) {
            bool listed = false;
            for (int x : bytes) listed |= x == c;
            if (listed) continue;
            if (c == b) cp = 256 + extra;
            ++extra;
        }
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Whatever a generation produces, the pieces of its stream join to the decode
// of all its generated ids, held-back text included: characters cut by the
// end of the run, a genuine U+FFFD at the end, an invalid byte amid the text,
// for a byte-fallback vocabulary and for a byte-level one (the Qwen2
// vocabulary).
TEST(GenerationLoop, PiecesJoinToTheDecodeOfEveryGeneratedId) {
    const auto qwen = tokenizer::Tokenizer::from_file(
        std::string(VEMRIX_TEST_DATA_DIR) + "/tokenizer/golden/tokenizers/qwen3/tokenizer.json");
    ASSERT_TRUE(qwen.ok()) << qwen.error().to_string();
    auto byte_ids = [&](std::string_view text) {
        std::vector<uint32_t> ids;
        for (unsigned char b : text) {
            const auto id = qwen->token_to_id(loop_test_byte_level_char(b));
            EXPECT_TRUE(id.has_value()) << int(b);
            ids.push_back(id.value_or(0));
        }
        return ids;
    };
    auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        const tokenizer::Tokenizer* tok;  // nullptr: stories260k
        std::vector<uint32_t> ids;
        size_t min_pieces;
    };
    // Three letters, five whole CJK characters and two bytes of a sixth, one
    // byte per token: 20 ids whose last 17 are parts of characters.
    const std::vector<uint32_t> cut =
        join(byte_ids("xyz"), byte_ids("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"
                                       "\xE4\xB8\xAD\xE6\x96"));
    const std::vector<Case> cases = {
        {"byte level: a character cut by the end", &*qwen, cut, 2},
        {"byte level: a genuine U+FFFD at the end", &*qwen, byte_ids("ab\xEF\xBF\xBD"), 2},
        {"byte level: an invalid byte in the middle", &*qwen,
         byte_ids("a\xE4\xBD"
                  "b\xE4"),
         2},
        // stories260k: byte token of b is id b + 3.
        {"byte fallback: whole characters over byte tokens",
         nullptr,
         {261, 0xC3 + 3, 0xA9 + 3, 0xE2 + 3, 0x82 + 3, 0xAC + 3, 430},
         3},
        {"byte fallback: a genuine U+FFFD at the end",
         nullptr,
         {261, 0xEF + 3, 0xBF + 3, 0xBD + 3},
         2},
        {"byte fallback: a character cut by the end", nullptr, {261, 430, 0xE2 + 3, 0x82 + 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<ScriptedModel>();
        model->tok = c.tok;
        model->bos = std::nullopt;
        model->stops = {};
        // The prompt is position 0; each generated id follows the one before it.
        model->script = c.ids;
        const auto s = loop_test_run(model, {300}, loop_test_greedy(c.ids.size()));
        ASSERT_FALSE(s.error) << *s.error;
        {
            std::lock_guard lock(model->mu);
            EXPECT_TRUE(model->violations.empty());
        }
        const auto& tok = c.tok ? *c.tok : scripted_model::stories_tokenizer();
        const std::string full = tok.decode(c.ids, false).value();
        EXPECT_EQ(s.text(), full);
        EXPECT_GE(s.generated.size(), c.min_pieces);
        for (const auto& t : s.generated) EXPECT_FALSE(t.text.empty());
        // The last item carries the last id.
        ASSERT_FALSE(s.generated.empty());
        EXPECT_EQ(s.generated.back().id, c.ids.back());
    }
}

// A stop token ends the run: the text held before it goes out all the same,
// and the stop token itself is neither sent nor fed.
TEST(GenerationLoop, AStopTokenFlushesTheHeldText) {
    auto model = std::make_shared<ScriptedModel>();
    model->bos = std::nullopt;
    model->script = {261, 0xE2 + 3, 0x82 + 3, 2};  // "▁a", two bytes of U+20AC, then </s>
    const auto s = loop_test_run(model, {300}, loop_test_greedy(10));
    ASSERT_FALSE(s.error) << *s.error;
    const auto& tok = scripted_model::stories_tokenizer();
    EXPECT_EQ(s.text(), tok.decode(std::vector<uint32_t>{261, 0xE2 + 3, 0x82 + 3}, false).value());
    ASSERT_EQ(s.generated.size(), 2u);
    EXPECT_EQ(s.generated.back().id, 0x82u + 3);
    EXPECT_EQ(model->forwards.load(), 4u);  // prefill + three decodes; </s> is not fed
}

TEST(GenerationLoop, SeededSamplingRepeatsExactly) {
    auto model = std::make_shared<ScriptedModel>();
    GenerationConfig cfg = loop_test_greedy(24);
    cfg.strategy = Sample{std::nullopt, std::nullopt, std::nullopt, 8.0f};
    cfg.seed = 1234;
    model->stops = {};
    const auto a = loop_test_run(model, {1, 300}, cfg);
    const auto b = loop_test_run(model, {1, 300}, cfg);
    ASSERT_FALSE(a.error || b.error);
    EXPECT_EQ(a.generated_ids(), b.generated_ids());
    cfg.seed = 99;
    const auto c = loop_test_run(model, {1, 300}, cfg);
    EXPECT_NE(a.generated_ids(), c.generated_ids());
}

TEST(GenerationLoop, CancelEndsTheStreamWithinOneToken) {
    auto model = std::make_shared<ScriptedModel>();
    model->stops = {};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Forward call 3 is the decode of the third generated token.
    model->on_decode = [flag](size_t n) {
        if (n == 3) flag->store(true);
    };
    const auto s = loop_test_run(model, {1, 300}, loop_test_greedy(50), flag);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.generated.size(), 3u);
    EXPECT_EQ(model->forwards.load(), 4u);

    auto set = std::make_shared<std::atomic<bool>>(true);
    const auto none = loop_test_run(model, {1, 300}, loop_test_greedy(50), set);
    EXPECT_TRUE(none.prompt.empty() && none.generated.empty() && !none.error);
}

TEST(GenerationLoop, FullChannelHoldsTheProducerAndADroppedReceiverEndsIt) {
    auto model = std::make_shared<ScriptedModel>();
    model->stops = {};
    model->bos = std::nullopt;
    std::weak_ptr<ScriptedModel> watch = model;
    {
        auto gen = DecoderGenerator::create(model).value();
        auto rx = gen.generate_stream_ids({300, 301}, loop_test_greedy(200)).value();
        // 2 prompt items + 30 generated fill the channel; the 31st generated
        // token is then decoded and its item waits at the send.
        for (int i = 0; i < 2000 && rx.size() < kTokenChannelCapacity; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(rx.size(), kTokenChannelCapacity);
        const size_t held = model->forwards.load();
        EXPECT_EQ(held, 1u + 30u);
        ASSERT_TRUE(rx.recv().has_value());
        for (int i = 0; i < 2000 && model->forwards.load() == held; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(model->forwards.load(), held + 1);
        EXPECT_EQ(rx.size(), kTokenChannelCapacity);
    }  // receiver and generator dropped mid-generation
    model.reset();
    for (int i = 0; i < 5000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired()) << "the job still holds the model";
    for (int i = 0; i < 5000 && running_generation_jobs() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running_generation_jobs(), 0u);
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// A GPU backend double: prefill favours 300, each decode favours the id
// written last + 1; records the ids written.
class LoopTestGpuDouble final : public GpuDecoderBackend {
  public:
    mutable std::vector<uint32_t> written;
    mutable size_t decodes = 0;
    static std::vector<float> favour(uint32_t id) {
        std::vector<float> l(scripted_model::kVocab, 0.0f);
        l[id] = 1.0f;
        return l;
    }
    Result<std::unique_ptr<GpuTokenInput>> new_token_input() const override {
        return std::make_unique<GpuTokenInput>(GpuTensor{});
    }
    Status set_token(GpuTokenInput&, uint32_t id) const override {
        written.push_back(id);
        return ok_status();
    }
    Result<std::vector<float>> prefill(const DecoderLanguageModel&, const Array<uint32_t>&,
                                       KVCache&) const override {
        return favour(300);
    }
    Result<std::vector<float>> decode_one(const GpuTokenInput&, const DecoderLanguageModel&,
                                          KVCache&) const override {
        ++decodes;
        return favour(written.back() + 1);
    }
};

TEST(GenerationLoop, DrivesAGpuBackendThroughTheDispatchAndLogsTheRun) {
    auto model = std::make_shared<ScriptedModel>();
    model->stops = {};
    auto gpu = std::make_shared<LoopTestGpuDouble>();
    auto [tx, rx] = make_token_channel();
    log::ScopedCapture capture(log::Level::Debug);
    Status st = generation_loop(loop_test_greedy(3), {1, 403}, model, std::move(tx),
                                AnyDecoderBackend(gpu), nullptr);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    const auto s = loop_test_drain(std::move(rx));
    EXPECT_EQ(s.generated_ids(), (std::vector<uint32_t>{300, 301, 302}));
    EXPECT_EQ(gpu->written, (std::vector<uint32_t>{300, 301}));  // the last token is not fed
    EXPECT_EQ(gpu->decodes, 2u);
    EXPECT_EQ(model->forwards.load(), 0u);  // nothing ran on the CPU
    EXPECT_EQ(capture.sink().count_containing("generation setup: prompt_len=2, max_len=5, "
                                              "cache_capacity=5, loop=Pipelined, backend=GPU"),
              1u);
}

TEST(GenerationLoop, AReceiverDroppedBeforeTheFirstItemEndsTheRunAfterPrefill) {
    auto model = std::make_shared<ScriptedModel>();
    auto [tx, rx] = make_token_channel();
    rx.close();
    log::ScopedCapture capture(log::Level::Debug);
    Status st = generation_loop(loop_test_greedy(5), {1, 403, 407}, model, std::move(tx),
                                AnyDecoderBackend(), nullptr);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(model->forwards.load(), 1u);  // setup and prefill ran, nothing after
    EXPECT_EQ(capture.sink().count_containing("receiver dropped, stopping generation"), 1u);
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// A process that exits while a generation runs (its stream still held)
// asks the job to stop and waits for it: the exit completes normally.
TEST(GenerationJobDeathTest, ExitWhileAGenerationRunsEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The test tokenizer is a static of its own: made before the job
            // starts, it is destroyed after the exit has waited for the job.
            (void)scripted_model::stories_tokenizer();
            auto model = std::make_shared<ScriptedModel>();
            model->stops = {};
            model->on_decode = [](size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            };
            auto gen = DecoderGenerator::create(model).value();
            static TokenReceiver held;
            held = gen.generate_stream_ids({300, 301}, loop_test_greedy(1000000)).value();
            for (int i = 0; i < 5; ++i) (void)held.recv();
            std::exit(running_generation_jobs() == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), ::testing::_);
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// A process that exits while a generation waits at a full channel (its
// reader holds the stream but reads no more) wakes that generation: the exit
// ends it at once instead of waiting out its limit with the job still alive.
TEST(GenerationJobDeathTest, ExitWakesAGenerationWaitingAtAFullChannel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            (void)scripted_model::stories_tokenizer();
            static TokenReceiver held;
            // Registered before the generation jobs' own exit step, so it runs
            // after it: exit code 3 when no job is left.
            std::atexit([] { std::_Exit(running_generation_jobs() == 0 ? 3 : 4); });
            auto model = std::make_shared<ScriptedModel>();
            model->stops = {};
            auto gen = DecoderGenerator::create(model).value();
            held = gen.generate_stream_ids({300, 301}, loop_test_greedy(1000)).value();
            for (int i = 0; i < 5000 && held.size() < kTokenChannelCapacity; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // now waiting at its send
            std::exit(held.size() == kTokenChannelCapacity ? 0 : 5);
        },
        ::testing::ExitedWithCode(3), ::testing::_);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vemrix
