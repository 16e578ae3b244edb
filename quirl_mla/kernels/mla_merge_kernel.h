// Merges attention states over disjoint key sets, (O_i, L_i) -> (O, L): with
// M the largest L_i and weights w_i = exp(L_i - M), O = sum_i w_i O_i / sum_i w_i
// and L = M + log sum_i w_i. Weighting against M rather than against L keeps
// equal parts an exact average at any magnitude of L (L itself may be too
// coarse to hold the log 2 they add). Parts come from separate calls (shards of
// a cache, a shared prefix and a sequence's own keys), each part's rows in
// bfloat16, float16 or float32; the output in Element (the same three).
//
// One block of 128 threads per row; thread t owns columns 4t .. 4t + 3 of
// every 512. Thread 0 reads the parts' log-sum-exps into shared memory before
// anything of the row is written, and each thread reads its columns of every
// part before it writes them: so out may be one of the parts, and lse one of
// the lses, element for element (a merge in place). Any other overlap the host
// refuses.
#pragma once

#include <cmath>
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_lse_merge.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

constexpr int kMergeThreads = 128;
constexpr int kMergeColsPerThread = 4;

template <typename Element>
struct alignas(sizeof(Element) * kMergeColsPerThread) MergeVec4 {
    Element v[kMergeColsPerThread];
};

// Columns col .. col + 3 of a part's row, as floats.
QUIRL_DEVICE void load_part_cols(const void *row, int8_t element, int col, float (&v)[kMergeColsPerThread]) {
    auto load = [&](auto tag) {
        using T = decltype(tag);
        const MergeVec4<T> x = *reinterpret_cast<const MergeVec4<T> *>(static_cast<const T *>(row) + col);
#pragma unroll
        for (int k = 0; k < kMergeColsPerThread; ++k) v[k] = float(x.v[k]);
    };
    if (element == kMergeF32) load(float{});
    else if (element == kMergeF16) load(cutlass::half_t{});
    else load(cutlass::bfloat16_t{});
}

template <typename Element>
QUIRL_KERNEL void QUIRL_LAUNCH_BOUNDS(kMergeThreads, 4) quirl_merge_states_kernel(QUIRL_GRID_CONSTANT const Mla_merge_params params) {
    using index_t = Mla_merge_params::index_t;
    // weight[p] of part p, 0 for an empty part (which is then not read); weight[MaxMergeParts] their sum.
    QUIRL_SHARED_ARRAY(float, weight, MaxMergeParts + 1);
    QUIRL_SHARED_ARRAY(int, holds_keys, MaxMergeParts);
    const int tidx = dev::thread_idx_x();
    const int block = dev::block_idx_x();
    const int i2 = block % params.rows_dim2;
    const int i1 = (block / params.rows_dim2) % params.rows_dim1;
    const int i0 = block / params.rows_dim2 / params.rows_dim1;
    auto offset = [&](const index_t (&stride)[3]) { return i0 * stride[0] + i1 * stride[1] + i2 * stride[2]; };

    float lse = 0.0f;
    if (tidx == 0) {
        const index_t lse_offset = offset(params.parts_lse_stride);
        float m = -INFINITY;
        for (int p = 0; p < params.num_parts; ++p) {
            weight[p] = lse_term(params.parts_lse_ptr[p][lse_offset]);  // the term, until it is weighed below
            m = fmaxf(m, weight[p]);  // a NaN term is passed over here, and makes the sum NaN below
        }
        if (m == -INFINITY) m = 0.0f;
        float sum = 0.0f;
        for (int p = 0; p < params.num_parts; ++p) {
            // An empty part weighs 0 and is not read: its rows may hold anything, even NaN.
            holds_keys[p] = weight[p] != -INFINITY;
            weight[p] = dev::expf_full(weight[p] - m);
            sum += weight[p];
        }
        weight[MaxMergeParts] = sum;
        lse = merged_lse(m, sum);
    }
    dev::syncthreads();  // every part's lse is read: lse may now be written, even over one of them
    if (tidx == 0) params.lse_ptr[offset(params.lse_stride)] = lse;
    const float sum = weight[MaxMergeParts];

    const index_t o_offset = offset(params.parts_o_stride);
    Element *out = static_cast<Element *>(params.o_ptr) + offset(params.o_stride);
    for (int col = kMergeColsPerThread * tidx; col < params.head_dim; col += kMergeColsPerThread * kMergeThreads) {
        float acc[kMergeColsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int p = 0; p < params.num_parts; ++p) {
            if (!holds_keys[p]) continue;
            const int8_t element = params.parts_element[p];
            const int bytes = element == kMergeF32 ? 4 : 2;
            float v[kMergeColsPerThread];
            load_part_cols(static_cast<const char *>(params.parts_o_ptr[p]) + o_offset * bytes, element, col, v);
#pragma unroll
            for (int k = 0; k < kMergeColsPerThread; ++k) acc[k] = fmaf(weight[p], v[k], acc[k]);
        }
        MergeVec4<Element> packed;
        // No part with a key (sum 0): a zero row. A NaN sum stays NaN.
#pragma unroll
        for (int k = 0; k < kMergeColsPerThread; ++k) packed.v[k] = Element(sum == 0.0f ? 0.0f : acc[k] / sum);
        *reinterpret_cast<MergeVec4<Element> *>(out + col) = packed;
    }
}

template <typename Element>
void launch_merge_states(const Mla_merge_params &params, int rows, platform::Stream stream) {
    platform::launch(&quirl_merge_states_kernel<Element>, platform::Dim3(rows, 1, 1), platform::Dim3(kMergeThreads, 1, 1), 0, stream,
                     params);
}

}  // namespace quirl
