// Scaled, biased and padding-masked softmax of encoder attention scores
// [batch, heads, query_len, key_len], in place: one workgroup of 64 per
// score row. Each score becomes scale · x (+ bias[head, query, key] when a
// relative-position bias is bound); keys whose mask value is 0.0 get weight
// 0. The row's maximum is subtracted before exponentiation.
struct Uniforms {
    batch: u32,
    heads: u32,
    query_len: u32,
    key_len: u32,
    scale: f32,
    has_bias: u32,
    rows: u32,
    _padding: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> scores: array<f32>;
@group(0) @binding(2) var<storage, read> mask: array<f32>;
@group(0) @binding(3) var<storage, read> bias: array<f32>;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_max TYPE=f32 WIDTH=64 COMBINE=max(a,b)
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=reduce_sum TYPE=f32 WIDTH=64 COMBINE=a+b

const kMasked: f32 = -3.0e38;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
    let row = wid.y * nwg.x + wid.x;
    if (row >= u.rows) {
        return;
    }
    let q = row % u.query_len;
    let h = (row / u.query_len) % u.heads;
    let b = row / (u.query_len * u.heads);
    let o = row * u.key_len;
    let bias_o = (h * u.query_len + q) * u.key_len;
    var m = kMasked;
    for (var k = tid; k < u.key_len; k = k + 64u) {
        var v = kMasked;
        if (mask[b * u.key_len + k] != 0.0) {
            v = u.scale * scores[o + k];
            if (u.has_bias != 0u) {
                v = v + bias[bias_o + k];
            }
        }
        scores[o + k] = v;
        m = max(m, v);
    }
    let row_max = reduce_max(tid, m);
    var sum = 0.0;
    for (var k = tid; k < u.key_len; k = k + 64u) {
        let v = scores[o + k];
        var e = 0.0;
        if (v != kMasked) {
            e = exp(v - row_max);
        }
        scores[o + k] = e;
        sum = sum + e;
    }
    let total = reduce_sum(tid, sum);
    var inv = 0.0;
    if (total > 0.0) {
        inv = 1.0 / total;
    }
    for (var k = tid; k < u.key_len; k = k + 64u) {
        scores[o + k] = scores[o + k] * inv;
    }
}
