// Byte layout of the scratch one attention call needs, carved from a caller's
// workspace or allocated per call: the float split rows of the output and of
// the log-sum-exp, and, when the caller's log-sum-exp cannot be written in the
// folded order the kernels use, a staging copy of it.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace quirl {

struct WorkspacePlan {
    static constexpr int64_t kAlignment = 256;  // every piece starts this many bytes after an aligned start
    int64_t o_accum_offset;
    int64_t lse_accum_offset;
    int64_t lse_stage_offset;  // -1 when the log-sum-exp is written in place
    int64_t total_bytes;
};

// The kernels address the split scratch with 32-bit offsets.
constexpr int64_t kMaxScratchElements = int64_t(1) << 31;

// Floats of the split output scratch, or -1 when they reach kMaxScratchElements.
// Each product is formed only once it is known to stay below the limit, so no
// factor (each at least 0) can make it overflow.
inline int64_t split_scratch_elements(int64_t scratch_rows, int64_t num_heads, int64_t seqlen_q, int64_t head_size_v) {
    int64_t elements = 1;
    for (const int64_t factor : {scratch_rows, num_heads, seqlen_q, head_size_v}) {
        if (factor == 0) return 0;
        if (elements > (kMaxScratchElements - 1) / factor) return -1;
        elements *= factor;
    }
    return elements;
}

// `seqlen_q` and `num_heads` are the kernels' folded query rows and key/value heads;
// the split scratch of the configuration fits (split_scratch_elements >= 0).
// The log-sum-exp is staged when several positions share a key/value head with
// several query heads: the folded order (position, group) is then the transpose of
// the caller's [batch, heads_q, seqlen_q].
inline WorkspacePlan plan_workspace(int64_t batch_size, int64_t seqlen_q, int64_t num_heads, int64_t head_size_v,
                                    int64_t num_sm_parts, int64_t seqlen_q_ori, int64_t ngroups) {
    auto align = [](int64_t bytes) { return (bytes + WorkspacePlan::kAlignment - 1) / WorkspacePlan::kAlignment * WorkspacePlan::kAlignment; };
    const int64_t split_rows = (batch_size + num_sm_parts) * num_heads * seqlen_q;
    WorkspacePlan plan{};
    plan.o_accum_offset = 0;
    plan.lse_accum_offset = align(split_rows * head_size_v * int64_t(sizeof(float)));
    int64_t end = plan.lse_accum_offset + align(split_rows * int64_t(sizeof(float)));
    plan.lse_stage_offset = -1;
    if (seqlen_q_ori > 1 && ngroups > 1) {
        plan.lse_stage_offset = end;
        end += align(batch_size * num_heads * seqlen_q * int64_t(sizeof(float)));
    }
    plan.total_bytes = end;
    return plan;
}

}  // namespace quirl
