// The boundary's building blocks: string intake, name copies, returned
// records, the generation-settings record, the last error and the guard.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "capi/arrays.h"
#include "capi/error.h"
#include "capi/generation_config.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "engine/base/pool.h"
#include "vemrix.h"

namespace vemrix::capi {
namespace {

// Calls the helpers beneath the C functions directly and checks what each promises: bad text gives
// an empty optional, a returned record goes back through its matching free function, an unset
// setting stays empty, and a thrown value turns into a stop value plus a message. The last error
// outlives the call that set it, so the tests that leave a message clear it before they end.
TEST(CapiBoundaryStrings, IntakeTakesValidUtf8UpToTheFirstNul) {
    EXPECT_EQ(take_cstr("héllo"), std::optional<std::string_view>("héllo"));
    EXPECT_EQ(take_cstr(""), std::optional<std::string_view>(""));
    EXPECT_FALSE(take_cstr(nullptr).has_value());
    // 0xC0 0xAF spells '/' (0x2F) in two bytes where one is enough; UTF-8 forbids such longer
    // forms.
    const char overlong[] = {'a', char(0xC0), char(0xAF), 0};
    EXPECT_FALSE(take_cstr(overlong).has_value());
    // 0xE2 opens a three-byte character, but the terminator stands where its third byte should be.
    const char truncated[] = {'a', char(0xE2), char(0x82), 0};
    EXPECT_FALSE(take_cstr(truncated).has_value());
    // These bytes would decode to U+D800, a UTF-16 surrogate, which UTF-8 may not encode.
    const char surrogate[] = {char(0xED), char(0xA0), char(0x80), 0};
    EXPECT_FALSE(take_cstr(surrogate).has_value());
}

// Both copies write at most capacity - 1 bytes and a NUL. They differ in the result: the first
// returns the bytes written, or the full length 12 when there is no buffer to write to; the second
// returns the size needed with the NUL, 13, however much fitted.
TEST(CapiBoundaryStrings, NameCopiesFollowTheirTwoContracts) {
    const std::string name = "twelve-bytes";  // 12 bytes
    char buf[16];
    // The 'x' fill shows afterwards which bytes a copy touched.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(copy_name_counting_bytes(name, buf, 8), 7u);
    EXPECT_EQ(std::string(buf), "twelve-");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(copy_name_reporting_size(name, buf, 8), 13u);
    EXPECT_EQ(std::string(buf), "twelve-");

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(copy_name_counting_bytes(name, buf, 1), 0u);
    EXPECT_EQ(buf[0], '\0');
    // With a capacity of 1 only the NUL fits; the next byte must stay as it was.
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(copy_name_reporting_size(name, buf, 1), 13u);

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(copy_name_counting_bytes(name, nullptr, 8), 12u);
    EXPECT_EQ(copy_name_counting_bytes(name, buf, 0), 12u);
    EXPECT_EQ(copy_name_reporting_size(name, nullptr, 0), 13u);
    // Still 'x': a capacity of 0 leaves no room even for a NUL, so the buffer is not touched.
    EXPECT_EQ(buf[0], 'x');

    EXPECT_EQ(copy_name_counting_bytes(name, buf, sizeof buf), 12u);
    EXPECT_EQ(std::string(buf), name);
}

TEST(CapiBoundaryRecords, ArraysHoldExactlyTheirElements) {
    const float values[] = {1.0f, -2.0f, 3.5f};
    VemrixFloatArray a = to_float_array(values);
    ASSERT_EQ(a.len, 3u);
    EXPECT_EQ(a.data[2], 3.5f);
    vemrix_float_array_free(a);
    VemrixFloatArray empty = to_float_array({});
    // No elements means a null pointer, and the free function must accept that record too.
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    vemrix_float_array_free(empty);

    VemrixFloat2DArray m = to_float_2d_array({{1, 2}, {3, 4}, {5, 6}}, 2);
    ASSERT_EQ(m.rows, 3u);
    ASSERT_EQ(m.cols, 2u);
    // Rows lie one after another, so index 3 is row 1, column 1 (1 * 2 + 1).
    EXPECT_EQ(m.data[3], 4.0f);
    vemrix_float_2d_array_free(m);
    // The second row is shorter than the two columns asked for; a flat record could not express
    // that, so the conversion throws.
    EXPECT_THROW(to_float_2d_array({{1, 2}, {3}}, 2), std::length_error);
}

TEST(CapiBoundaryRecords, StringWithNulKeepsItsPosition) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the embedded NUL, which a plain literal would lose on
    // conversion. The entry is cut to "neu" rather than dropped, so "positive" stays at index 3.
    VemrixStringArray s = to_string_array({"negative"s, "neu\0tral"s, ""s, "positive"s});
    ASSERT_EQ(s.len, 4u);
    EXPECT_STREQ(s.data[0], "negative");
    EXPECT_STREQ(s.data[1], "neu");
    EXPECT_STREQ(s.data[2], "");
    EXPECT_STREQ(s.data[3], "positive");
    // Entries that are NULL are skipped by the release.
    std::free(s.data[2]);
    // Cleared after the manual free, or the release below would free the same pointer twice.
    s.data[2] = nullptr;
    vemrix_string_array_free(s);
    VemrixStringArray none = to_string_array({});
    EXPECT_EQ(none.data, nullptr);
    vemrix_string_array_free(none);
    char* one = to_owned_cstr("ab\0cd"s);
    EXPECT_STREQ(one, "ab");
    vemrix_string_free(one);
    // A default view points nowhere: still a one-byte empty string.
    char* empty = to_owned_cstr(std::string_view());
    EXPECT_STREQ(empty, "");
    vemrix_string_free(empty);
}

TEST(CapiBoundaryGenerationConfig, FieldsCountOnlyWhenSet) {
    const CallGenerationOverrides none = read_generation_config(nullptr);
    const VemrixGenerationConfig defaults = vemrix_generation_config_default();
    // An untouched default record must read the same as no record at all.
    const CallGenerationOverrides from_defaults = read_generation_config(&defaults);
    for (const auto* o : {&none, &from_defaults}) {
        EXPECT_FALSE(o->temperature || o->top_k || o->top_p || o->min_p || o->repetition_penalty ||
                     o->max_new_tokens || o->do_sample);
    }

    VemrixGenerationConfig c = defaults;
    c.temperature = -0.0f;
    c.top_k = 0;
    // Comparisons such as NaN >= 0 are false, so a NaN reads as unset, like a negative value.
    c.top_p = std::numeric_limits<float>::quiet_NaN();
    c.min_p = 0.0f;
    c.repetition_penalty = -0.5f;
    c.max_new_tokens = 0;
    c.do_sample = 1;
    CallGenerationOverrides o = read_generation_config(&c);
    ASSERT_TRUE(o.temperature.has_value());  // -0.0 >= 0.0
    // -0.0 equals 0.0, so only the sign bit shows that the value came through unchanged.
    EXPECT_TRUE(std::signbit(*o.temperature));
    EXPECT_EQ(o.top_k, std::optional<size_t>(0));
    EXPECT_FALSE(o.top_p.has_value());  // NaN
    EXPECT_EQ(o.min_p, std::optional<float>(0.0f));
    EXPECT_FALSE(o.repetition_penalty.has_value());
    EXPECT_EQ(o.max_new_tokens, std::optional<size_t>(0));
    EXPECT_EQ(o.do_sample, std::optional<bool>(true));

    struct Case {
        int32_t do_sample;
        std::optional<bool> expected;
    };
    // Only 0 and 1 are choices; other numbers leave the setting unset instead of counting as true.
    for (Case k : {Case{0, false}, Case{1, true}, Case{2, std::nullopt}, Case{-5, std::nullopt},
                   Case{-1, std::nullopt}}) {
        c.do_sample = k.do_sample;
        EXPECT_EQ(read_generation_config(&c).do_sample, k.expected) << k.do_sample;
    }
    c.top_k = 2147483647;
    EXPECT_EQ(read_generation_config(&c).top_k, std::optional<size_t>(2147483647u));
}

TEST(CapiBoundaryLastError, CutAtNulAndKeptPerThread) {
    // The explicit length 8 carries the NUL and the tail into the string; without it the
    // constructor would stop after "bad".
    set_last_error(std::string("bad\0tail", 8));
    EXPECT_STREQ(vemrix_last_error_message(), "bad");
    set_last_error(std::string("\0x", 2));
    // An empty message is still an error on record, which differs from the null that means none.
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    EXPECT_STREQ(vemrix_last_error_message(), "");
    set_last_error("mine");
    std::string other_before = "unset";
    // The new thread must start without a message, and its own must not replace "mine" here.
    std::thread([&] {
        other_before = vemrix_last_error_message() ? "text" : "null";
        set_last_error("theirs");
    }).join();
    EXPECT_EQ(other_before, "null");
    EXPECT_STREQ(vemrix_last_error_message(), "mine");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_last_error_message(), nullptr);
}

TEST(CapiBoundaryGuard, EveryStopBecomesTheStopValue) {
    vemrix_clear_error();
    EXPECT_EQ(ffi_guard("vemrix_x", 11, []() -> int { throw std::runtime_error("boom"); }), 11);
    EXPECT_STREQ(vemrix_last_error_message(), "panic in vemrix_x: boom");
    // An int is neither an exception object nor a string, so the message falls back to a fixed
    // text.
    EXPECT_EQ(ffi_guard("vemrix_y", 0.0f, []() -> float { throw 7; }), 0.0f);
    EXPECT_STREQ(vemrix_last_error_message(), "panic in vemrix_y: non-string panic payload");
    ffi_guard_void("vemrix_z", [] { throw std::string("text payload"); });
    EXPECT_STREQ(vemrix_last_error_message(), "panic in vemrix_z: text payload");
    // A success leaves the text in place.
    EXPECT_EQ(ffi_guard("vemrix_w", 11, [] { return 0; }), 0);
    EXPECT_STREQ(vemrix_last_error_message(), "panic in vemrix_z: text payload");
    vemrix_clear_error();
}

TEST(CapiBoundaryRuntime, BlockingCallInsideACallbackStops) {
    const Runtime& rt = shared_runtime();
    EXPECT_EQ(&rt, &shared_runtime());
    EXPECT_EQ(rt.block_on([] { return 5; }), 5);
    // The scope marks this thread as inside a callback, so block_on throws. The inner guard
    // catches that and returns 11, which the outer guard passes on as an ordinary result; the
    // message therefore names vemrix_nested, not vemrix_inner.
    int nested = ffi_guard("vemrix_inner", 11, [&] {
        CallbackScope scope;
        return ffi_guard("vemrix_nested", 11, [&] { return rt.block_on([] { return 0; }); });
    });
    EXPECT_EQ(nested, 11);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the text open.
    EXPECT_EQ(std::string(vemrix_last_error_message()).rfind("panic in vemrix_nested: ", 0), 0u);
    // Outside the callback the thread may block again.
    EXPECT_EQ(rt.block_on([] { return 6; }), 6);
    vemrix_clear_error();
}

// A pool that already has a size keeps it: vemrix_init sizes only a pool
// nobody has sized or used, and a second call changes nothing.
TEST(CapiBoundaryInit, AnExistingPoolKeepsItsSize) {
    using tbb::global_control;
    // Reads the limit TBB has in force now, so a change made by vemrix_init would show.
    auto limit = [] {
        return global_control::active_value(global_control::max_allowed_parallelism);
    };
    pool::set_num_threads(3);
    ASSERT_EQ(limit(), 3u);
    EXPECT_EQ(vemrix_init(), VEMRIX_OK);
    EXPECT_EQ(limit(), 3u);
    EXPECT_EQ(vemrix_init(), VEMRIX_OK);
    EXPECT_EQ(limit(), 3u);
    pool::set_num_threads(0);
}

}  // namespace
}  // namespace vemrix::capi
