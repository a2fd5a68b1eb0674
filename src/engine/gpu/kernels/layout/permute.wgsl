// Writes every output element from the input element whose index along
// input axis axes[i] is the output index along axis i (ranks up to 4, padded
// with leading axes of size 1). The uniform record carries, for each output
// axis, the stride of the input axis it comes from.
struct Uniforms {
    out_shape: vec4<u32>,
    in_strides: vec4<u32>,
    count: u32,
    _padding0: u32,
    _padding1: u32,
    _padding2: u32,
};

@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.count) {
        return;
    }
    var rem = idx;
    let i3 = rem % u.out_shape.w;
    rem = rem / u.out_shape.w;
    let i2 = rem % u.out_shape.z;
    rem = rem / u.out_shape.z;
    let i1 = rem % u.out_shape.y;
    let i0 = rem / u.out_shape.y;
    dst[idx] = src[i0 * u.in_strides.x + i1 * u.in_strides.y + i2 * u.in_strides.z + i3 * u.in_strides.w];
}
