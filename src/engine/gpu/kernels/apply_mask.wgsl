// Masks attention scores [batch, heads, query_len, key_stride] in place with
// -1e9: key slots at or past logical_key_len, future keys of a causal
// attention (k > position_offset + q), and keys whose padding-mask value is
// 0.0. Visible scores are never written. A mask of one row serves every
// batch row.
struct Uniforms {
    batch_size: u32,
    num_heads: u32,
    query_len: u32,
    logical_key_len: u32,
    key_stride: u32,
    is_causal: u32,
    position_offset: u32,
    mask_batch: u32,
    total: u32,
    _padding0: u32,
    _padding1: u32,
    _padding2: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> scores: array<f32>;
@group(0) @binding(2) var<storage, read> mask: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.total) {
        return;
    }
    let k = idx % u.key_stride;
    let q = (idx / u.key_stride) % u.query_len;
    let hb = idx / (u.key_stride * u.query_len);
    var b = hb / u.num_heads;
    if (u.mask_batch == 1u) {
        b = 0u;
    }
    var masked = false;
    if (k >= u.logical_key_len) {
        masked = true;
    } else {
        if (u.is_causal != 0u && k > u.position_offset + q) {
            masked = true;
        }
        if (mask[b * u.key_stride + k] == 0.0) {
            masked = true;
        }
    }
    if (masked) {
        scores[idx] = -1000000000.0;
    }
}
