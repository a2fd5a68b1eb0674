// First feed-forward projection with its bias and the activation fused: output[r, c] = act(input_r · weight_c + bias[c]). The activation is the pipeline constant COMPUTE_ACT_TYPE (0 GELU erf form, 1 GELU tanh form, 2 ReLU, 3 SiLU, 4 Tanh).
// One invocation per output element; m rows of k inputs, n outputs.
struct FfnUniforms {
    m: u32,
    k: u32,
    n: u32,
    _padding: u32,
};

@group(0) @binding(0) var<uniform> info: FfnUniforms;
@group(0) @binding(1) var<storage, read> fc1_weight: array<f32>;
@group(0) @binding(2) var<storage, read> fc1_bias: array<f32>;
@group(0) @binding(3) var<storage, read> input: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;

@id(0) override COMPUTE_ACT_TYPE: u32 = 0u;

// Abramowitz and Stegun 7.1.26.
fn erf_approx(x: f32) -> f32 {
    var sign = 1.0;
    if (x < 0.0) {
        sign = -1.0;
    }
    let a = abs(x);
    let t = 1.0 / (1.0 + 0.3275911 * a);
    let poly = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t +
                0.254829592) * t;
    return sign * (1.0 - poly * exp(-a * a));
}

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
        sum = fma(input[in_base + b], fc1_weight[w_base + b], sum);
        sum = fma(input[in_base + b + 1u], fc1_weight[w_base + b + 1u], sum);
        sum = fma(input[in_base + b + 2u], fc1_weight[w_base + b + 2u], sum);
        sum = fma(input[in_base + b + 3u], fc1_weight[w_base + b + 3u], sum);
    }
    for (var i = k4 * 4u; i < info.k; i = i + 1u) {
        sum = fma(input[in_base + i], fc1_weight[w_base + i], sum);
    }
    let v = sum + fc1_bias[col];
    switch (COMPUTE_ACT_TYPE) {
        case 0u: {
            output[idx] = 0.5 * v * (1.0 + erf_approx(v * 0.7071067811865476));
        }
        case 1u: {
            output[idx] = 0.5 * v * (1.0 + tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
        }
        case 2u: {
            output[idx] = max(0.0, v);
        }
        case 3u: {
            output[idx] = v / (1.0 + exp(-v));
        }
        case 4u: {
            output[idx] = tanh(v);
        }
        default: {
        }
    }
}
