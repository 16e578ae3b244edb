// Attention and combine kernels for a float8 e4m3 cache with float16 queries and output:
// pages of 64 tokens, and any page size.
#include "quirl_mla/kernels/mla_storage_checks.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

static_assert(quirl::SharedStoragePlanFp8Registers<cutlass::half_t>::kChecked);
template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template void run_mha_fwd_splitkv_mla_fp8_row_pages<cutlass::half_t, 576>(Quirl_fwd_mla_params &params,
                                                                         quirl::platform::Stream stream);

// Dynamic shared memory of this unit's attention kernels (they read their tiles into registers), for the resource report.
extern "C" int quirl_attention_dynamic_smem_bytes_fp8_registers_fp16() {
    return static_cast<int>(sizeof(quirl::SharedStorageMLAFp8Registers<
                                   Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512, cutlass::float_e4m3_t>>));
}
