// dst[b, v] = src[b, seq_len - 1, v]: the last sequence position of each
// batch item.
struct Uniforms {
    batch_size: u32,
    seq_len: u32,
    vocab_size: u32,
    _padding: u32,
};

@group(0) @binding(0) var<storage, read> src: array<f32>;
@group(0) @binding(1) var<storage, read_write> dst: array<f32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.batch_size * u.vocab_size) {
        return;
    }
    let b = idx / u.vocab_size;
    let v = idx % u.vocab_size;
    dst[idx] = src[(b * u.seq_len + u.seq_len - 1u) * u.vocab_size + v];
}
