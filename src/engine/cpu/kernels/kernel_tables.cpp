/*
 * Holds the function tables that bind each weight kind to its kernels, one entry per kernel form.
 * All forms are filled on first use, whatever the processor has, and do not change afterwards.
 * Lookups without an argument follow kernel_form() at the time of the call, while those naming a
 * form first check that the processor has it.
 */
#include "engine/cpu/kernels/kernel_tables.h"

#include "engine/base/error.h"
#include "engine/cpu/kernels/kquant_rows.h"
#include "engine/cpu/kernels/kquant_rows_avx512_vnni.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_kernels.h"

namespace vemrix {

namespace {

// The tables of every form, filled once.
struct KernelTables {
    // Each array is indexed by the numeric value of KernelForm, so kKernelForms must cover every
    // enumerator.
    Q4KKernels q4_k[kKernelForms];
    Q6KKernels q6_k[kKernelForms];
    Q8_0Kernels q8_0[kKernelForms];
    F32Kernels f32[kKernelForms];
    BF16Kernels bf16[kKernelForms];
    F16Kernels f16[kKernelForms];
};

template <KernelForm F>
void fill_form(KernelTables& t) {
    // The form is a template argument so that it can select row-lane instantiations below as well
    // as the index.
    constexpr auto i = static_cast<size_t>(F);
    // The dense kinds have Highway kernels only; a forced form restricts
    // Highway to its target.
    t.f32[i] = {F, lane_dot_f32_rows};
    t.bf16[i] = {F, lane_dot_bf16_rows, lane_dot_bf16_rows_then};
    t.f16[i] = {F, lane_dot_f16_rows};
    if constexpr (F == KernelForm::kPortable) {
        // The null entries mean that this form has no row lanes; a caller must test for null
        // before calling through them.
        t.q4_k[i] = {F, "portable", portable::q4_k_rows, portable::q4_k_rows4, nullptr};
        t.q6_k[i] = {F, "portable", portable::q6_k_rows, nullptr};
        t.q8_0[i] = {F, nullptr, nullptr};
    } else {
        // The branches are constexpr so that the row-lane templates are instantiated only for the
        // x86 forms, not for kPortable.
        if constexpr (F == KernelForm::kAvx512Vnni) {
            // Only the decode rows and the row lanes differ between forms here; the four-row entry
            // is the portable function in every form.
            t.q4_k[i] = {F, "AVX-512 VNNI four-row", q4_k_rows_avx512_vnni, portable::q4_k_rows4,
                         q4_k_row_lanes<F>};
            t.q6_k[i] = {F, "AVX-512 VNNI four-row", q6_k_rows_avx512_vnni, q6_k_row_lanes<F>};
        } else if constexpr (F == KernelForm::kAvx512) {
            t.q4_k[i] = {F, "AVX-512 four-row", q4_k_rows_avx512, portable::q4_k_rows4,
                         q4_k_row_lanes<F>};
            t.q6_k[i] = {F, "AVX-512 four-row", q6_k_rows_avx512, q6_k_row_lanes<F>};
        } else {
            t.q4_k[i] = {F, "AVX2 four-row", q4_k_rows_avx2, portable::q4_k_rows4,
                         q4_k_row_lanes<F>};
            t.q6_k[i] = {F, "AVX2 four-row", q6_k_rows_avx2, q6_k_row_lanes<F>};
        }
        t.q8_0[i] = {F, q8_0_row_lanes<F>, q8_0_row_lanes_grouped<F>};
    }
}

const KernelTables& tables() {
    // Filling stores function addresses and runs no kernel, so entries for forms the processor
    // lacks do no harm until called. The static is initialized once even when several threads
    // arrive together.
    static const KernelTables t = [] {
        KernelTables k{};
        fill_form<KernelForm::kPortable>(k);
        fill_form<KernelForm::kAvx2>(k);
        fill_form<KernelForm::kAvx512>(k);
        fill_form<KernelForm::kAvx512Vnni>(k);
        return k;
    }();
    return t;
}

size_t checked_index(KernelForm form) {
    // This check also covers the index: a value outside the enumeration counts as unavailable and
    // stops here, before it can reach an array.
    if (!kernel_form_available(form))
        invariant_stopf("kernels of the {} form asked for on a processor without it",
                        kernel_form_name(form));
    return static_cast<size_t>(form);
}

}  // namespace

// The reference points into the static tables, so callers may keep it without owning it.
const Q4KKernels& q4_k_kernels(KernelForm form) { return tables().q4_k[checked_index(form)]; }
const Q6KKernels& q6_k_kernels(KernelForm form) { return tables().q6_k[checked_index(form)]; }
const Q8_0Kernels& q8_0_kernels(KernelForm form) { return tables().q8_0[checked_index(form)]; }

// The form in use is always available: no check.
const Q4KKernels& q4_k_kernels() { return tables().q4_k[static_cast<size_t>(kernel_form())]; }
// The form is read on every call. A reference kept from before a form is forced or released still
// names the earlier form's kernels, so fetch it again after such a change.
const Q6KKernels& q6_k_kernels() { return tables().q6_k[static_cast<size_t>(kernel_form())]; }
const Q8_0Kernels& q8_0_kernels() { return tables().q8_0[static_cast<size_t>(kernel_form())]; }
// For the dense kinds the function pointers are the same in every form and only the form field
// differs; the instruction set comes from Highway's dispatch.
const F32Kernels& f32_kernels() { return tables().f32[static_cast<size_t>(kernel_form())]; }
const BF16Kernels& bf16_kernels() { return tables().bf16[static_cast<size_t>(kernel_form())]; }
const F16Kernels& f16_kernels() { return tables().f16[static_cast<size_t>(kernel_form())]; }

}  // namespace vemrix
