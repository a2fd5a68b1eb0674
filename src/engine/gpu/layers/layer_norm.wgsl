// LayerNorm over the last dimension: one workgroup of 64 per row (rows
// spread over x and y above the workgroup limit). mean, then the population
// variance around it, then (x - mean) / sqrt(variance + eps) · gamma + beta.
struct Uniforms {
    m: u32,
    n: u32,
    eps: f32,
    _padding1: f32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read> gamma: array<f32>;
@group(0) @binding(3) var<storage, read> beta: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_sum TYPE=f32 WIDTH=64 COMBINE=a+b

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
        sum = sum + input[o + i];
    }
    let mean = reduce_sum(tid, sum) / f32(u.n);
    // Every invocation has read the sum before the next one is formed.
    workgroupBarrier();
    var sq = 0.0;
    for (var i = tid; i < u.n; i = i + 64u) {
        let c = input[o + i] - mean;
        sq = sq + c * c;
    }
    let variance = reduce_sum(tid, sq) / f32(u.n);
    let inv_std = 1.0 / sqrt(variance + u.eps);
    for (var i = tid; i < u.n; i = i + 64u) {
        output[o + i] = (input[o + i] - mean) * inv_std * gamma[i] + beta[i];
    }
}
