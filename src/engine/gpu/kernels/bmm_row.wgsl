// The batched product for one row of A per batch entry (decode attention):
// C[i, 0, c] = sum over k of A[i, 0, k] · B[i, k, c], one invocation per
// output element, summed in ascending k like the tiled kernel (so both give
// the same values), without workgroup memory or barriers.
struct MatmulInfo {
    b: u32,
    m: u32,
    k: u32,
    n: u32,
    a_stride_batch: u32,
    b_stride_batch: u32,
    b_stride_row: u32,
    b_stride_col: u32,
};

@group(0) @binding(0) var<uniform> info: MatmulInfo;
@group(0) @binding(1) var<storage, read> a_in: array<f32>;
@group(0) @binding(2) var<storage, read> b_in: array<f32>;
@group(0) @binding(3) var<storage, read_write> c_out: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= info.b * info.n) {
        return;
    }
    let batch = idx / info.n;
    let col = idx % info.n;
    let a_off = batch * info.a_stride_batch;
    let b_off = batch * info.b_stride_batch + col * info.b_stride_col;
    var acc = 0.0;
    for (var x = 0u; x < info.k; x = x + 1u) {
        acc = acc + a_in[a_off + x] * b_in[b_off + x * info.b_stride_row];
    }
    c_out[idx] = acc;
}
