// output[i] = input[i] + bias[i mod bias_len]: the bias vector added to every
// row. The bias length comes from the tensor, so a bias that is a part of a
// larger buffer adds its own values only.
struct Uniforms {
    size: u32,
    bias_len: u32,
    _padding0: u32,
    _padding1: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read> bias: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.size || u.bias_len == 0u) {
        return;
    }
    output[idx] = input[idx] + bias[idx % u.bias_len];
}
