// Attention and combine kernels for bfloat16.
#include "quirl_mla/mla_storage_checks.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

static_assert(quirl::SharedStoragePlan<cutlass::bfloat16_t>::kChecked);
template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
