// Rotary position embedding of one [batch, heads, seq, head_dim] tensor:
// element i of each head vector is rotated with element i + head_dim/2 by
// the angle of position position_offset + s, read from the cosine and sine
// tables (row p = position p, row strides cos_stride and sin_stride). One
// invocation per rotated pair. Tables held as row ranges are read one range
// per pass: the pass over the range from table row part_start rotates the
// tokens s_begin .. s_end - 1 whose positions it holds.
struct RoPEUniforms {
    batch_size: u32,
    num_heads: u32,
    seq_len: u32,
    head_dim: u32,
    position_offset: u32,
    cos_stride: u32,
    sin_stride: u32,
    pairs: u32,
    part_start: u32,
    s_begin: u32,
    s_end: u32,
    _padding: u32,
};

@group(0) @binding(0) var<uniform> u: RoPEUniforms;
@group(0) @binding(1) var<storage, read> tensor_in: array<f32>;
@group(0) @binding(2) var<storage, read> cos_cache: array<f32>;
@group(0) @binding(3) var<storage, read> sin_cache: array<f32>;
@group(0) @binding(4) var<storage, read_write> tensor_out: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.pairs) {
        return;
    }
    let half = u.head_dim / 2u;
    let i = idx % half;
    let row = idx / half;  // (b·H + h)·S + s
    let s = row % u.seq_len;
    if (s < u.s_begin || s >= u.s_end) {
        return;
    }
    let pos = u.position_offset + s - u.part_start;
    let c = cos_cache[pos * u.cos_stride + i];
    let sn = sin_cache[pos * u.sin_stride + i];
    let base = row * u.head_dim;
    let p = tensor_in[base + i];
    let q = tensor_in[base + i + half];
    tensor_out[base + i] = p * c - q * sn;
    tensor_out[base + i + half] = q * c + p * sn;
}
