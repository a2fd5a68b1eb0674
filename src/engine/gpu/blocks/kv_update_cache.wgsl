// Scatters new key and value rows [B, S_new, H·D] into the head-major caches
// [B, H, S_total, D] at positions offset .. offset + S_new - 1, both in one
// pass. One invocation per new element; other positions are not touched.
struct UpdateCacheUniforms {
    b: u32,
    s_new: u32,
    h: u32,
    d: u32,
    s_total: u32,
    offset: u32,
    count: u32,
    _padding0: u32,
};

@group(0) @binding(0) var<uniform> u: UpdateCacheUniforms;
@group(0) @binding(1) var<storage, read> k_new_in: array<f32>;
@group(0) @binding(2) var<storage, read> v_new_in: array<f32>;
@group(0) @binding(3) var<storage, read_write> k_cache_out: array<f32>;
@group(0) @binding(4) var<storage, read_write> v_cache_out: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let src = (wid.y * nwg.x + wid.x) * 256u + lid;
    if (src >= u.count) {
        return;
    }
    let d = src % u.d;
    let h = (src / u.d) % u.h;
    let s = (src / (u.d * u.h)) % u.s_new;
    let b = src / (u.d * u.h * u.s_new);
    let dst = ((b * u.h + h) * u.s_total + u.offset + s) * u.d + d;
    k_cache_out[dst] = k_new_in[src];
    v_cache_out[dst] = v_new_in[src];
}
