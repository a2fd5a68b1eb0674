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

var<workgroup> s_max: array<f32, 64>;
var<workgroup> s_sum: array<f32, 64>;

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
    s_max[tid] = m;
    workgroupBarrier();
    for (var s = 32u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            s_max[tid] = max(s_max[tid], s_max[tid + s]);
        }
        workgroupBarrier();
    }
    let row_max = s_max[0];
    workgroupBarrier();
    var sum = 0.0;
    for (var i = tid; i < u.valid_cols; i = i + 64u) {
        let e = exp(data[o + i] * u.scale - row_max);
        data[o + i] = e;
        sum = sum + e;
    }
    s_sum[tid] = sum;
    workgroupBarrier();
    for (var s = 32u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            s_sum[tid] = s_sum[tid] + s_sum[tid + s];
        }
        workgroupBarrier();
    }
    let inv = 1.0 / s_sum[0];
    for (var i = tid; i < u.valid_cols; i = i + 64u) {
        data[o + i] = data[o + i] * inv;
    }
    for (var i = u.valid_cols + tid; i < u.cols; i = i + 64u) {
        data[o + i] = 0.0;
    }
}
