/*
 * Turns measured GPU run times into the amount of work the next submission may hold. The loop runs
 * from `record`, which updates the rate of one kind of work, through `budget` to `units`, which a
 * caller uses to size its next part. One mutex guards the rates and the kept parts; it is not
 * recursive, so `budget` leaves the locking to `rate`.
 */
#include "engine/gpu/device/frame_pacer.h"

#include <algorithm>
#include <cmath>

#include "engine/base/log.h"

namespace vemrix {

const char* gpu_work_name(GpuWork kind) {
    switch (kind) {
        case GpuWork::Encoder:
            return "encoder";
        case GpuWork::Prompt:
            return "prompt";
        case GpuWork::Step:
            return "step";
    }
    return "?";
}

double GpuFramePacer::rate(GpuWork kind) const {
    std::lock_guard<std::mutex> g(mu_);
    return rates_[static_cast<size_t>(kind)];
}

double GpuFramePacer::budget(GpuWork kind) const {
    return rate(kind) * std::chrono::duration<double>(target_).count();
}

size_t GpuFramePacer::units(GpuWork kind, double unit_cost, size_t most) const {
    if (most <= 1) return 1;
    // Written as a negation so that a NaN cost also lands here and never reaches the division.
    if (!(unit_cost > 0)) return most;
    const double n = std::floor(budget(kind) / unit_cost);
    if (!(n >= 1)) return 1;
    // Compared as doubles before the cast, because converting an out-of-range double to size_t is
    // undefined.
    if (n >= static_cast<double>(most)) return most;
    return static_cast<size_t>(n);
}

void GpuFramePacer::record(GpuWork kind, double cost, std::chrono::nanoseconds took) {
    if (!(cost > 0)) return;
    // The floor of one microsecond keeps a zero duration from dividing by zero.
    const double seconds = std::max(1e-6, std::chrono::duration<double>(took).count());
    const double measured = cost / seconds;
    double now = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        double& rate = rates_[static_cast<size_t>(kind)];
        // From 1e9, a part measured at 5e10 gives 8e9; a second such part gives 5e10, now under
        // the cap of 6.4e10.
        rate = measured < rate ? measured : std::min(measured, rate * kMaxGrowth);
        now = rate;
        if (parts_.size() == kKeptParts) parts_.erase(parts_.begin());
        parts_.push_back(Part{kind, cost, took});
    }
    VEMRIX_DEBUG(kPacerLogTarget, "{} part of {:.3g} GFLOP ran {:.3f}s; rate now {:.3g} GFLOP/s",
                 gpu_work_name(kind), cost / 1e9, seconds, now / 1e9);
}

std::vector<GpuFramePacer::Part> GpuFramePacer::parts() const {
    std::lock_guard<std::mutex> g(mu_);
    return parts_;
}

void GpuFramePacer::reset_parts() {
    std::lock_guard<std::mutex> g(mu_);
    parts_.clear();
}

}  // namespace vemrix
