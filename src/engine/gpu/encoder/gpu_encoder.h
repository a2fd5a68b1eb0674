// The interface through which encoder models drive a GPU encoder. No GPU
// transformer encoder is built yet: loads for the GPU stop before one would
// be needed, so nothing implements this so far.
#pragma once

#include <cstddef>

namespace vemrix {

class GpuEncoder {
  public:
    virtual ~GpuEncoder() = default;
    virtual size_t num_layers() const = 0;
    virtual size_t hidden_size() const = 0;
};

}  // namespace vemrix
