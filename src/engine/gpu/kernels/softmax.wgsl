// In-place scaled softmax of every row: one workgroup of 64 per row (rows
// spread over x and y above the workgroup limit). Values are multiplied by
// `scale`, the row maximum is subtracted before exponentiation, and columns
// from valid_cols to cols - 1 are written as 0 without taking part.
struct SoftmaxUniforms {
    rows: u32,
    cols: u32,
    valid_cols: u32,
    scale: f32,
};

@group(0) @binding(0) var<uniform> u: SoftmaxUniforms;
@group(0) @binding(1) var<storage, read_write> data: array<f32>;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_max TYPE=f32 WIDTH=64 COMBINE=max(a,b)
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_sum TYPE=f32 WIDTH=64 COMBINE=a+b

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
    let row = wid.y * nwg.x + wid.x;
    if (row >= u.rows) {
        return;
    }
    let o = row * u.cols;
    var m = -3.402823e+38;
    for (var i = tid; i < u.valid_cols; i = i + 64u) {
        m = max(m, data[o + i] * u.scale);
    }
    let row_max = reduce_max(tid, m);
    var sum = 0.0;
    for (var i = tid; i < u.valid_cols; i = i + 64u) {
        let e = exp(data[o + i] * u.scale - row_max);
        data[o + i] = e;
        sum = sum + e;
    }
    let inv = 1.0 / reduce_sum(tid, sum);
    for (var i = tid; i < u.valid_cols; i = i + 64u) {
        data[o + i] = data[o + i] * inv;
    }
    for (var i = u.valid_cols + tid; i < u.cols; i = i + 64u) {
        data[o + i] = 0.0;
    }
}
