// A piece for other shaders, not a shader: the tree reduction over one
// workgroup, written once for every shader that combines the values of its
// invocations. Included as
//   #include "engine/gpu/kernels/workgroup_reduce.wgsl" NAME=row_sum TYPE=f32 WIDTH=64 COMBINE=a+b
// it declares NAME(tid, value) -> TYPE for a workgroup of WIDTH invocations
// (a power of two), tid being the caller's local_invocation_index. Every
// invocation calls it with its value and gets the values of all combined by
// halves: for s = WIDTH / 2, ..., 1, cell i (i < s) becomes COMBINE of a =
// cell i and b = cell i + s (COMBINE an expression of a and b, such as a+b
// or max(a,b); vector and matrix types combine component by component). It
// holds barriers, so the whole workgroup calls it at the same place. Each
// invocation reads the result from cell 0 after the last barrier: a shader
// that calls the same NAME again passes a workgroupBarrier() in between.
var<workgroup> {{NAME}}_cells: array<{{TYPE}}, {{WIDTH}}>;

fn {{NAME}}(tid: u32, value: {{TYPE}}) -> {{TYPE}} {
    {{NAME}}_cells[tid] = value;
    workgroupBarrier();
    for (var s = {{WIDTH}}u / 2u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            let a = {{NAME}}_cells[tid];
            let b = {{NAME}}_cells[tid + s];
            {{NAME}}_cells[tid] = {{COMBINE}};
        }
        workgroupBarrier();
    }
    return {{NAME}}_cells[0];
}
