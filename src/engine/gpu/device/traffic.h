// Process-wide counts of the traffic between the host and the GPU: compute
// passes recorded, frames submitted, bytes written to the device (buffers
// created with contents, queued writes) and bytes mapped back. Benchmarks
// read the difference between two snapshots; nothing else depends on them.
#pragma once

#include <cstdint>

namespace vemrix {

struct GpuTraffic {
    uint64_t dispatches = 0;
    uint64_t submissions = 0;
    uint64_t bytes_uploaded = 0;
    uint64_t bytes_read_back = 0;

    GpuTraffic operator-(const GpuTraffic& o) const {
        return {dispatches - o.dispatches, submissions - o.submissions,
                bytes_uploaded - o.bytes_uploaded, bytes_read_back - o.bytes_read_back};
    }
};

GpuTraffic gpu_traffic();
void count_gpu_dispatch();
void count_gpu_submission();
void count_gpu_upload(uint64_t bytes);
void count_gpu_read_back(uint64_t bytes);

}  // namespace vemrix
