// Second feed-forward projection with its bias: output[r, c] = input_r · weight_c + bias[c].
// One invocation per output element; m rows of k inputs, n outputs.
struct FfnUniforms {
    m: u32,
    k: u32,
    n: u32,
    _padding: u32,
};

@group(0) @binding(0) var<uniform> info: FfnUniforms;
@group(0) @binding(1) var<storage, read> fc2_weight: array<f32>;
@group(0) @binding(2) var<storage, read> fc2_bias: array<f32>;
@group(0) @binding(3) var<storage, read> input: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(512)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 512u + lid;
    if (idx >= info.m * info.n) {
        return;
    }
    let row = idx / info.n;
    let col = idx % info.n;
    let in_base = row * info.k;
    let w_base = col * info.k;
    var sum = 0.0;
    let k4 = info.k / 4u;
    for (var t = 0u; t < k4; t = t + 1u) {
        let b = 4u * t;
        sum = fma(input[in_base + b], fc2_weight[w_base + b], sum);
        sum = fma(input[in_base + b + 1u], fc2_weight[w_base + b + 1u], sum);
        sum = fma(input[in_base + b + 2u], fc2_weight[w_base + b + 2u], sum);
        sum = fma(input[in_base + b + 3u], fc2_weight[w_base + b + 3u], sum);
    }
    for (var i = k4 * 4u; i < info.k; i = i + 1u) {
        sum = fma(input[in_base + i], fc2_weight[w_base + i], sum);
    }
    output[idx] = sum + fc2_bias[col];
}
