// Merges heads back: [B, H, S, D] -> [B, S, H·D]. One invocation per element.
struct ReshapeUniforms {
    b: u32,
    s: u32,
    h: u32,
    d: u32,
    count: u32,
    _padding0: u32,
    _padding1: u32,
    _padding2: u32,
};

@group(0) @binding(0) var<uniform> u: ReshapeUniforms;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.count) {
        return;
    }
    // idx walks the output [b, s, h, d].
    let d_idx = idx % u.d;
    let h_idx = (idx / u.d) % u.h;
    let s_idx = (idx / (u.d * u.h)) % u.s;
    let b_idx = idx / (u.d * u.h * u.s);
    output[idx] = input[((b_idx * u.h + h_idx) * u.s + s_idx) * u.d + d_idx];
}
