// RMSNorm over the last dimension: one workgroup of 64 per row (rows spread
// over x and y above the workgroup limit), a tree reduction of the squares,
// then x / sqrt(mean(x²) + eps) · gamma, gamma in f32 or packed BF16 (two per
// word, the even element in the low half).
struct Uniforms {
    m: u32,
    n: u32,
    eps: f32,
    is_bf16: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read> gamma: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_sum TYPE=f32 WIDTH=64 COMBINE=a+b

fn gamma_at(i: u32) -> f32 {
    if (u.is_bf16 == 1u) {
        let word = gamma[i / 2u];
        if ((i & 1u) == 1u) {
            return bitcast<f32>(word & 0xffff0000u);
        }
        return bitcast<f32>(word << 16u);
    }
    return bitcast<f32>(gamma[i]);
}

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
    let row = wid.y * nwg.x + wid.x;
    if (row >= u.m) {
        return;
    }
    let o = row * u.n;
    var sum = 0.0;
    for (var i = tid; i < u.n; i = i + 64u) {
        let x = input[o + i];
        sum = sum + x * x;
    }
    let inv_rms = 1.0 / sqrt(reduce_sum(tid, sum) / f32(u.n) + u.eps);
    for (var i = tid; i < u.n; i = i + 64u) {
        output[o + i] = input[o + i] * inv_rms * gamma_at(i);
    }
}
