// Attention and combine kernels for a block-scaled float8 cache (656-byte rows)
// with bfloat16 queries and output: pages of 64 tokens, and any page size.
#include "quirl_mla/kernels/mla_storage_checks.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

static_assert(quirl::SharedStoragePlanFp8BlockwiseRegisters<cutlass::bfloat16_t>::kChecked);
template void run_mha_fwd_splitkv_mla_fp8_blockwise<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params,
                                                                            quirl::platform::Stream stream);
template void run_mha_fwd_splitkv_mla_fp8_blockwise_row_pages<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params,
                                                                                      quirl::platform::Stream stream);

// Dynamic shared memory of the block-scaled instances (over a block table, and sparse), which read their tiles
// into registers, for the resource report.
extern "C" int quirl_attention_dynamic_smem_bytes_fp8_blockwise_registers_bf16() {
    return static_cast<int>(sizeof(quirl::SharedStorageMLAFp8Registers<
                                   Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512, quirl::BlockScaledE4m3>>));
}
