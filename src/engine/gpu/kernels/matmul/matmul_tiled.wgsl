// C (m x n) = A (m x k) · B (k x n), all row-major f32, in 32 x 32 tiles
// staged in workgroup memory. Out-of-range invocations load zeros and still
// reach both barriers of every tile.
struct MatmulInfo {
    m: u32,
    k: u32,
    n: u32,
};

@group(0) @binding(0) var<uniform> info: MatmulInfo;
@group(0) @binding(1) var<storage, read> a_in: array<f32>;
@group(0) @binding(2) var<storage, read> b_in: array<f32>;
@group(0) @binding(3) var<storage, read_write> c_out: array<f32>;

const TILE_DIM: u32 = 32u;

var<workgroup> a_tile: array<array<f32, 32>, 32>;
var<workgroup> b_tile: array<array<f32, 32>, 32>;

@compute @workgroup_size(32, 32, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let row = wid.y * TILE_DIM + lid.y;
    let col = wid.x * TILE_DIM + lid.x;
    var acc = 0.0;
    let tiles = (info.k + TILE_DIM - 1u) / TILE_DIM;
    for (var t = 0u; t < tiles; t = t + 1u) {
        let a_col = t * TILE_DIM + lid.x;
        var av = 0.0;
        if (row < info.m && a_col < info.k) {
            av = a_in[row * info.k + a_col];
        }
        a_tile[lid.y][lid.x] = av;
        let b_row = t * TILE_DIM + lid.y;
        var bv = 0.0;
        if (b_row < info.k && col < info.n) {
            bv = b_in[b_row * info.n + col];
        }
        b_tile[lid.y][lid.x] = bv;
        workgroupBarrier();
        for (var i = 0u; i < TILE_DIM; i = i + 4u) {
            acc = acc + a_tile[lid.y][i] * b_tile[i][lid.x] + a_tile[lid.y][i + 1u] * b_tile[i + 1u][lid.x] +
                  a_tile[lid.y][i + 2u] * b_tile[i + 2u][lid.x] + a_tile[lid.y][i + 3u] * b_tile[i + 3u][lid.x];
        }
        workgroupBarrier();
    }
    if (row < info.m && col < info.n) {
        c_out[row * info.n + col] = acc;
    }
}
