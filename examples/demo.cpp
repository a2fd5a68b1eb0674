// A tour of what the library can do so far.
#include <cstdio>

#include "engine/base/gemm.h"
#include "engine/base/ndarray.h"
#include "engine/base/pool.h"
#include "engine/tensor/typed_tensor.h"
#include "vemrix.h"

int main() {
    using namespace vemrix;
    std::printf("vemrix %s, %zu worker threads, %zu physical cores\n", vemrix_version(),
                pool::num_threads(), pool::physical_cores());

    // A stored BF16 tensor widened to f32.
    Array<bf16> stored = Array<bf16>::uninit(Shape{2, 2});
    const float vals[] = {1.0f, -2.5f, 0.125f, 3.0f};
    for (size_t i = 0; i < 4; ++i) stored.data()[i] = bf16_from_f32(vals[i]);
    auto arr = TypedTensor(stored).to_array2();
    std::printf("BF16 tensor as f32: [[%g, %g], [%g, %g]]\n", arr->data()[0], arr->data()[1],
                arr->data()[2], arr->data()[3]);

    // A dense product on the worker pool.
    Array<float> a = Array<float>::full(Shape{3, 4}, 1.0f);
    Array<float> b = Array<float>::full(Shape{4, 2}, 0.5f);
    Array<float> c = Array<float>::zeros(Shape{3, 2});
    gemm_f32({a.data(), 3, 4, 4, 1}, {b.data(), 4, 2, 2, 1}, c.data(), 2, GemmThreads::Pool);
    std::printf("ones[3x4] . halves[4x2] = %g (expected 2)\n", c(2, 1));
    return 0;
}
