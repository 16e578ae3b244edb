// Attention, combine and state-merge kernels for bfloat16: pages of 64 tokens, and any page size.
#include "quirl_mla/kernels/mla_storage_checks.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

static_assert(quirl::SharedStoragePlan<cutlass::bfloat16_t>::kChecked);
template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template void run_mha_fwd_splitkv_mla_row_pages<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);

template void run_mla_merge_states<cutlass::bfloat16_t>(const Mla_merge_params &params, int rows, quirl::platform::Stream stream);
// A float32 merge output is no element type's own: it is built here.
template void run_mla_merge_states<float>(const Mla_merge_params &params, int rows, quirl::platform::Stream stream);

// Dynamic shared memory of this unit's attention kernels, for the resource report.
extern "C" int quirl_attention_dynamic_smem_bytes_bf16() {
    return static_cast<int>(sizeof(quirl::SharedStorageMLA<Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>>));
}
