// Merges attention states over disjoint key sets, (O_i, L_i) -> (O, L) with
// L = log sum_i exp(L_i) and O = sum_i exp(L_i - L) O_i: the split combine's
// arithmetic for parts that come from separate calls (shards of a cache, a
// shared prefix and a sequence's own keys). One block of 128 threads per row;
// thread t owns columns 4t .. 4t + 3 of every 512. No shared memory: every
// thread reads the parts' few log-sum-exps itself.
#pragma once

#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_lse_merge.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

constexpr int kMergeThreads = 128;
constexpr int kMergeColsPerThread = 4;

template <typename Element>
QUIRL_KERNEL void QUIRL_LAUNCH_BOUNDS(kMergeThreads, 4) quirl_merge_states_kernel(QUIRL_GRID_CONSTANT const Mla_merge_params params) {
    using index_t = Mla_merge_params::index_t;
    const int tidx = dev::thread_idx_x();
    const int block = dev::block_idx_x();
    const int i2 = block % params.rows_dim2;
    const int i1 = (block / params.rows_dim2) % params.rows_dim1;
    const int i0 = block / params.rows_dim2 / params.rows_dim1;
    auto offset = [&](const index_t (&stride)[3]) { return i0 * stride[0] + i1 * stride[1] + i2 * stride[2]; };
    const index_t lse_offset = offset(params.parts_lse_stride);

    float m = -INFINITY;
    for (int p = 0; p < params.num_parts; ++p) m = fmaxf(m, lse_term(params.parts_lse_ptr[p][lse_offset]));
    if (m == -INFINITY) m = 0.0f;
    float sum = 0.0f;
    for (int p = 0; p < params.num_parts; ++p) sum += dev::expf_full(lse_term(params.parts_lse_ptr[p][lse_offset]) - m);
    const float lse = merged_lse(m, sum);
    if (tidx == 0) params.lse_ptr[offset(params.lse_stride)] = lse;

    struct alignas(8) Vec4 {
        Element v[kMergeColsPerThread];
    };
    const index_t o_offset = offset(params.parts_o_stride);
    Element *out = static_cast<Element *>(params.o_ptr) + offset(params.o_stride);
    for (int col = kMergeColsPerThread * tidx; col < params.head_dim; col += kMergeColsPerThread * kMergeThreads) {
        float acc[kMergeColsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int p = 0; p < params.num_parts; ++p) {
            const float term = lse_term(params.parts_lse_ptr[p][lse_offset]);
            // An empty part is not read: its rows may hold anything, even NaN.
            if (term == -INFINITY) continue;
            const float w = dev::expf_full(term - lse);
            const Vec4 v = *reinterpret_cast<const Vec4 *>(static_cast<const Element *>(params.parts_o_ptr[p]) + o_offset + col);
#pragma unroll
            for (int k = 0; k < kMergeColsPerThread; ++k) acc[k] = fmaf(w, float(v.v[k]), acc[k]);
        }
        Vec4 packed;
#pragma unroll
        for (int k = 0; k < kMergeColsPerThread; ++k) packed.v[k] = Element(acc[k]);
        *reinterpret_cast<Vec4 *>(out + col) = packed;
    }
}

template <typename Element>
void launch_merge_states(const Mla_merge_params &params, int rows, platform::Stream stream) {
    platform::launch(&quirl_merge_states_kernel<Element>, platform::Dim3(rows, 1, 1), platform::Dim3(kMergeThreads, 1, 1), 0, stream,
                     params);
}

}  // namespace quirl
