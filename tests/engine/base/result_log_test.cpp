#include <gtest/gtest.h>

#include "engine/base/log.h"
#include "engine/base/result.h"

namespace vemrix {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return make_error("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    VEMRIX_TRY(int x, parse_positive(v));
    return 2 * x;
}

Status check(int v) {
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

TEST(Result, CausesChainIntoOneText) {
    Error e = Error("inner").context("outer");
    EXPECT_EQ(e.message(), "outer");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.to_string(), "outer: inner");
    EXPECT_EQ(Error("x").with_prefix("p: ").to_string(), "p: x");
}

TEST(Log, NothingIsFormattedWithoutASinkAndCaptureSeesRecords) {
    EXPECT_FALSE(log::enabled(log::Level::Error, "vemrix::test"));
    {
        log::ScopedCapture cap(log::Level::Info);
        VEMRIX_INFO("vemrix::test", "value {}", 3);
        VEMRIX_DEBUG("vemrix::test", "hidden {}", 4);
        auto recs = cap.sink().records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, "value 3");
        EXPECT_EQ(recs[0].target, "vemrix::test");
        EXPECT_EQ(recs[0].level, log::Level::Info);
    }
    EXPECT_FALSE(log::enabled(log::Level::Error, "vemrix::test"));
}

}  // namespace
}  // namespace vemrix
