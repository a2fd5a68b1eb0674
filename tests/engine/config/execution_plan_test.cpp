/*
 * Checks how an execution plan follows from the presence of a GPU context and two offload
 * switches, where offloading means moving a part to the CPU. It also fixes the defaults and the
 * size and numeric value of the device type.
 */
#include "engine/config/execution_plan.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

struct ExecutionPlanRow {
    bool has_context;
    bool offload_embeddings;
    bool offload_lm_head;
    ExecutionPlan expected;
};

constexpr Device kPlanCpu = Device::Cpu;
constexpr Device kPlanGpu = Device::Wgpu;

TEST(ExecutionPlan, DerivedFromContextAndOffloadSwitches) {
    // Without a context the switches change nothing. With one, each switch moves its own place:
    // embeddings the first, the head the third. So {true, true, false} gives Cpu, Wgpu, Wgpu.
    const ExecutionPlanRow rows[] = {
        {false, false, false, {kPlanCpu, kPlanCpu, kPlanCpu}},
        {false, true, true, {kPlanCpu, kPlanCpu, kPlanCpu}},
        {false, true, false, {kPlanCpu, kPlanCpu, kPlanCpu}},
        {true, false, false, {kPlanGpu, kPlanGpu, kPlanGpu}},
        {true, true, false, {kPlanCpu, kPlanGpu, kPlanGpu}},
        {true, false, true, {kPlanGpu, kPlanGpu, kPlanCpu}},
        {true, true, true, {kPlanCpu, kPlanGpu, kPlanCpu}},
    };
    for (const auto& row : rows) {
        LoadConfig cfg;
        cfg.offload_embeddings = row.offload_embeddings;
        cfg.offload_lm_head = row.offload_lm_head;
        const ExecutionPlan plan = ExecutionPlan::derive(row.has_context, cfg);
        EXPECT_EQ(plan, row.expected) << row.has_context << row.offload_embeddings << row.offload_lm_head;
        // This holds even with both switches on, because the middle place stays on the GPU.
        EXPECT_EQ(plan.uses_gpu(), row.has_context);
    }
}

TEST(ExecutionPlan, UsesGpuWhenAnyPlaceIsGpuAndDefaultsAreCpu) {
    EXPECT_FALSE(ExecutionPlan{}.uses_gpu());
    EXPECT_TRUE((ExecutionPlan{kPlanCpu, kPlanCpu, kPlanGpu}.uses_gpu()));
    EXPECT_TRUE((ExecutionPlan{kPlanGpu, kPlanCpu, kPlanCpu}.uses_gpu()));
    EXPECT_EQ(sizeof(Device), 1u);
    EXPECT_EQ(static_cast<int>(Device::Wgpu), 1);
    const LoadConfig defaults;
    EXPECT_FALSE(defaults.offload_embeddings || defaults.offload_lm_head);
    EXPECT_FALSE(defaults.weight_dtype || defaults.lm_head_dtype || defaults.max_sequence_length);
}

}  // namespace
}  // namespace vemrix
