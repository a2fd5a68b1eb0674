// Reshapes and slices driven by fuzz input never read outside their storage.
#include <cstddef>
#include <cstdint>

#include "engine/base/ndarray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    if (size < 4) return 0;
    // Dimensions run from 0 to 8, so empty arrays occur too.
    const size_t d0 = data[0] % 9, d1 = data[1] % 9;
    Array<float> a = Array<float>::zeros(Shape{d0, d1});
    try {
        auto r = a.reshape(Shape{data[2] % 20u, data[3] % 20u});
        if (r.ok()) r->fill(1.0f);
        for (size_t i = 4; i + 1 < size; i += 2) {
            // The first byte of a pair sets both axis and first argument: 13 gives axis 1 and 3.
            // Arguments reach 9, past the largest dimension; an InvariantError drops the remaining
            // pairs.
            Array<float> s = a.slice_axis(data[i] & 1, data[i] % 10, data[i + 1] % 10);
            s.fill(2.0f);
        }
    } catch (const InvariantError&) {
    }
    return 0;
}
