// Attention of query rows over key and value rows in one pass per (batch
// row, query head, query position): scores, masks, softmax and the weighted
// sum of the values. The softmax is taken online over tiles of 64 keys (a
// running maximum and sum rescale what was summed so far), so no score
// matrix is ever written. Queries, keys, values and the output are read and
// written in place through element strides (batch, head, row; a head's d
// values are contiguous), so a KV cache [b, G, capacity, d], projections
// [b, s, heads·d] and split heads [b, heads, s, d] are all read as they lie.
// Query head h reads key/value head h / (heads / kv_heads).
//
// Key j takes part when j < key_len, j <= position_offset + query row (when
// causal) and the padding mask holds a value other than 0.0 at
// mask[b · mask_sb + j] (when a mask is bound). Its score is
// scale · (q · k_j) + bias[(h · q_len + row) · bias_stride + j] (when a bias
// is bound), or bias[h · bias_stride + j - row + q_len - 1] when the bias goes
// by distance (one row of every key-query distance per head). A row without
// any key is written as zeros.
struct AttendInfo {
    batch: u32,
    heads: u32,
    kv_heads: u32,
    q_len: u32,
    head_dim: u32,
    key_len: u32,
    causal: u32,
    position_offset: u32,
    q_sb: u32,
    q_sh: u32,
    q_ss: u32,
    k_sb: u32,
    k_sh: u32,
    k_sj: u32,
    v_sb: u32,
    v_sh: u32,
    v_sj: u32,
    o_sb: u32,
    o_sh: u32,
    o_ss: u32,
    mask_sb: u32,
    has_mask: u32,
    has_bias: u32,
    bias_stride: u32,
    rows: u32,
    scale: f32,
    bias_by_distance: u32,
    _pad1: u32,
};

@group(0) @binding(0) var<uniform> u: AttendInfo;
@group(0) @binding(1) var<storage, read> q: array<f32>;
@group(0) @binding(2) var<storage, read> k: array<f32>;
@group(0) @binding(3) var<storage, read> v: array<f32>;
@group(0) @binding(4) var<storage, read> mask: array<f32>;
@group(0) @binding(5) var<storage, read> bias: array<f32>;
@group(0) @binding(6) var<storage, read_write> out: array<f32>;

const WG: u32 = 64u;
const NEG: f32 = -3.0e38;

var<workgroup> q_row: array<f32, 256>;
var<workgroup> p_tile: array<f32, 64>;
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=tile_max TYPE=f32 WIDTH=64 COMBINE=max(a,b)
#include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=tile_sum TYPE=f32 WIDTH=64 COMBINE=a+b

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
    let r = wid.y * nwg.x + wid.x;
    if (r >= u.rows) {
        return;
    }
    let i = r % u.q_len;
    let h = (r / u.q_len) % u.heads;
    let b = r / (u.q_len * u.heads);
    let g = h / (u.heads / u.kv_heads);
    let d = u.head_dim;
    let qb = b * u.q_sb + h * u.q_sh + i * u.q_ss;
    for (var e = tid; e < d; e = e + WG) {
        q_row[e] = q[qb + e];
    }
    workgroupBarrier();
    var limit = u.key_len;
    if (u.causal != 0u) {
        limit = min(limit, u.position_offset + i + 1u);
    }
    let kb = b * u.k_sb + g * u.k_sh;
    let vb = b * u.v_sb + g * u.v_sh;
    let mb = b * u.mask_sb;
    var bb = (h * u.q_len + i) * u.bias_stride;
    if (u.bias_by_distance != 0u) {
        bb = h * u.bias_stride + (u.q_len - 1u - i);
    }
    var m = NEG;
    var l = 0.0;
    var acc = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
    for (var t0 = 0u; t0 < limit; t0 = t0 + WG) {
        let j = t0 + tid;
        var live = j < limit;
        if (live && u.has_mask != 0u) {
            live = mask[mb + j] != 0.0;
        }
        var sc = NEG;
        if (live) {
            let kr = kb + j * u.k_sj;
            var dot = 0.0;
            for (var e = 0u; e < d; e = e + 1u) {
                dot = dot + q_row[e] * k[kr + e];
            }
            sc = dot * u.scale;
            if (u.has_bias != 0u) {
                sc = sc + bias[bb + j];
            }
        }
        let m_new = max(m, tile_max(tid, sc));
        var p = 0.0;
        if (live) {
            p = exp(sc - m_new);
        }
        p_tile[tid] = p;
        let p_sum = tile_sum(tid, p);
        let alpha = exp(m - m_new);
        l = l * alpha + p_sum;
        let n = min(WG, limit - t0);
        for (var c = 0u; c < 4u; c = c + 1u) {
            let e = tid + c * WG;
            if (e < d) {
                var a = acc[c] * alpha;
                for (var jj = 0u; jj < n; jj = jj + 1u) {
                    a = a + p_tile[jj] * v[vb + (t0 + jj) * u.v_sj + e];
                }
                acc[c] = a;
            }
        }
        m = m_new;
        workgroupBarrier();
    }
    var inv = 0.0;
    if (l > 0.0) {
        inv = 1.0 / l;
    }
    let ob = b * u.o_sb + h * u.o_sh + i * u.o_ss;
    for (var c = 0u; c < 4u; c = c + 1u) {
        let e = tid + c * WG;
        if (e < d) {
            out[ob + e] = acc[c] * inv;
        }
    }
}
