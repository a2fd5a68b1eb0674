// Either projection of the standard feed-forward with its bias, the first
// with the activation fused: output[r, c] = act(input_r · weight_c +
// bias[c]). The activation is the pipeline constant COMPUTE_ACT_TYPE (0 GELU
// erf form, 1 GELU tanh form, 2 ReLU, 3 SiLU, 4 Tanh, any other value none:
// the second projection).
// One invocation per block of 4 rows by 4 outputs (every loaded input and
// weight value serves four products); m rows of k inputs, n outputs. Rows
// and columns past the end read the last valid ones and are not stored.
struct FfnUniforms {
    m: u32,
    k: u32,
    n: u32,
    blocks_n: u32,  // column blocks of 4: (n + 3) / 4
    // Column n of this pass (a row range of a larger weight) is output
    // column out_offset + n of rows out_stride wide.
    out_stride: u32,
    out_offset: u32,
    _pad0: u32,
    _pad1: u32,
};

@group(0) @binding(0) var<uniform> info: FfnUniforms;
@group(0) @binding(1) var<storage, read> weight: array<f32>;
@group(0) @binding(2) var<storage, read> bias: array<f32>;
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

fn act(v: f32) -> f32 {
    switch (COMPUTE_ACT_TYPE) {
        case 0u: {
            return 0.5 * v * (1.0 + erf_approx(v * 0.7071067811865476));
        }
        case 1u: {
            return 0.5 * v * (1.0 + tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
        }
        case 2u: {
            return max(0.0, v);
        }
        case 3u: {
            return v / (1.0 + exp(-v));
        }
        case 4u: {
            return tanh(v);
        }
        default: {
            return v;
        }
    }
}

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 64u + lid;
    let blocks_m = (info.m + 3u) / 4u;
    if (idx >= blocks_m * info.blocks_n) {
        return;
    }
    let m0 = (idx / info.blocks_n) * 4u;
    let n0 = (idx % info.blocks_n) * 4u;
    let K = info.k;
    let x0 = m0 * K;
    let x1 = min(m0 + 1u, info.m - 1u) * K;
    let x2 = min(m0 + 2u, info.m - 1u) * K;
    let x3 = min(m0 + 3u, info.m - 1u) * K;
    let w0 = n0 * K;
    let w1 = min(n0 + 1u, info.n - 1u) * K;
    let w2 = min(n0 + 2u, info.n - 1u) * K;
    let w3 = min(n0 + 3u, info.n - 1u) * K;
    var a0 = vec4<f32>(0.0);
    var a1 = vec4<f32>(0.0);
    var a2 = vec4<f32>(0.0);
    var a3 = vec4<f32>(0.0);
    for (var k = 0u; k < K; k = k + 1u) {
        let w = vec4<f32>(weight[w0 + k], weight[w1 + k], weight[w2 + k], weight[w3 + k]);
        a0 = fma(vec4<f32>(input[x0 + k]), w, a0);
        a1 = fma(vec4<f32>(input[x1 + k]), w, a1);
        a2 = fma(vec4<f32>(input[x2 + k]), w, a2);
        a3 = fma(vec4<f32>(input[x3 + k]), w, a3);
    }
    let rows = array<vec4<f32>, 4>(a0, a1, a2, a3);
    for (var i = 0u; i < 4u; i = i + 1u) {
        let m = m0 + i;
        if (m >= info.m) {
            break;
        }
        for (var j = 0u; j < 4u; j = j + 1u) {
            let n = n0 + j;
            if (n < info.n) {
                let v = rows[i][j] + bias[info.out_offset + n];
                output[m * info.out_stride + info.out_offset + n] = act(v);
            }
        }
    }
}
