// y = x · Wᵀ for a weight of N rows and K columns stored as F32, BF16 (two
// values per word, the even element in the low half), Q4_K (144-byte GGUF
// blocks, 36 words), Q6_K (210-byte GGUF blocks padded to 212 bytes, 53
// words) or Q8_0 (34-byte GGUF blocks as stored, read bytewise: a block
// starts on an even byte). Vector forms serve one input row (M = 1), batched forms M rows.
//
// Entry points whose workgroup count can exceed the per-dimension limit
// rebuild their linear workgroup index as workgroup_id.y * num_workgroups.x
// + workgroup_id.x (the host splits large counts over x and y).

// Output row m, column n (of this pass's N columns) is written at
// m * OS + OO + n: a pass over one row range of a larger weight fills its
// columns of the whole output. With HR set the residual's value at the same
// index is added (y = r + x · Wᵀ).
struct LinearInfo {
    M: u32,
    K: u32,
    N: u32,
    OS: u32,
    OO: u32,
    HR: u32,
    _pad1: u32,
    _pad2: u32,
};

@group(0) @binding(0) var<uniform> info: LinearInfo;
@group(0) @binding(1) var<storage, read> Input: array<f32>;
@group(0) @binding(2) var<storage, read> W_F32: array<f32>;
@group(0) @binding(3) var<storage, read> W_BF16: array<u32>;
@group(0) @binding(9) var<storage, read> W_Q6K: array<u32>;
@group(0) @binding(5) var<storage, read> W_Q4K: array<u32>;
@group(0) @binding(10) var<storage, read> W_Q80: array<u32>;
@group(0) @binding(11) var<storage, read> Residual: array<f32>;
@group(0) @binding(4) var<storage, read_write> Output: array<f32>;

const Q4K_WORDS: u32 = 36u;
const Q6K_WORDS: u32 = 53u;

#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=sum256 TYPE=f32 WIDTH=256 COMBINE=a+b
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=sum4x64 TYPE=vec4<f32> WIDTH=64 COMBINE=a+b

fn bf16_low(w: u32) -> f32 {
    return bitcast<f32>(w << 16u);
}

fn bf16_high(w: u32) -> f32 {
    return bitcast<f32>(w & 0xFFFF0000u);
}

fn bytes4(v: u32) -> vec4<f32> {
    return vec4<f32>(f32(v & 0xFFu), f32((v >> 8u) & 0xFFu), f32((v >> 16u) & 0xFFu), f32(v >> 24u));
}

fn store(i: u32, v: f32) {
    if (info.HR != 0u) {
        Output[i] = v + Residual[i];
    } else {
        Output[i] = v;
    }
}

fn linear_group(wid: vec3<u32>, nwg: vec3<u32>) -> u32 {
    return wid.y * nwg.x + wid.x;
}

// The four sums of a vector form's workgroup (outputs row0 .. row0 + 3),
// stored by its first invocation.
fn store_rows4(tid: u32, row0: u32, p: vec4<f32>) {
    let total = sum4x64(tid, p);
    if (tid == 0u) {
        for (var r = 0u; r < 4u; r = r + 1u) {
            if (row0 + r < info.N) {
                store(info.OO + row0 + r, total[r]);
            }
        }
    }
}

// The sum of a workgroup that computes one output, stored at `at` by its
// first invocation.
fn store_sum(tid: u32, at: u32, acc: f32) {
    let total = sum256(tid, acc);
    if (tid == 0u) {
        store(at, total);
    }
}

fn load4(base: u32) -> vec4<f32> {
    return vec4<f32>(Input[base], Input[base + 1u], Input[base + 2u], Input[base + 3u]);
}

// ---- F32 ----

@compute @workgroup_size(256)
fn gemv_f32(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
            @builtin(local_invocation_index) tid: u32) {
    let n = linear_group(wid, nwg) * 256u + tid;
    if (n >= info.N) {
        return;
    }
    var acc = 0.0;
    let base = n * info.K;
    for (var k = 0u; k < info.K; k = k + 1u) {
        acc = acc + Input[k] * W_F32[base + k];
    }
    store(info.OO + n, acc);
}

// Each invocation computes a block of 4 rows by 4 columns, so every loaded
// input and weight value serves four products; a workgroup covers 32 x 32
// outputs. Rows and columns past the end read the last valid ones and are
// not stored. Each output sums in ascending k.
@compute @workgroup_size(8, 8)
fn bmm_f32(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n0 = gid.x * 4u;
    let m0 = gid.y * 4u;
    if (m0 >= info.M || n0 >= info.N) {
        return;
    }
    let K = info.K;
    let x0 = m0 * K;
    let x1 = min(m0 + 1u, info.M - 1u) * K;
    let x2 = min(m0 + 2u, info.M - 1u) * K;
    let x3 = min(m0 + 3u, info.M - 1u) * K;
    let w0 = n0 * K;
    let w1 = min(n0 + 1u, info.N - 1u) * K;
    let w2 = min(n0 + 2u, info.N - 1u) * K;
    let w3 = min(n0 + 3u, info.N - 1u) * K;
    var a0 = vec4<f32>(0.0);
    var a1 = vec4<f32>(0.0);
    var a2 = vec4<f32>(0.0);
    var a3 = vec4<f32>(0.0);
    for (var k = 0u; k < K; k = k + 1u) {
        let w = vec4<f32>(W_F32[w0 + k], W_F32[w1 + k], W_F32[w2 + k], W_F32[w3 + k]);
        a0 = a0 + Input[x0 + k] * w;
        a1 = a1 + Input[x1 + k] * w;
        a2 = a2 + Input[x2 + k] * w;
        a3 = a3 + Input[x3 + k] * w;
    }
    let rows = array<vec4<f32>, 4>(a0, a1, a2, a3);
    for (var i = 0u; i < 4u; i = i + 1u) {
        let m = m0 + i;
        if (m >= info.M) {
            break;
        }
        for (var j = 0u; j < 4u; j = j + 1u) {
            let n = n0 + j;
            if (n < info.N) {
                store(m * info.OS + info.OO + n, rows[i][j]);
            }
        }
    }
}

// ---- BF16 ----

@compute @workgroup_size(256)
fn gemv_bf16(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
             @builtin(local_invocation_index) tid: u32) {
    let n = linear_group(wid, nwg) * 256u + tid;
    if (n >= info.N) {
        return;
    }
    let P = info.K / 2u;
    let base = n * P;
    var lane0 = 0.0;
    var lane1 = 0.0;
    var lane2 = 0.0;
    var lane3 = 0.0;
    var k = 0u;
    for (; k + 3u < P; k = k + 4u) {
        let w0 = W_BF16[base + k];
        let w1 = W_BF16[base + k + 1u];
        let w2 = W_BF16[base + k + 2u];
        let w3 = W_BF16[base + k + 3u];
        lane0 = lane0 + Input[2u * k] * bf16_low(w0) + Input[2u * k + 1u] * bf16_high(w0);
        lane1 = lane1 + Input[2u * (k + 1u)] * bf16_low(w1) + Input[2u * (k + 1u) + 1u] * bf16_high(w1);
        lane2 = lane2 + Input[2u * (k + 2u)] * bf16_low(w2) + Input[2u * (k + 2u) + 1u] * bf16_high(w2);
        lane3 = lane3 + Input[2u * (k + 3u)] * bf16_low(w3) + Input[2u * (k + 3u) + 1u] * bf16_high(w3);
    }
    var tail = 0.0;
    for (; k < P; k = k + 1u) {
        let w = W_BF16[base + k];
        tail = tail + Input[2u * k] * bf16_low(w) + Input[2u * k + 1u] * bf16_high(w);
    }
    store(info.OO + n, lane0 + lane1 + lane2 + lane3 + tail);
}

@compute @workgroup_size(256)
fn gemv_bf16_wide(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
                  @builtin(local_invocation_index) tid: u32) {
    let n = linear_group(wid, nwg);
    if (n >= info.N) {
        return;
    }
    let P = info.K / 2u;
    let base = n * P;
    var acc = 0.0;
    for (var k = tid; k < P; k = k + 256u) {
        let w = W_BF16[base + k];
        acc = acc + Input[2u * k] * bf16_low(w) + Input[2u * k + 1u] * bf16_high(w);
    }
    store_sum(tid, info.OO + n, acc);
}

@compute @workgroup_size(16, 16)
fn bmm_bf16(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n = gid.x;
    let m = gid.y;
    if (m >= info.M || n >= info.N) {
        return;
    }
    let P = info.K / 2u;
    let xb = m * info.K;
    let wb = n * P;
    var acc = 0.0;
    for (var k = 0u; k < P; k = k + 1u) {
        let w = W_BF16[wb + k];
        acc = acc + Input[xb + 2u * k] * bf16_low(w) + Input[xb + 2u * k + 1u] * bf16_high(w);
    }
    store(m * info.OS + info.OO + n, acc);
}

// ---- Q4_K ----

fn q4k_scale_byte(t: u32, s0: u32, s1: u32, s2: u32) -> u32 {
    var w = s0;
    if (t >= 8u) {
        w = s2;
    } else if (t >= 4u) {
        w = s1;
    }
    return (w >> (8u * (t % 4u))) & 0xFFu;
}

// (scale, min) of sub-block j.
fn q4k_scale_min(j: u32, s0: u32, s1: u32, s2: u32) -> vec2<f32> {
    if (j < 4u) {
        return vec2<f32>(f32(q4k_scale_byte(j, s0, s1, s2) & 63u), f32(q4k_scale_byte(j + 4u, s0, s1, s2) & 63u));
    }
    let hi = q4k_scale_byte(j + 4u, s0, s1, s2);
    let sc = (hi & 0xFu) | ((q4k_scale_byte(j - 4u, s0, s1, s2) >> 6u) << 4u);
    let mn = (hi >> 4u) | ((q4k_scale_byte(j, s0, s1, s2) >> 6u) << 4u);
    return vec2<f32>(f32(sc), f32(mn));
}

// Dot product of the inputs of qs word i of the block at word a with the
// eight weights that word decodes to.
fn q4k_word_dot(a: u32, i: u32, xlo: vec4<f32>, xhi: vec4<f32>) -> f32 {
    let dm = unpack2x16float(W_Q4K[a]);
    let s0 = W_Q4K[a + 1u];
    let s1 = W_Q4K[a + 2u];
    let s2 = W_Q4K[a + 3u];
    let q = W_Q4K[a + 4u + i];
    let c = i / 8u;
    let sm1 = q4k_scale_min(2u * c, s0, s1, s2);
    let sm2 = q4k_scale_min(2u * c + 1u, s0, s1, s2);
    let d1 = dm.x * sm1.x;
    let m1 = dm.y * sm1.y;
    let d2 = dm.x * sm2.x;
    let m2 = dm.y * sm2.y;
    let wlo = bytes4(q & 0x0F0F0F0Fu) * d1 - vec4<f32>(m1);
    let whi = bytes4((q >> 4u) & 0x0F0F0F0Fu) * d2 - vec4<f32>(m2);
    return dot(xlo, wlo) + dot(xhi, whi);
}

// The inputs of qs word i of a block: the four its low nibbles weigh and
// the four 32 further on that its high nibbles weigh.
struct Q4kInputs {
    lo: vec4<f32>,
    hi: vec4<f32>,
};

fn q4k_inputs(x0: u32, b: u32, i: u32) -> Q4kInputs {
    let l0 = x0 + 256u * b + 64u * (i / 8u) + 4u * (i % 8u);
    return Q4kInputs(load4(l0), load4(l0 + 32u));
}

fn q4k_dot(row: u32, B: u32, b: u32, i: u32, x: Q4kInputs) -> f32 {
    return q4k_word_dot(row * Q4K_WORDS * B + Q4K_WORDS * b, i, x.lo, x.hi);
}

#include "engine/gpu/kernels/linear_quant_forms.wgsl" F=q4k BLOCK=256 UNITS=32

// ---- Q6_K ----

fn sext8(v: u32) -> f32 {
    return f32(bitcast<i32>(v << 24u) >> 24u);
}

fn q6k_scale(a: u32, t: u32) -> f32 {
    return sext8((W_Q6K[a + 48u + t / 4u] >> (8u * (t % 4u))) & 0xFFu);
}

fn q6k_lane(v: u32) -> vec4<f32> {
    return bytes4(v) - vec4<f32>(32.0);
}

// Dot product of the sixteen inputs of unit (h, g) of the block at word a,
// read at x[o..o+3], x[o+32..], x[o+64..], x[o+96..].
fn q6k_unit_dot(a: u32, h: u32, g: u32, x0: vec4<f32>, x1: vec4<f32>, x2: vec4<f32>, x3: vec4<f32>) -> f32 {
    let d = unpack2x16float(W_Q6K[a + 52u]).x;
    let t0 = 8u * h + g / 4u;
    let s0 = d * q6k_scale(a, t0);
    let s1 = d * q6k_scale(a, t0 + 2u);
    let s2 = d * q6k_scale(a, t0 + 4u);
    let s3 = d * q6k_scale(a, t0 + 6u);
    let A = W_Q6K[a + 16u * h + g];
    let A2 = W_Q6K[a + 16u * h + g + 8u];
    let H = W_Q6K[a + 32u + 8u * h + g];
    let l0 = (A & 0x0F0F0F0Fu) | ((H & 0x03030303u) << 4u);
    let l1 = (A2 & 0x0F0F0F0Fu) | ((H & 0x0C0C0C0Cu) << 2u);
    let l2 = ((A >> 4u) & 0x0F0F0F0Fu) | (H & 0x30303030u);
    let l3 = ((A2 >> 4u) & 0x0F0F0F0Fu) | ((H & 0xC0C0C0C0u) >> 2u);
    return dot(x0, q6k_lane(l0) * s0) + dot(x1, q6k_lane(l1) * s1) + dot(x2, q6k_lane(l2) * s2) +
           dot(x3, q6k_lane(l3) * s3);
}

// The sixteen inputs of unit i = 8h + g of a block, at o, o + 32, o + 64
// and o + 96 for o = 128h + 4g.
struct Q6kInputs {
    x0: vec4<f32>,
    x1: vec4<f32>,
    x2: vec4<f32>,
    x3: vec4<f32>,
};

fn q6k_inputs(x0: u32, b: u32, i: u32) -> Q6kInputs {
    let o = x0 + 256u * b + 128u * (i / 8u) + 4u * (i % 8u);
    return Q6kInputs(load4(o), load4(o + 32u), load4(o + 64u), load4(o + 96u));
}

fn q6k_dot(row: u32, B: u32, b: u32, i: u32, x: Q6kInputs) -> f32 {
    return q6k_unit_dot(row * Q6K_WORDS * B + Q6K_WORDS * b, i / 8u, i % 8u, x.x0, x.x1, x.x2,
                        x.x3);
}

#include "engine/gpu/kernels/linear_quant_forms.wgsl" F=q6k BLOCK=256 UNITS=16

// ---- Q8_0 ----

const Q80_BYTES: u32 = 34u;

// The scale of the block at byte o (o even).
fn q80_scale(o: u32) -> f32 {
    let w = W_Q80[o >> 2u];
    if ((o & 2u) == 0u) {
        return unpack2x16float(w).x;
    }
    return unpack2x16float(w >> 16u).x;
}

// Four signed quants from byte p on (p even).
fn q80_quad(p: u32) -> vec4<f32> {
    var w = W_Q80[p >> 2u];
    if ((p & 2u) != 0u) {
        w = (w >> 16u) | (W_Q80[(p >> 2u) + 1u] << 16u);
    }
    let v = vec4<i32>(bitcast<i32>(w << 24u), bitcast<i32>(w << 16u), bitcast<i32>(w << 8u),
                      bitcast<i32>(w)) >> vec4<u32>(24u);
    return vec4<f32>(v);
}

// The four inputs of quad i of a block.
fn q80_inputs(x0: u32, b: u32, i: u32) -> vec4<f32> {
    return load4(x0 + 32u * b + 4u * i);
}

fn q80_dot(row: u32, B: u32, b: u32, i: u32, x: vec4<f32>) -> f32 {
    let o = (row * B + b) * Q80_BYTES;
    return q80_scale(o) * dot(x, q80_quad(o + 2u + 4u * i));
}

#include "engine/gpu/kernels/linear_quant_forms.wgsl" F=q80 BLOCK=32 UNITS=8
