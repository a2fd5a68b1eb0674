// Copies a rank-4 window of a row-major tensor: one invocation per
// destination element, workgroups spread over x and y when there are many.
struct Uniforms {
    src_strides: vec4<u32>,
    dst_shape: vec4<u32>,
    offsets: vec4<u32>,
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
    let d = rem % u.dst_shape.w;
    rem = rem / u.dst_shape.w;
    let s = rem % u.dst_shape.z;
    rem = rem / u.dst_shape.z;
    let h = rem % u.dst_shape.y;
    let b = rem / u.dst_shape.y;
    let si = (b + u.offsets.x) * u.src_strides.x + (h + u.offsets.y) * u.src_strides.y +
             (s + u.offsets.z) * u.src_strides.z + (d + u.offsets.w) * u.src_strides.w;
    dst[idx] = src[si];
}
