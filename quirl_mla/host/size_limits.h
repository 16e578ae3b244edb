// Limits of the sizes a call may have, checked before any of them is narrowed
// to the 32-bit integers of the record and the kernels, or multiplied.
#pragma once

#include <ATen/ATen.h>

#include <climits>
#include <cstdint>

namespace quirl::host {

// Query rows per key/value head, rounded up to whole 64-row tiles, still fit an int.
constexpr int64_t kMaxQueryRows = INT_MAX - 63;
// Key/value heads are the attention grid's y dimension.
constexpr int64_t kMaxGridHeads = 65535;

// Every size of `t` (dimensions named in `shape`, as "(num_blocks, page_block_size, ...)") fits an int.
void check_sizes_fit_int(const at::Tensor &t, const char *name, const char *shape);

// `value`, the `what` of the call, is at most `limit`; `why` says whose limit it is.
void check_size_at_most(int64_t value, int64_t limit, const char *what, const char *why);

// The split scratch of `scratch_rows` x `num_heads` x `seqlen_q` x `head_size_v`
// floats stays below the kernels' 32-bit offsets; every factor at most INT_MAX.
void check_split_scratch_fits(int64_t scratch_rows, int64_t num_heads, int64_t seqlen_q, int64_t head_size_v);

}  // namespace quirl::host
