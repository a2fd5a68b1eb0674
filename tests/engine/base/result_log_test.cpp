/*
 * Exercises the result type and the logger. The result tests build short call chains in which an
 * error made at the bottom must come out at the top unchanged, whether it is plain text or a typed
 * failure. The log tests share one process-wide sink, so a test that replaces it must put the
 * former one back before it ends. The last test uses child processes, because the starting sink is
 * chosen from the environment when a process first logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/log.h"
#include "engine/base/result.h"

namespace vemrix {
namespace {

Result<int> parse_positive(int v) {
    // Zero is refused along with negatives, which is what makes check(0) fail below.
    if (v <= 0) return make_error("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    // On an error the macro returns it from this function at once, so -1 never reaches the
    // multiplication; otherwise x holds the value, and 4 gives 8.
    VEMRIX_TRY(int x, parse_positive(v));
    return 2 * x;
}

Status check(int v) {
    // Only the outcome matters here: the int is dropped, while an error passes from a Result<int>
    // into a Status.
    VEMRIX_TRY_STATUS(parse_positive(v));
    return {};
}

TEST(Result, PropagatesErrorsAndValues) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not positive: -1");
    EXPECT_TRUE(check(1).ok());
    EXPECT_FALSE(check(0).ok());
    EXPECT_THROW((void)r.value(), InvariantError);
}

// A typed failure, as the task families have: a kind and its text.
struct ParseFailure {
    enum class Kind { Empty, Negative } kind;
    // Result takes its text for a typed error from here: value() on an Empty failure ends its
    // message with "empty".
    std::string to_string() const { return kind == Kind::Empty ? "empty" : "negative"; }
};

Result<int, ParseFailure> parse_count(const std::string& text) {
    // Empty text has to be caught before the conversion, since std::stoi would throw
    // std::invalid_argument instead of giving a typed failure.
    if (text.empty()) return ParseFailure{ParseFailure::Kind::Empty};
    if (text[0] == '-') return ParseFailure{ParseFailure::Kind::Negative};
    return std::stoi(text);
}

Result<void, ParseFailure> check_count(const std::string& text) {
    // The value types differ (int and void) but the error type is the same, so the kind arrives at
    // the caller intact.
    VEMRIX_TRY(int n, parse_count(text));
    (void)n;
    return {};
}

TEST(Result, CarriesATypedErrorThroughTry) {
    EXPECT_EQ(*parse_count("12"), 12);
    EXPECT_TRUE(check_count("3").ok());
    const auto negative = check_count("-3");
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().kind, ParseFailure::Kind::Negative);
    const auto empty = parse_count("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, ParseFailure::Kind::Empty);
    EXPECT_EQ(empty.value_or(7), 7);
    // A broken expectation stops with the error's text, typed or not.
    try {
        (void)empty.value();
        // Reached only if value() returns. The try block is used because EXPECT_THROW checks the
        // type of an exception but not its text.
        ADD_FAILURE() << "value() of an error returned";
    } catch (const InvariantError& e) {
        EXPECT_EQ(std::string(e.what()), "called value() on an error result: empty");
    }
    // Asking a success for its error breaks the contract just as asking an error for its value
    // does.
    EXPECT_THROW((void)check_count("1").error(), InvariantError);
    EXPECT_THROW(negative.value(), InvariantError);
}

TEST(Result, CausesChainIntoOneText) {
    // context() makes "outer" the message and keeps "inner" as its cause. message() gives the
    // outermost text alone, while to_string() joins the chain from the outside in with ": ".
    Error e = Error("inner").context("outer");
    EXPECT_EQ(e.message(), "outer");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.to_string(), "outer: inner");
    EXPECT_EQ(Error("x").with_prefix("p: ").to_string(), "p: x");
}

TEST(Log, NothingIsFormattedWithoutASinkAndCaptureSeesRecords) {
    // The returned sink is kept for the last line, which reinstalls it for later tests. With no
    // sink even Error counts as disabled.
    const auto installed = log::set_sink(nullptr);
    EXPECT_FALSE(log::enabled(log::Level::Error, "vemrix::test"));
    {
        // The capture is the installed sink for this block only. At Info it drops the Debug
        // record, so one of the two calls below leaves a record.
        log::ScopedCapture cap(log::Level::Info);
        VEMRIX_INFO("vemrix::test", "value {}", 3);
        VEMRIX_DEBUG("vemrix::test", "hidden {}", 4);
        auto recs = cap.sink().records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, "value 3");
        EXPECT_EQ(recs[0].target, "vemrix::test");
        EXPECT_EQ(recs[0].level, log::Level::Info);
    }
    // Leaving the block has put back the null sink that was installed before the capture.
    EXPECT_FALSE(log::enabled(log::Level::Error, "vemrix::test"));
    log::set_sink(installed);
}

TEST(Log, TheSettingNamesTheMostDetailedLevel) {
    // A level of nullopt means logging is off. Case and surrounding spaces do not matter, but
    // "warning" and "2" are not names: they fall back to Warn with known false, which separates
    // them from an unset variable.
    const struct {
        const char* text;
        std::optional<log::Level> level;
        bool known;
    } cases[] = {
        {nullptr, log::Level::Warn, true},    {"", log::Level::Warn, true},
        {"off", std::nullopt, true},          {"OFF", std::nullopt, true},
        {"error", log::Level::Error, true},   {" warn ", log::Level::Warn, true},
        {"Info", log::Level::Info, true},     {"debug", log::Level::Debug, true},
        {"trace", log::Level::Trace, true},   {"verbose", log::Level::Warn, false},
        {"warning", log::Level::Warn, false}, {"2", log::Level::Warn, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that forgot to write it would
        // fail.
        bool known = !c.known;
        EXPECT_EQ(log::level_from_setting(c.text, &known), c.level) << (c.text ? c.text : "unset");
        EXPECT_EQ(known, c.known) << (c.text ? c.text : "unset");
    }
    // "off" gives no sink at all, not one that refuses every record.
    EXPECT_EQ(log::make_default_sink("off"), nullptr);
    const auto info = log::make_default_sink("info");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->enabled(log::Level::Info, "x"));
    EXPECT_FALSE(info->enabled(log::Level::Debug, "x"));
}

TEST(Log, AStreamSinkWritesOneLinePerRecord) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        log::StreamSink sink(log::Level::Warn, f);
        // The sink lives on the stack, so the deleter does nothing. The previous sink must be back
        // before this block ends, or the logger would hold a dangling pointer.
        const auto previous = log::set_sink(std::shared_ptr<log::Sink>(&sink, [](log::Sink*) {}));
        VEMRIX_WARN("vemrix::rag::index_reader", "Failed to load segment {}: {}", "seg_1",
                    "bad\nheader\x01");
        VEMRIX_ERROR("vemrix::gpu", "device lost");
        VEMRIX_INFO("vemrix::gpu", "not written");
        EXPECT_FALSE(log::enabled(log::Level::Info, "vemrix::gpu"));
        log::set_sink(previous);
    }
    // Going from writing to reading on one stream needs a repositioning call in between.
    std::rewind(f);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    std::fclose(f);
    // The newline and the byte 1 in the message come out as visible escapes, which keeps each
    // record on a single line.
    EXPECT_EQ(text,
              "[WARN vemrix::rag::index_reader] Failed to load segment seg_1: bad\\nheader\\x01\n"
              "[ERROR vemrix::gpu] device lost\n");
}

// The sink a process starts with writes warnings to standard error unless
// VEMRIX_LOG says otherwise; each case runs in a fresh process, where the
// setting is read when the library first logs.
TEST(LogDeathTest, TheProcessStartsWithASinkOnStandardError) {
    // This style runs the test binary again for each child, so logging done earlier in this
    // process cannot have fixed the child's sink.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    const std::string warn = "[WARN vemrix::test] skipped segment 7\n";
    const std::string info = "[INFO vemrix::test] loaded 2\n";
    // Joined with warn in the table, this requires the complaint about the setting to come
    // directly before the first record.
    const std::string unknown =
        "[WARN vemrix::log] VEMRIX_LOG=\"loud\" names no level (off, error, warn, info, debug, "
        "trace); using warn\n";
    const struct {
        const char* setting;  // nullptr: unset
        ::testing::Matcher<const std::string&> output;
    } cases[] = {
        {nullptr, AllOf(HasSubstr(warn), Not(HasSubstr("loaded")), Not(HasSubstr("hidden")))},
        {"info", AllOf(HasSubstr(warn + info), Not(HasSubstr("hidden")))},
        {"off", Not(HasSubstr("vemrix::"))},
        {"loud", AllOf(HasSubstr(unknown + warn), Not(HasSubstr("loaded")))},
    };
    const char* before = std::getenv("VEMRIX_LOG");
    // Copied into a string because the pointer from getenv may become invalid once setenv or
    // unsetenv runs.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        if (c.setting)
            setenv("VEMRIX_LOG", c.setting, 1);
        else
            unsetenv("VEMRIX_LOG");
        // The child flushes by hand because std::_Exit need not flush streams; the matcher then
        // sees what it wrote to standard error.
        EXPECT_EXIT(
            {
                VEMRIX_WARN("vemrix::test", "skipped segment {}", 7);
                VEMRIX_INFO("vemrix::test", "loaded {}", 2);
                VEMRIX_DEBUG("vemrix::test", "hidden");
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), c.output)
            << (c.setting ? c.setting : "unset");
    }
    if (saved)
        setenv("VEMRIX_LOG", saved->c_str(), 1);
    else
        unsetenv("VEMRIX_LOG");
}

}  // namespace
}  // namespace vemrix
