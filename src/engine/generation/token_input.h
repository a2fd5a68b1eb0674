// The one-token input of a generation: the id fed to each decode step, kept
// by the generation loop as an opaque value and written before every step.
// Each device has its own kind; the backends tell them apart by type.
#pragma once

#include <cstdint>

#include "engine/base/ndarray.h"
#include "engine/gpu/device/tensor.h"

namespace vemrix {

class TokenInput {
  public:
    virtual ~TokenInput() = default;
};

// CPU: a u32 array [1, 1].
class CpuTokenInput final : public TokenInput {
  public:
    CpuTokenInput() : ids(Array<uint32_t>::zeros({1, 1})) {}
    Array<uint32_t> ids;
};

// GPU: a U32 tensor [1, 1] in its own buffer, and the id last written into
// it (so a step can check it on the host before recording).
class GpuTokenInput final : public TokenInput {
  public:
    explicit GpuTokenInput(GpuTensor t) : tensor(std::move(t)) {}
    GpuTensor tensor;
    uint32_t id = 0;
};

}  // namespace vemrix
