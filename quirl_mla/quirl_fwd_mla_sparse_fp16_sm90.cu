// Sparse decoding kernels for float16: keys in float16 at the cache slots of indices.
#include "quirl_mla/quirl_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t, 576>(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
