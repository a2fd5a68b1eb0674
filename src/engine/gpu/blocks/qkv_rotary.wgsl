// The step after the query, key and value projections of a rotary decoder
// layer, in one pass: the biases added, queries and keys rotated, the
// queries written for the attention and the keys and values written into
// the cache. The projections lie side by side in one [B·S, (H + 2G)·D]
// tensor (queries, keys, values); the stacked bias [(H + 2G)·D] follows the
// same order. Token s of batch row b sits at table position
// position_offset + s and goes to cache row write_offset + s of
// [B, G, capacity, D]; queries go to [B, S, H·D]. Element i of a head is
// rotated with element i + D/2 (row p of the tables: the cosines and sines
// of position p). Tables held as row ranges are read one range per pass:
// the pass over the range from table row part_start handles the tokens
// s_begin .. s_end - 1. One invocation per pair of a head of a token.
struct QkvInfo {
    batch: u32,
    seq: u32,
    heads: u32,
    kv_heads: u32,
    head_dim: u32,
    position_offset: u32,
    write_offset: u32,
    capacity: u32,
    cos_stride: u32,
    sin_stride: u32,
    has_bias: u32,
    pairs: u32,
    part_start: u32,
    s_begin: u32,
    s_end: u32,
    _pad: u32,
};

@group(0) @binding(0) var<uniform> u: QkvInfo;
@group(0) @binding(1) var<storage, read> qkv: array<f32>;
@group(0) @binding(2) var<storage, read> bias: array<f32>;
@group(0) @binding(3) var<storage, read> cos_t: array<f32>;
@group(0) @binding(4) var<storage, read> sin_t: array<f32>;
@group(0) @binding(5) var<storage, read_write> q_out: array<f32>;
@group(0) @binding(6) var<storage, read_write> k_cache: array<f32>;
@group(0) @binding(7) var<storage, read_write> v_cache: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.pairs) {
        return;
    }
    let half = u.head_dim / 2u;
    let slots = u.heads + 2u * u.kv_heads;
    let i = idx % half;
    let r = idx / half;
    let slot = r % slots;
    let t = r / slots;  // b·S + s
    let s = t % u.seq;
    let b = t / u.seq;
    if (s < u.s_begin || s >= u.s_end) {
        return;
    }
    let base = t * slots * u.head_dim + slot * u.head_dim;
    var x0 = qkv[base + i];
    var x1 = qkv[base + i + half];
    if (u.has_bias != 0u) {
        x0 = x0 + bias[slot * u.head_dim + i];
        x1 = x1 + bias[slot * u.head_dim + i + half];
    }
    if (slot < u.heads + u.kv_heads) {
        let pos = u.position_offset + s - u.part_start;
        let c = cos_t[pos * u.cos_stride + i];
        let sn = sin_t[pos * u.sin_stride + i];
        let y0 = x0 * c - x1 * sn;
        let y1 = x1 * c + x0 * sn;
        x0 = y0;
        x1 = y1;
    }
    if (slot < u.heads) {
        let o = (t * u.heads + slot) * u.head_dim;
        q_out[o + i] = x0;
        q_out[o + i + half] = x1;
        return;
    }
    var g = slot - u.heads;
    let is_key = g < u.kv_heads;
    if (!is_key) {
        g = g - u.kv_heads;
    }
    let o = ((b * u.kv_heads + g) * u.capacity + u.write_offset + s) * u.head_dim;
    if (is_key) {
        k_cache[o + i] = x0;
        k_cache[o + i + half] = x1;
    } else {
        v_cache[o + i] = x0;
        v_cache[o + i + half] = x1;
    }
}
