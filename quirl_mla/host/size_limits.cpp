/*
 * Stops a call whose sizes the kernels cannot count, while those sizes are still 64-bit, with an
 * error that names the value and its bound.
 */
#include "quirl_mla/host/size_limits.h"

#include "quirl_mla/host/workspace_plan.h"

namespace quirl::host {

void check_sizes_fit_int(const at::Tensor &t, const char *name, const char *shape) {
    for (int64_t d = 0; d < t.dim(); ++d)
        TORCH_CHECK(t.size(d) <= INT_MAX, name, " has size ", t.size(d), " in dimension ", d, " of ", shape,
                    "; the kernels count in 32-bit integers, so every size must be at most ", INT_MAX, " (2^31 - 1)");
}

void check_size_at_most(int64_t value, int64_t limit, const char *what, const char *why) {
    TORCH_CHECK(value <= limit, what, " is ", value, ", but must be at most ", limit, " (", why, ")");
}

// split_scratch_elements answers -1 instead of an overflowed product: 2^30 x 2 x 1 x 1 fails
// because 2^30 exceeds (2^31 - 1) / 2. A zero factor gives 0 and passes.
void check_split_scratch_fits(int64_t scratch_rows, int64_t num_heads, int64_t seqlen_q, int64_t head_size_v) {
    TORCH_CHECK(split_scratch_elements(scratch_rows, num_heads, seqlen_q, head_size_v) >= 0, "the split scratch of ", scratch_rows,
                " x ", num_heads, " x ", seqlen_q, " x ", head_size_v,
                " floats reaches 2^31 elements; use a smaller batch or fewer query rows");
}

}  // namespace quirl::host
