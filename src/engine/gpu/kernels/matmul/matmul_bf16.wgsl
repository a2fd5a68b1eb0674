// C (m x n) = A (m x k) · Bᵀ with A row-major f32 and B an n x k row-major
// BF16 matrix packed two values per word (element e in word e / 2, the even
// element in the low half). The B tile is stored transposed with a row pitch
// of 33 against bank conflicts.
struct MatmulInfo {
    m: u32,
    k: u32,
    n: u32,
};

@group(0) @binding(0) var<uniform> info: MatmulInfo;
@group(0) @binding(1) var<storage, read> a_in: array<f32>;
@group(0) @binding(2) var<storage, read> b_in: array<u32>;
@group(0) @binding(3) var<storage, read_write> c_out: array<f32>;

const TILE_DIM: u32 = 32u;
const TILE_DIM_PADDED: u32 = 33u;

var<workgroup> a_tile: array<f32, 1024>;
var<workgroup> b_tile: array<f32, 1056>;

fn bf16_at(e: u32) -> f32 {
    let w = b_in[e / 2u];
    if ((e & 1u) == 0u) {
        return bitcast<f32>(w << 16u);
    }
    return bitcast<f32>(w & 0xFFFF0000u);
}

@compute @workgroup_size(32, 32, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let tx = lid.x;
    let ty = lid.y;
    let row = wid.y * TILE_DIM + ty;
    let col = wid.x * TILE_DIM + tx;
    var acc = 0.0;
    let tiles = (info.k + TILE_DIM - 1u) / TILE_DIM;
    for (var t = 0u; t < tiles; t = t + 1u) {
        let a_col = t * TILE_DIM + tx;
        var av = 0.0;
        if (row < info.m && a_col < info.k) {
            av = a_in[row * info.k + a_col];
        }
        a_tile[ty * TILE_DIM + tx] = av;
        let r = wid.x * TILE_DIM + ty;
        let c = t * TILE_DIM + tx;
        var bv = 0.0;
        if (r < info.n && c < info.k) {
            bv = bf16_at(r * info.k + c);
        }
        b_tile[tx * TILE_DIM_PADDED + ty] = bv;
        workgroupBarrier();
        for (var i = 0u; i < TILE_DIM; i = i + 1u) {
            acc = acc + a_tile[ty * TILE_DIM + i] * b_tile[i * TILE_DIM_PADDED + tx];
        }
        workgroupBarrier();
    }
    if (row < info.m && col < info.n) {
        c_out[row * info.n + col] = acc;
    }
}
