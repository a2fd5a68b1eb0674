// Joins two rank-4 tensors along one axis: one invocation per output element;
// indices below a's size on the axis read a, the rest read b.
struct Uniforms {
    out_shape: vec4<u32>,
    a_shape: vec4<u32>,
    b_shape: vec4<u32>,
    concat_axis: u32,
    count: u32,
    _padding0: u32,
    _padding1: u32,
};

@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<uniform> u: Uniforms;

fn flat(i: vec4<u32>, s: vec4<u32>) -> u32 {
    return ((i.x * s.y + i.y) * s.z + i.z) * s.w + i.w;
}

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let idx = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (idx >= u.count) {
        return;
    }
    var rem = idx;
    var i = vec4<u32>(0u, 0u, 0u, 0u);
    i.w = rem % u.out_shape.w;
    rem = rem / u.out_shape.w;
    i.z = rem % u.out_shape.z;
    rem = rem / u.out_shape.z;
    i.y = rem % u.out_shape.y;
    i.x = rem / u.out_shape.y;
    let along = i[u.concat_axis];
    let a_size = u.a_shape[u.concat_axis];
    if (along < a_size) {
        output[idx] = a[flat(i, u.a_shape)];
    } else {
        var j = i;
        j[u.concat_axis] = along - a_size;
        output[idx] = b[flat(j, u.b_shape)];
    }
}
