// A piece for linear.wgsl, not a shader: the vector form gemv_{{F}} and the
// batched form bmm_{{F}} of one quantized weight format, written once for
// every format from three of its own: a row of K values is B = K / {{BLOCK}}
// blocks of {{UNITS}} units each; {{F}}_inputs(x0, b, i) loads the inputs of
// unit i of block b from the input row that starts at x0, and
// {{F}}_dot(row, B, b, i, x) is the dot product of those inputs with the
// unit's weights in weight row `row`. Included as
//   #include "engine/gpu/kernels/linear_quant_forms.wgsl" F=q4k BLOCK=256 UNITS=32

// Four weight rows per workgroup of 64 over one input row; every invocation
// takes every 64th unit and keeps one sum per row.
@compute @workgroup_size(64)
fn gemv_{{F}}(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
              @builtin(local_invocation_index) tid: u32) {
    let row0 = 4u * linear_group(wid, nwg);
    if (row0 >= info.N) {
        return;
    }
    let B = info.K / {{BLOCK}}u;
    var p = vec4<f32>(0.0);
    for (var u = tid; u < {{UNITS}}u * B; u = u + 64u) {
        let b = u / {{UNITS}}u;
        let i = u % {{UNITS}}u;
        let x = {{F}}_inputs(0u, b, i);
        for (var r = 0u; r < 4u; r = r + 1u) {
            if (row0 + r < info.N) {
                p[r] = p[r] + {{F}}_dot(row0 + r, B, b, i, x);
            }
        }
    }
    store_rows4(tid, row0, p);
}

// One output (weight row n, input row m = workgroup_id.z) per workgroup of
// 256; every invocation takes every 256th unit.
@compute @workgroup_size(256)
fn bmm_{{F}}(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
             @builtin(local_invocation_index) tid: u32) {
    let n = linear_group(wid, nwg);
    let m = wid.z;
    if (n >= info.N || m >= info.M) {
        return;
    }
    let B = info.K / {{BLOCK}}u;
    let xb = m * info.K;
    var acc = 0.0;
    for (var u = tid; u < {{UNITS}}u * B; u = u + 256u) {
        let b = u / {{UNITS}}u;
        let i = u % {{UNITS}}u;
        acc = acc + {{F}}_dot(n, B, b, i, {{F}}_inputs(xb, b, i));
    }
    store_sum(tid, m * info.OS + info.OO + n, acc);
}
