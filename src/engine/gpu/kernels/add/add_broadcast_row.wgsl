// output[r, c] = a[r, c] + b[c]: one row added to every row of a.
struct Uniforms {
    m: u32,
    n: u32,
    _padding0: u32,
    _padding1: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> a: array<f32>;
@group(0) @binding(2) var<storage, read> b: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.m * u.n) {
        return;
    }
    output[idx] = a[idx] + b[idx % u.n];
}
