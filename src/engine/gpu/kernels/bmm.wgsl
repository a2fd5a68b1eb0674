// C[i] = A[i] · B[i] for a batch of f32 matrices in 16 x 16 output tiles
// staged in workgroup memory (one workgroup per tile and batch entry). A
// batch stride of 0 shares one matrix with every entry; B is read through
// explicit row and column strides. Out-of-range invocations load zeros and
// still reach both barriers of every tile; each element sums in ascending k.
struct MatmulInfo {
    b: u32,
    m: u32,
    k: u32,
    n: u32,
    a_stride_batch: u32,
    b_stride_batch: u32,
    b_stride_row: u32,
    b_stride_col: u32,
};

@group(0) @binding(0) var<uniform> info: MatmulInfo;
@group(0) @binding(1) var<storage, read> a_in: array<f32>;
@group(0) @binding(2) var<storage, read> b_in: array<f32>;
@group(0) @binding(3) var<storage, read_write> c_out: array<f32>;

var<workgroup> a_tile: array<array<f32, 16>, 16>;
var<workgroup> b_tile: array<array<f32, 16>, 16>;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let batch = wid.z;
    let a_off = batch * info.a_stride_batch;
    let b_off = batch * info.b_stride_batch;
    let c_off = batch * info.m * info.n;
    let row = wid.y * 16u + lid.y;
    let col = wid.x * 16u + lid.x;
    var acc = 0.0;
    let tiles = (info.k + 15u) / 16u;
    for (var t = 0u; t < tiles; t = t + 1u) {
        let a_col = t * 16u + lid.x;
        var av = 0.0;
        if (row < info.m && a_col < info.k) {
            av = a_in[a_off + row * info.k + a_col];
        }
        a_tile[lid.y][lid.x] = av;
        let b_row = t * 16u + lid.y;
        var bv = 0.0;
        if (b_row < info.k && col < info.n) {
            bv = b_in[b_off + b_row * info.b_stride_row + col * info.b_stride_col];
        }
        b_tile[lid.y][lid.x] = bv;
        workgroupBarrier();
        for (var i = 0u; i < 16u; i = i + 1u) {
            acc = acc + a_tile[lid.y][i] * b_tile[i][lid.x];
        }
        workgroupBarrier();
    }
    if (row < info.m && col < info.n) {
        c_out[c_off + row * info.n + col] = acc;
    }
}
