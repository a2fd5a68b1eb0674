/*
 * Provides a create that ignores its context argument and returns an error every time.
 */
#include "engine/decoder/gpu_decoder_backend.h"

namespace vemrix {

Result<std::shared_ptr<GpuDecoderBackend>> GpuDecoderBackend::create(std::shared_ptr<WgpuContext>) {
    return Error("gpu decoder backend is not available in this build");
}

}  // namespace vemrix
