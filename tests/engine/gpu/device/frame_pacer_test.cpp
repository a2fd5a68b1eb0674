// The frame pacer: how much work one submission of a long call holds, from
// the device's rate as measured on the parts it saw finish.
#include "engine/gpu/device/frame_pacer.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

using namespace std::chrono_literals;

// Before any measurement a part holds a second of a slow device; a unit is
// never cut and the count never passes what is left.
TEST(GpuFramePacer, SizesPartsToTheTargetTimeWithinOneAndWhatIsLeft) {
    const GpuFramePacer pacer(1s);
    const double rate = GpuFramePacer::kInitialRate;
    struct Case {
        double unit_cost;
        size_t most;
        size_t want;
    };
    const Case cases[] = {
        {rate / 10, 100, 10},  // ten units fill the second
        {rate / 10, 4, 4},     // fewer are left
        {rate * 3, 100, 1},    // one unit takes longer than the target: still one
        {rate / 10, 1, 1},    {rate / 10, 0, 1},  // nothing or one left
        {0.0, 7, 7},                              // no cost: everything at once
    };
    for (const Case& c : cases)
        EXPECT_EQ(pacer.units(GpuWork::Encoder, c.unit_cost, c.most), c.want)
            << c.unit_cost << " per unit, " << c.most << " left";
}

// A slower part is believed at once; a faster one raises the rate by at
// most kMaxGrowth per part, so one quick small part cannot size a huge one.
// Each kind of work learns its own rate.
TEST(GpuFramePacer, LearnsSlowerRatesAtOnceAndFasterOnesStepByStep) {
    GpuFramePacer pacer(1s);
    const double r0 = GpuFramePacer::kInitialRate, grow = GpuFramePacer::kMaxGrowth;
    pacer.record(GpuWork::Prompt, r0, 4s);  // a quarter of the assumed rate
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Prompt), r0 / 4);
    pacer.record(GpuWork::Prompt, r0 * 100, 1s);
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Prompt), r0 / 4 * grow);
    pacer.record(GpuWork::Prompt, r0 * 100, 1s);
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Prompt), r0 / 4 * grow * grow);
    EXPECT_EQ(pacer.units(GpuWork::Prompt, pacer.rate(GpuWork::Prompt) / 5, 1000), 5u);
    // Single-row steps measured slow leave prompts and encoders alone.
    pacer.record(GpuWork::Step, r0, 10s);
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Step), r0 / 10);
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Prompt), r0 / 4 * grow * grow);
    EXPECT_DOUBLE_EQ(pacer.rate(GpuWork::Encoder), r0);
    // Parts without a cost teach nothing and are not kept.
    pacer.record(GpuWork::Encoder, 0.0, 1ms);
    ASSERT_EQ(pacer.parts().size(), 4u);
    EXPECT_EQ(pacer.parts().front().took, 4s);
    EXPECT_EQ(pacer.parts().back().kind, GpuWork::Step);
    pacer.reset_parts();
    EXPECT_TRUE(pacer.parts().empty());
}

}  // namespace
}  // namespace vemrix
