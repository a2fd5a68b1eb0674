// c (n) = B · a for one input vector a of k values and B an n x k row-major
// BF16 matrix packed two values per word; k is even.
struct MatmulInfo {
    m: u32,
    k: u32,
    n: u32,
};

@group(0) @binding(0) var<uniform> info: MatmulInfo;
@group(0) @binding(1) var<storage, read> a_in: array<f32>;
@group(0) @binding(2) var<storage, read> b_in: array<u32>;
@group(0) @binding(3) var<storage, read_write> c_out: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let n_idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (n_idx >= info.n) {
        return;
    }
    let base = (n_idx * info.k) / 2u;
    var acc = 0.0;
    for (var i = 0u; i < info.k / 2u; i = i + 1u) {
        let w = b_in[base + i];
        acc = acc + a_in[2u * i] * bitcast<f32>(w << 16u) + a_in[2u * i + 1u] * bitcast<f32>(w & 0xFFFF0000u);
    }
    c_out[n_idx] = acc;
}
