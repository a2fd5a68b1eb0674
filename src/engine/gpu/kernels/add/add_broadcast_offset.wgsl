// output[i, s, j] = a[i, s, j] + b[b_row_offset + s, j]: consecutive rows of a
// 2-D table, from a row offset on, added to every batch item of a 3-D tensor.
// A table held as row ranges is added one range per pass: the pass over the
// range starting at table row part_start writes the positions s_begin ..
// s_end - 1 whose rows it holds.
struct AddBroadcastOffsetUniforms {
    output_size: u32,
    b_row_offset: u32,
    seq_len: u32,
    hidden_size: u32,
    b_stride_0: u32,
    part_start: u32,
    s_begin: u32,
    s_end: u32,
};

@group(0) @binding(0) var<uniform> u: AddBroadcastOffsetUniforms;
@group(0) @binding(1) var<storage, read> a: array<f32>;
@group(0) @binding(2) var<storage, read> b: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.output_size) {
        return;
    }
    let hid = idx % u.hidden_size;
    let seq = (idx / u.hidden_size) % u.seq_len;
    if (seq < u.s_begin || seq >= u.s_end) {
        return;
    }
    output[idx] = a[idx] + b[(seq + u.b_row_offset - u.part_start) * u.b_stride_0 + hid];
}
