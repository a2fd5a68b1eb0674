// Position-wise feed-forward blocks of the CPU transformer layers.
//
//  - StandardFeedForward: fc2(act(fc1(x))) over LinearLayers (x·Wᵀ + b).
//  - LegacyFeedForward: the same over plain f32 matrices stored input-major
//    and multiplied as x·W (GPT-2 checkpoints).
//  - SwiGluFeedForward: down(act(gate(x)) ⊙ up(x)); the gate and up products
//    run as one fork-join on the worker pool.
#pragma once

#include <variant>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {

// The two scratch arrays a buffer pass uses: the intermediate buffer
// ([rows, intermediate], written by the first projection and worked on in
// place) and the output buffer ([rows, hidden], receiving the result).
struct FeedForwardBuffers {
    ArrayF32 intermediate;
    ArrayF32 output;
};

struct StandardFeedForward {
    LinearLayer fc1;  // hidden -> intermediate
    LinearLayer fc2;  // intermediate -> hidden
    Activation activation;

    // x [batch, seq, hidden] of any layout -> new [batch, seq, fc2 out].
    Result<ArrayF32> forward(const ArrayF32& x) const;
    // x [rows, hidden]; the result is left in buffers.output. Allocates nothing.
    void forward_noalloc(const ArrayF32& x, const FeedForwardBuffers& buffers) const;
};

struct LegacyFeedForward {
    ArrayF32 fc1_weight;  // [hidden, intermediate]
    ArrayF32 fc1_bias;    // [intermediate] (empty: no bias)
    ArrayF32 fc2_weight;  // [intermediate, hidden]
    ArrayF32 fc2_bias;    // [hidden] (empty: no bias)
    Activation activation;

    // Stops, at the first failing check, with "FC1 weight and bias dimensions
    // do not match (intermediate_size)", "FC2 weight and bias dimensions do
    // not match (hidden_size)" or "Inner dimensions of FC1 and FC2 do not
    // match (intermediate_size)", showing both sizes.
    static LegacyFeedForward create(ArrayF32 fc1_weight, ArrayF32 fc1_bias, ArrayF32 fc2_weight,
                                    ArrayF32 fc2_bias, Activation activation);

    // x [batch, seq, hidden] in standard layout -> new [batch, seq, hidden].
    Result<ArrayF32> forward(const ArrayF32& x) const;
};

// Rows of a SwiGLU pass beyond which the rows go through in equal runs of
// at most this many.
inline constexpr size_t kSwiGluRunRows = 512;

struct SwiGluFeedForward {
    LinearLayer gate;  // hidden -> intermediate
    LinearLayer up;    // hidden -> intermediate
    LinearLayer down;  // intermediate -> hidden
    Activation activation = Activation::Silu;

    // x [batch, seq, hidden] in standard layout (other layouts: the
    // incompatible-layout error) -> [batch, seq, down out]. An input moved in
    // (its only holder) of more than kSwiGluRunRows rows and the output's
    // width receives the output, each run's rows once that run has read them.
    Result<ArrayF32> forward(ArrayF32 x) const;
    // x [rows, hidden]; result in buffers.output. Allocates only the up product.
    void forward_noalloc(const ArrayF32& x, const FeedForwardBuffers& buffers) const;
};

class FeedForward {
  public:
    FeedForward(StandardFeedForward f) : v_(std::move(f)) {}  // NOLINT: implicit
    FeedForward(LegacyFeedForward f) : v_(std::move(f)) {}    // NOLINT: implicit
    FeedForward(SwiGluFeedForward f) : v_(std::move(f)) {}    // NOLINT: implicit

    const StandardFeedForward* standard() const { return std::get_if<StandardFeedForward>(&v_); }
    const LegacyFeedForward* legacy() const { return std::get_if<LegacyFeedForward>(&v_); }
    const SwiGluFeedForward* swiglu() const { return std::get_if<SwiGluFeedForward>(&v_); }

    Result<ArrayF32> forward(const ArrayF32& x) const;
    // Standard and SwiGLU only; Legacy stops with
    // "No-alloc forward not implemented for this FeedForward type".
    void forward_noalloc(const ArrayF32& x, const FeedForwardBuffers& buffers) const;

  private:
    std::variant<StandardFeedForward, LegacyFeedForward, SwiGluFeedForward> v_;
};

}  // namespace vemrix
