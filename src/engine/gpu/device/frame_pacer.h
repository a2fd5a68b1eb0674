// How much work one GPU submission may hold so that it runs for about a
// target time on this device, whatever the device's speed. A long call (a
// prompt, a batch of long texts) is cut into parts that are each submitted
// and waited for: the readback time limit then bounds one part, not the
// whole call, and only fires on a device that has stopped.
//
// Work is measured in estimated floating-point operations. The pacer starts
// from the rate of a slow device and learns the real one from every part it
// sees finish: a slower measurement is taken at once, a faster one by at
// most kMaxGrowth per part, so one fast small part cannot size a huge one.
// Each kind of work keeps its own rate: a step over one token runs the
// single-row kernels, which use the device far less well per operation
// than the tiled kernels of prompts and encoder batches.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vemrix {

inline constexpr const char* kPacerLogTarget = "vemrix_transformers::gpu::frame_pacer";

enum class GpuWork : uint8_t {
    Encoder = 0,  // encoder batches
    Prompt = 1,   // decoder steps over several positions (prompt pieces)
    Step = 2,     // decoder steps over one position per batch row
};

// "encoder", "prompt" or "step".
const char* gpu_work_name(GpuWork kind);

class GpuFramePacer {
  public:
    // Operations per second assumed before anything was measured: below a
    // software rasteriser on a few cores.
    static constexpr double kInitialRate = 1e9;
    static constexpr double kMaxGrowth = 8.0;
    // Finished parts whose figures are kept for `parts` (the latest ones).
    static constexpr size_t kKeptParts = 4096;

    explicit GpuFramePacer(std::chrono::nanoseconds target = std::chrono::seconds(1))
        : target_(target) {
        rates_.fill(kInitialRate);
    }

    std::chrono::nanoseconds target() const { return target_; }
    // Estimated operations per second of one kind of work.
    double rate(GpuWork kind) const;
    // The operations of one kind that one part may hold: the rate times the
    // target.
    double budget(GpuWork kind) const;
    // How many units of `unit_cost` operations one part holds to run for
    // about the target time: at least 1 (a unit is never cut), at most `most`.
    size_t units(GpuWork kind, double unit_cost, size_t most) const;
    // A part of `cost` operations ran for `took` (from the moment the queue
    // reached it to the moment its end was seen; debug log: one line per
    // part). Parts without a cost teach nothing.
    void record(GpuWork kind, double cost, std::chrono::nanoseconds took);

    struct Part {
        GpuWork kind = GpuWork::Encoder;
        double cost = 0;
        std::chrono::nanoseconds took{0};
    };
    // The parts seen since creation or the last reset, oldest first.
    std::vector<Part> parts() const;
    void reset_parts();

  private:
    std::chrono::nanoseconds target_;
    mutable std::mutex mu_;
    std::array<double, 3> rates_{};
    std::vector<Part> parts_;
};

}  // namespace vemrix
