// The residual step of an encoder layer over rows of n values: v = x + y
// (+ bias[c] when bound), written to `sum_out` when asked, and LayerNorm(v)
// (mean, population variance, (v - mean) / sqrt(variance + eps) · gamma +
// beta) or RMSNorm(v) (v / sqrt(mean(v²) + eps) · gamma) written to
// `norm_out`. One workgroup of 64 per row; each invocation keeps its own
// columns, so `norm_out` holds v between the passes.
struct Uniforms {
    rows: u32,
    n: u32,
    eps: f32,
    flags: u32,  // 1: add bias, 2: RMSNorm, 4: write sum_out
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> x: array<f32>;
@group(0) @binding(2) var<storage, read> y: array<f32>;
@group(0) @binding(3) var<storage, read> bias: array<f32>;
@group(0) @binding(4) var<storage, read> gamma: array<f32>;
@group(0) @binding(5) var<storage, read> beta: array<f32>;
@group(0) @binding(6) var<storage, read_write> sum_out: array<f32>;
@group(0) @binding(7) var<storage, read_write> norm_out: array<f32>;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_sum TYPE=f32 WIDTH=64 COMBINE=a+b

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
    let row = wid.y * nwg.x + wid.x;
    if (row >= u.rows) {
        return;
    }
    let o = row * u.n;
    let rms = (u.flags & 2u) != 0u;
    var sum = 0.0;
    for (var i = tid; i < u.n; i = i + 64u) {
        var v = x[o + i] + y[o + i];
        if ((u.flags & 1u) != 0u) {
            v = x[o + i] + (y[o + i] + bias[i]);
        }
        if ((u.flags & 4u) != 0u) {
            sum_out[o + i] = v;
        }
        norm_out[o + i] = v;
        sum = sum + v;
    }
    var mean = reduce_sum(tid, sum) / f32(u.n);
    // Every invocation has read the sum before the next one is formed.
    workgroupBarrier();
    if (rms) {
        mean = 0.0;
    }
    var sq = 0.0;
    for (var i = tid; i < u.n; i = i + 64u) {
        let c = norm_out[o + i] - mean;
        sq = sq + c * c;
    }
    let variance = reduce_sum(tid, sq) / f32(u.n);
    let inv_std = 1.0 / sqrt(variance + u.eps);
    for (var i = tid; i < u.n; i = i + 64u) {
        var v = (norm_out[o + i] - mean) * inv_std * gamma[i];
        if (!rms) {
            v = v + beta[i];
        }
        norm_out[o + i] = v;
    }
}
