// Widens [batch, kv_heads, seq, head_dim] to [batch, q_heads, seq, head_dim]:
// query head q reads key/value head q / (q_heads / kv_heads), so consecutive
// query heads share one key/value head.
struct RepeatUniforms {
    batch_size: u32,
    num_q_heads: u32,
    num_kv_heads: u32,
    seq_len: u32,
    head_dim: u32,
    total: u32,
    _padding0: u32,
    _padding1: u32,
};

@group(0) @binding(0) var<uniform> u: RepeatUniforms;
@group(0) @binding(1) var<storage, read> input_kv: array<f32>;
@group(0) @binding(2) var<storage, read_write> output_kv: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let i = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (i >= u.total) {
        return;
    }
    let d = i % u.head_dim;
    let s = (i / u.head_dim) % u.seq_len;
    let q = (i / (u.head_dim * u.seq_len)) % u.num_q_heads;
    let b = i / (u.head_dim * u.seq_len * u.num_q_heads);
    let k = q / (u.num_q_heads / u.num_kv_heads);
    output_kv[i] = input_kv[((b * u.num_kv_heads + k) * u.seq_len + s) * u.head_dim + d];
}
