// data[i] = data[i] * scale, in place.
struct ScaleUniforms {
    size: u32,
    scale: f32,
    _padding0: u32,
    _padding1: u32,
};

@group(0) @binding(0) var<uniform> u: ScaleUniforms;
@group(0) @binding(1) var<storage, read_write> data: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.size) {
        return;
    }
    data[idx] = data[idx] * u.scale;
}
