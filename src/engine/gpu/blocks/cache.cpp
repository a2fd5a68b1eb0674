/*
 * Records one compute pass that copies a batch of new key and value rows into cache tensors
 * allocated beforehand. create builds the kernel and its five bindings once; encode checks the
 * four tensors against each other, packs their sizes into a uniform block and dispatches over the
 * new elements. Nothing here remembers how full the cache is, so the caller has to pass the
 * running offset with every call.
 */
#include "engine/gpu/blocks/cache.h"

namespace vemrix {

namespace {
// Read by the shader by byte position, so a field added or moved here must be changed in the WGSL
// struct too.
struct UpdateCacheUniforms {
    uint32_t b, s_new, h, d, s_total, offset, count, padding;
};
static_assert(sizeof(UpdateCacheUniforms) == 32);
}  // namespace

Result<GpuUpdateCache> GpuUpdateCache::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuUpdateCache k;
    k.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage},
                                   {4, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/blocks/kv_update_cache.wgsl",
                                        "./kv_update_cache.wgsl", "Update Cache Bind Group Layout",
                                        "Update Cache Pipeline Layout", "Update Cache Pipeline"},
                                       entries));
    return k;
}

Status GpuUpdateCache::encode(wgpu::CommandEncoder encoder, const GpuTensor& new_k,
                              const GpuTensor& new_v, const GpuTensor& k_cache,
                              const GpuTensor& v_cache, size_t offset) const {
    const auto n = new_k.dims3();
    const auto c = k_cache.dims4();
    // The new rows hold their heads side by side: 32 heads of 128 need rows 4096 wide.
    if (n[2] != c[1] * c[3])
        invariant_stopf("Hidden size must equal heads * head_dim: {} vs {}", n[2], c[1] * c[3]);
    if (new_v.shape() != new_k.shape()) invariant_stop("New V must have the shape of new K");
    if (v_cache.shape() != k_cache.shape())
        invariant_stop("V cache must have the shape of K cache");
    if (c[0] != n[0])
        invariant_stopf("Cache batch {} does not match the new rows' batch {}", c[0], n[0]);
    // Comparing with c[2] - offset, after ruling out a larger offset, avoids a sum or difference
    // that could wrap. With capacity 2048 and offset 2040, 8 new rows pass and 9 are refused.
    if (offset > c[2] || n[1] > c[2] - offset)
        return make_error("cache overflow: current_len={}, new_tokens={}, max_len={}", offset, n[1],
                          c[2]);
    // By the checks above the new rows are no more than the cache holds, so a limit on the cache's
    // element count also covers u.count.
    VEMRIX_TRY_STATUS(checked_count(k_cache.element_count(), "KV cache size"));
    const UpdateCacheUniforms u{static_cast<uint32_t>(n[0]),
                                static_cast<uint32_t>(n[1]),
                                static_cast<uint32_t>(c[1]),
                                static_cast<uint32_t>(c[3]),
                                static_cast<uint32_t>(c[2]),
                                static_cast<uint32_t>(offset),
                                static_cast<uint32_t>(new_k.element_count()),
                                0};
    VEMRIX_TRY(Workgroups g, element_workgroups(*context_, u.count));
    encode_kernel(
        *context_, encoder, kernel_,
        {"Update Cache Uniforms",
         &u,
         sizeof(u),
         0,
         {{1, new_k.buffer()}, {2, new_v.buffer()}, {3, k_cache.buffer()}, {4, v_cache.buffer()}},
         "Update Cache Bind Group",
         "UpdateCache",
         g});
    return ok_status();
}

}  // namespace vemrix
