// Attention and combine kernels for float16.
#include "quirl_mla/mla_storage_checks.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

static_assert(quirl::SharedStoragePlan<cutlass::half_t>::kChecked);
template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
