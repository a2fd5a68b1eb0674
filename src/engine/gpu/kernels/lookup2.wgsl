// Gathers embedding rows: output[b, s, h] = table[ids[b, s], h], the table in
// f32 or packed BF16 (two values per word, the even element in the low half).
// A table held as row ranges is gathered one range per pass: a pass writes
// the tokens whose ids fall in its rows [row_start, row_start + vocab_size)
// and leaves the others; the last pass writes a zero row for an id past the
// whole table.
struct LookupUniforms {
    output_size: u32,
    output_batch_stride: u32,
    output_seq_stride: u32,
    input_seq_len: u32,
    vocab_size: u32,
    hidden_size: u32,
    is_bf16: u32,
    row_start: u32,
    last_part: u32,
    _padding0: u32,
    _padding1: u32,
    _padding2: u32,
};

@group(0) @binding(0) var<uniform> uniforms: LookupUniforms;
@group(0) @binding(1) var<storage, read> embedding_table: array<u32>;
@group(0) @binding(2) var<storage, read> input_ids: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let i = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (i >= uniforms.output_size) {
        return;
    }
    let b = i / uniforms.output_batch_stride;
    let r = i % uniforms.output_batch_stride;
    let s = r / uniforms.output_seq_stride;
    let h = r % uniforms.output_seq_stride;
    let id = input_ids[b * uniforms.input_seq_len + s];
    if (id < uniforms.row_start) {
        return;
    }
    let t = id - uniforms.row_start;
    if (t >= uniforms.vocab_size) {
        if (uniforms.last_part == 1u) {
            output[i] = 0.0;
        }
        return;
    }
    let e = t * uniforms.hidden_size + h;
    if (uniforms.is_bf16 == 1u) {
        let word = embedding_table[e / 2u];
        if ((e & 1u) == 1u) {
            output[i] = bitcast<f32>(word & 0xffff0000u);
        } else {
            output[i] = bitcast<f32>(word << 16u);
        }
    } else {
        output[i] = bitcast<f32>(embedding_table[e]);
    }
}
