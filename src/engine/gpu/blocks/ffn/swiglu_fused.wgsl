// Gated feed-forward activation in one pass: output[m, n] =
// silu(x_m · gate_n) * (x_m · up_n), silu(v) = v / (1 + exp(-v)). Neither
// projection is written to memory. Single-row ("gemv") and batched ("bmm")
// entry points for F32, BF16 (two values per word, even element low) and
// Q4_K weights (GGUF blocks as stored, 36 words each).
// Row m, column n of this pass's N columns is written at m * OS + OO + n,
// so passes over row ranges of larger weights fill their columns of P.
struct Info {
    M: u32,
    K: u32,
    N: u32,
    OS: u32,
    OO: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
};

const Q4K_WORDS: u32 = 36u;
const Q4K_ROWS_PER_WG: u32 = 4u;

@group(0) @binding(0) var<uniform> info: Info;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read> gate_w_bf16: array<u32>;
@group(0) @binding(3) var<storage, read> up_w_bf16: array<u32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> gate_w_f32: array<f32>;
@group(0) @binding(6) var<storage, read> up_w_f32: array<f32>;
@group(0) @binding(7) var<storage, read> gate_w_q4k: array<u32>;
@group(0) @binding(8) var<storage, read> up_w_q4k: array<u32>;

var<workgroup> sh_input: array<f32, 8192>;
// (gate, up) sums of one output; the (gate, up) sums of four outputs, the
// first two in the first column, the last two in the second.
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=sum_pair256 TYPE=vec2<f32> WIDTH=256 COMBINE=a+b
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=sum_pairs4x64 TYPE=mat2x4<f32> WIDTH=64 COMBINE=a+b

fn silu(v: f32) -> f32 {
    return v / (1.0 + exp(-v));
}

fn bf16_lo(w: u32) -> f32 {
    return bitcast<f32>(w << 16u);
}

fn bf16_hi(w: u32) -> f32 {
    return bitcast<f32>(w & 0xffff0000u);
}

// ---- Q4_K dequantisation of one qs word -----------------------------------

fn q4k_scale_byte(s0: u32, s1: u32, s2: u32, i: u32) -> u32 {
    var w = s0;
    if (i >= 8u) {
        w = s2;
    } else if (i >= 4u) {
        w = s1;
    }
    return (w >> ((i % 4u) * 8u)) & 0xffu;
}

// (scale, min) of sub-block s.
fn q4k_scale_min(s0: u32, s1: u32, s2: u32, s: u32) -> vec2<f32> {
    if (s < 4u) {
        return vec2<f32>(f32(q4k_scale_byte(s0, s1, s2, s) & 63u),
                         f32(q4k_scale_byte(s0, s1, s2, s + 4u) & 63u));
    }
    let sc = (q4k_scale_byte(s0, s1, s2, s + 4u) & 15u) |
             ((q4k_scale_byte(s0, s1, s2, s - 4u) >> 6u) << 4u);
    let mn = (q4k_scale_byte(s0, s1, s2, s + 4u) >> 4u) |
             ((q4k_scale_byte(s0, s1, s2, s) >> 6u) << 4u);
    return vec2<f32>(f32(sc), f32(mn));
}

struct Q4kPair {
    lo: vec4<f32>,
    hi: vec4<f32>,
};

// Word `wi` (0..31) of the qs bytes: its low nibbles are weights
// 64j + 4(wi mod 8) + b, its high nibbles the same plus 32 (j = wi / 8).
fn q4k_dequant(b0: u32, s0: u32, s1: u32, s2: u32, q: u32, wi: u32) -> Q4kPair {
    let dm = unpack2x16float(b0);
    let j = wi / 8u;
    let a = q4k_scale_min(s0, s1, s2, 2u * j);
    let b = q4k_scale_min(s0, s1, s2, 2u * j + 1u);
    let bytes = vec4<u32>(q & 0xffu, (q >> 8u) & 0xffu, (q >> 16u) & 0xffu, q >> 24u);
    var r: Q4kPair;
    r.lo = vec4<f32>(bytes & vec4<u32>(15u)) * (dm.x * a.x) - vec4<f32>(dm.y * a.y);
    r.hi = vec4<f32>(bytes >> vec4<u32>(4u)) * (dm.x * b.x) - vec4<f32>(dm.y * b.y);
    return r;
}

fn q4k_gate(base: u32, wi: u32) -> Q4kPair {
    return q4k_dequant(gate_w_q4k[base], gate_w_q4k[base + 1u], gate_w_q4k[base + 2u],
                       gate_w_q4k[base + 3u], gate_w_q4k[base + 4u + wi], wi);
}

fn q4k_up(base: u32, wi: u32) -> Q4kPair {
    return q4k_dequant(up_w_q4k[base], up_w_q4k[base + 1u], up_w_q4k[base + 2u],
                       up_w_q4k[base + 3u], up_w_q4k[base + 4u + wi], wi);
}

// ---- BF16 ------------------------------------------------------------------

@compute @workgroup_size(256)
fn fused_gemv_bf16(@builtin(workgroup_id) wid: vec3<u32>,
                   @builtin(local_invocation_index) t: u32) {
    let n = wid.x;
    if (n >= info.N) {
        return;
    }
    let half_k = info.K / 2u;
    var g = 0.0;
    var u = 0.0;
    for (var k = t; k < half_k; k = k + 256u) {
        let a0 = input[2u * k];
        let a1 = input[2u * k + 1u];
        let gw = gate_w_bf16[n * half_k + k];
        let uw = up_w_bf16[n * half_k + k];
        g = g + a0 * bf16_lo(gw) + a1 * bf16_hi(gw);
        u = u + a0 * bf16_lo(uw) + a1 * bf16_hi(uw);
    }
    let total = sum_pair256(t, vec2<f32>(g, u));
    if (t == 0u) {
        output[info.OO + n] = silu(total.x) * total.y;
    }
}

@compute @workgroup_size(16, 16)
fn fused_bmm_bf16(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n = gid.x;
    let m = gid.y;
    if (m >= info.M || n >= info.N) {
        return;
    }
    let half_k = info.K / 2u;
    var g = 0.0;
    var u = 0.0;
    for (var k = 0u; k < half_k; k = k + 1u) {
        let a0 = input[m * info.K + 2u * k];
        let a1 = input[m * info.K + 2u * k + 1u];
        let gw = gate_w_bf16[n * half_k + k];
        let uw = up_w_bf16[n * half_k + k];
        g = g + a0 * bf16_lo(gw) + a1 * bf16_hi(gw);
        u = u + a0 * bf16_lo(uw) + a1 * bf16_hi(uw);
    }
    output[m * info.OS + info.OO + n] = silu(g) * u;
}

// ---- F32 -------------------------------------------------------------------

@compute @workgroup_size(256)
fn fused_gemv_f32(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(local_invocation_index) t: u32) {
    let tiles = (info.K + 255u) / 256u;
    for (var i = 0u; i < tiles; i = i + 1u) {
        let k = i * 256u + t;
        if (k < info.K) {
            sh_input[k] = input[k];
        }
    }
    workgroupBarrier();
    let n = gid.x;
    if (n >= info.N) {
        return;
    }
    var g = 0.0;
    var u = 0.0;
    for (var k = 0u; k < info.K; k = k + 1u) {
        let a = sh_input[k];
        g = g + a * gate_w_f32[n * info.K + k];
        u = u + a * up_w_f32[n * info.K + k];
    }
    output[info.OO + n] = silu(g) * u;
}

@compute @workgroup_size(16, 16)
fn fused_bmm_f32(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n = gid.x;
    let m = gid.y;
    if (m >= info.M || n >= info.N) {
        return;
    }
    var g = 0.0;
    var u = 0.0;
    for (var k = 0u; k < info.K; k = k + 1u) {
        let a = input[m * info.K + k];
        g = g + a * gate_w_f32[n * info.K + k];
        u = u + a * up_w_f32[n * info.K + k];
    }
    output[m * info.OS + info.OO + n] = silu(g) * u;
}

// ---- Q4_K ------------------------------------------------------------------

@compute @workgroup_size(64)
fn fused_gemv_q4k(@builtin(workgroup_id) wid: vec3<u32>,
                  @builtin(local_invocation_index) t: u32) {
    let row0 = wid.x * Q4K_ROWS_PER_WG;
    if (row0 >= info.N) {
        return;
    }
    let blocks_per_row = info.K / 256u;
    let words_per_row = blocks_per_row * Q4K_WORDS;
    let total_words = blocks_per_row * 32u;
    var gate_acc = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
    var up_acc = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
    for (var w = t; w < total_words; w = w + 64u) {
        let blk = w / 32u;
        let wi = w % 32u;
        let l0 = blk * 256u + (wi / 8u) * 64u + (wi % 8u) * 4u;
        let a_lo = vec4<f32>(input[l0], input[l0 + 1u], input[l0 + 2u], input[l0 + 3u]);
        let a_hi = vec4<f32>(input[l0 + 32u], input[l0 + 33u], input[l0 + 34u], input[l0 + 35u]);
        for (var r = 0u; r < Q4K_ROWS_PER_WG; r = r + 1u) {
            if (row0 + r >= info.N) {
                break;
            }
            let base = (row0 + r) * words_per_row + blk * Q4K_WORDS;
            let gq = q4k_gate(base, wi);
            let uq = q4k_up(base, wi);
            gate_acc[r] = gate_acc[r] + dot(a_lo, gq.lo) + dot(a_hi, gq.hi);
            up_acc[r] = up_acc[r] + dot(a_lo, uq.lo) + dot(a_hi, uq.hi);
        }
    }
    let total = sum_pairs4x64(t, mat2x4<f32>(
        vec4<f32>(gate_acc[0], up_acc[0], gate_acc[1], up_acc[1]),
        vec4<f32>(gate_acc[2], up_acc[2], gate_acc[3], up_acc[3])));
    if (t == 0u) {
        let a = total[0];
        let b = total[1];
        output[info.OO + row0] = silu(a.x) * a.y;
        if (row0 + 1u < info.N) {
            output[info.OO + row0 + 1u] = silu(a.z) * a.w;
        }
        if (row0 + 2u < info.N) {
            output[info.OO + row0 + 2u] = silu(b.x) * b.y;
        }
        if (row0 + 3u < info.N) {
            output[info.OO + row0 + 3u] = silu(b.z) * b.w;
        }
    }
}

@compute @workgroup_size(256)
fn fused_bmm_q4k(@builtin(workgroup_id) wid: vec3<u32>,
                 @builtin(local_invocation_index) t: u32) {
    let n = wid.x;
    let row = wid.y;
    if (n >= info.N || row >= info.M) {
        return;
    }
    let blocks_per_row = info.K / 256u;
    let total_words = blocks_per_row * 32u;
    var g = 0.0;
    var u = 0.0;
    for (var w = t; w < total_words; w = w + 256u) {
        let blk = w / 32u;
        let wi = w % 32u;
        let l0 = row * info.K + blk * 256u + (wi / 8u) * 64u + (wi % 8u) * 4u;
        let a_lo = vec4<f32>(input[l0], input[l0 + 1u], input[l0 + 2u], input[l0 + 3u]);
        let a_hi = vec4<f32>(input[l0 + 32u], input[l0 + 33u], input[l0 + 34u], input[l0 + 35u]);
        let base = n * blocks_per_row * Q4K_WORDS + blk * Q4K_WORDS;
        let gq = q4k_gate(base, wi);
        let uq = q4k_up(base, wi);
        g = g + dot(a_lo, gq.lo) + dot(a_hi, gq.hi);
        u = u + dot(a_lo, uq.lo) + dot(a_hi, uq.hi);
    }
    let total = sum_pair256(t, vec2<f32>(g, u));
    if (t == 0u) {
        output[row * info.OS + info.OO + n] = silu(total.x) * total.y;
    }
}
