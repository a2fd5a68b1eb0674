// The query, key and value heads of an encoder layer from its three
// projections q, k, v [batch·seq, H] (H = heads · head_dim): adds the
// stacked bias [3·H] (query, key, value), rotates the query and key heads
// when a rotary table is bound (element i with element i + head_dim/2, token
// s at position s; table row p holds head_dim/2 cosines, then as many
// sines), and writes each part as [batch, heads, seq, head_dim]. One
// invocation per pair of elements (i, i + head_dim/2).
struct Uniforms {
    batch: u32,
    seq: u32,
    heads: u32,
    head_dim: u32,
    rotary: u32,
    table_stride: u32,
    pairs: u32,  // 3 · batch · heads · seq · head_dim / 2
    _padding: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read> q_in: array<f32>;
@group(0) @binding(2) var<storage, read> k_in: array<f32>;
@group(0) @binding(3) var<storage, read> v_in: array<f32>;
@group(0) @binding(4) var<storage, read> bias: array<f32>;
@group(0) @binding(5) var<storage, read> table: array<f32>;
@group(0) @binding(6) var<storage, read_write> q_out: array<f32>;
@group(0) @binding(7) var<storage, read_write> k_out: array<f32>;
@group(0) @binding(8) var<storage, read_write> v_out: array<f32>;

fn load(part: u32, at: u32) -> f32 {
    if (part == 0u) {
        return q_in[at];
    } else if (part == 1u) {
        return k_in[at];
    }
    return v_in[at];
}

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.pairs) {
        return;
    }
    let half = u.head_dim / 2u;
    let i = idx % half;
    let t = idx / half;
    let s = t % u.seq;
    let h = (t / u.seq) % u.heads;
    let bp = t / (u.seq * u.heads);
    let b = bp % u.batch;
    let part = bp / u.batch;
    let width = u.heads * u.head_dim;
    let col = h * u.head_dim + i;
    let src = (b * u.seq + s) * width + col;
    var p = load(part, src) + bias[part * width + col];
    var r = load(part, src + half) + bias[part * width + col + half];
    if (u.rotary != 0u && part < 2u) {
        let c = table[s * u.table_stride + i];
        let sn = table[s * u.table_stride + half + i];
        let p0 = p;
        p = p0 * c - r * sn;
        r = r * c + p0 * sn;
    }
    let dst = ((b * u.heads + h) * u.seq + s) * u.head_dim + i;
    if (part == 0u) {
        q_out[dst] = p;
        q_out[dst + half] = r;
    } else if (part == 1u) {
        k_out[dst] = p;
        k_out[dst + half] = r;
    } else {
        v_out[dst] = p;
        v_out[dst + half] = r;
    }
}
