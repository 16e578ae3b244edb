// Sparse decoding kernels for a float8 e4m3 cache with bfloat16 queries and output.
#include "quirl_mla/quirl_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla_fp8_sparse<cutlass::bfloat16_t, 576>(Quirl_fwd_mla_params &params,
                                                                    quirl::platform::Stream stream);
