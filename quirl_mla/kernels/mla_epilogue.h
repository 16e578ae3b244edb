// End of a batch entry: normalise the output rows, form their log-sum-exp and
// write them as the sequence's final result or as one split row, staged through
// shared memory so that every global store is a whole 16-byte row segment.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_input_checks.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_packed_queries.h"
#include "quirl_mla/kernels/mla_softmax.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// Destination of one batch entry.
struct EntryTarget {
    int batch;
    int m_block;
    int head;
    bool is_final;     // the entry covers its whole sequence
    int n_split_idx;   // its split of the sequence when it does not
    bool finishes;     // it ends at the sequence's last key
    int q_row_begin;   // the sequence's query rows (BatchEntry's)
    int q_rows;
};

// Float8 caches: the per-tensor scale of the stored values (the tensor's, else the record's),
// checked to be a normal float32 above 0: it scales the scores, whose running
// maximum and masked -inf entries assume a positive scale, and a subnormal one
// (flushed to 0 in the products) would make them NaN.
QUIRL_DEVICE float cache_scale(const Quirl_fwd_mla_params &params) {
    const float scale = params.kv_scale_ptr != nullptr ? *params.kv_scale_ptr : params.kv_scale;
    QUIRL_DEVICE_CHECK(scale >= FLT_MIN && scale <= FLT_MAX,
                       "kv_scale: the float8 cache's scale is not a normal float32 greater than 0 (finite, at least 2^-126)");
    return scale;
}

// Quad sum of the per-thread partial row sums. A row that saw a key has a sum
// of at least 1 (its maximum's term); only a row without any (every score
// masked, sum exactly 0) is empty: it gets inv = 1 and lse = +inf (final) or
// -inf (split). A NaN score makes the sum NaN, and that NaN goes on into inv,
// the output and the lse.
QUIRL_DEVICE void finish_row(float row_max, float row_sum, float scale_softmax, bool is_final, float &inv, float &lse) {
    float s = row_sum;
    s = dev::shfl_xor(s, 2) + s;
    const float partner = dev::shfl_xor(s, 1);
    s = s + partner;
    if (s != 0.0f) {  // true for NaN
        inv = 1.0f / s;
        // ln s from the fast base-2 logarithm; subnormal sums are scaled by 2^24 first.
        const bool tiny = s < 0x1p-126f;
        const float log2_s = tiny ? dev::lg2_approx(s * 0x1p24f) - 24.0f : dev::lg2_approx(s);
        lse = fmaf(row_max, scale_softmax, log2_s * 0.6931471824645996f);
    } else {
        inv = 1.0f;
        lse = is_final ? INFINITY : -INFINITY;
    }
}

template <class Kernel_traits, class SharedStorage>
struct Epilogue {
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    static constexpr int kBlockM = Kernel_traits::kBlockM;
    static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;

    // All 256 threads. o holds the thread's 128 accumulators of its warp group's
    // 256 channels; row_max / row_sum its two rows' statistics.
    QUIRL_DEVICE static void run(const Quirl_fwd_mla_params &params, SharedStorage &storage, const EntryTarget &target,
                                 float (&o)[128], const float (&row_max)[2], const float (&row_sum)[2]) {
        const int tidx = thread_index<Kernel_traits>() % Kernel_traits::kNThreadsGroup;
        const int warp_group = dev::shfl_idx(thread_index<Kernel_traits>() / Kernel_traits::kNThreadsGroup, 0);
        const int lane = tidx % 32, warp = tidx / 32;
        // Loaded (and checked) first: its latency hides behind the row sums and the normalisation.
        const int split_row = checked_split_row(params, target.batch, target.n_split_idx, target.finishes);

        // A float8 cache's scale: the scores' scale is scale_softmax times it, and
        // it multiplies the output once, here, for whole and split entries alike.
        float scale_softmax = params.scale_softmax;
        [[maybe_unused]] float kv_scale = 1.0f;
        if constexpr (Kernel_traits::kCacheScaledPerTensor) {
            kv_scale = cache_scale(params);
            scale_softmax *= kv_scale;
        }
        float lse[2];
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            float inv;
            finish_row(row_max[r], row_sum[r], scale_softmax, target.is_final, inv, lse[r]);
            if constexpr (Kernel_traits::kCacheScaledPerTensor) inv *= kv_scale;
#pragma unroll
            for (int j = 0; j < 32; ++j) {
                o[4 * j + 2 * r] *= inv;
                o[4 * j + 2 * r + 1] *= inv;
            }
        }

        dev::syncthreads();  // the tile loop's shared memory, which smem_o overlays, is free
        // Rows r0 and r1 = r0 + 8 share row % 8, hence the eight chunk positions.
        const int row0 = 16 * warp + lane / 4;
        const int group_block = (Kernel_traits::kHeadDimVGroup / 64) * warp_group;
        if (!target.is_final) {
            float *staged = storage.smem_o + group_block * SwizzledTile::kBlockElems + row0 * SwizzledTile::kRowElems + 2 * (lane % 4);
#pragma unroll
            for (int j = 0; j < 32; ++j)
#pragma unroll
                for (int r = 0; r < 2; ++r) {
                    float *dst = staged + (j / 8) * SwizzledTile::kBlockElems + 8 * r * SwizzledTile::kRowElems +
                                 SwizzledTile::chunk_offset(j % 8, row0);
                    dst[0] = o[4 * j + 2 * r];
                    dst[1] = o[4 * j + 2 * r + 1];
                }
        } else {
            // One 8x8-matrix store per 16-column group q: matrices (rows 0-7, cols 0-7),
            // (rows 8-15, cols 0-7), (rows 0-7, cols 8-15), (rows 8-15, cols 8-15) of
            // the warp's 16 rows; lane L names row L % 8 of matrix L / 8.
            const int addr_row = 16 * warp + lane % 8 + 8 * ((lane / 8) % 2);
            const int half = lane / 16;  // the matrix's 8-column half of the group
            Element *staged = reinterpret_cast<Element *>(storage.smem_o) + group_block * SwizzledTile::kBlockElems +
                              addr_row * SwizzledTile::kRowElems;
#pragma unroll
            for (int q = 0; q < 16; ++q) {
                // Chunk 2 q + half of its block: the half is bit 0, so XOR it with the row first.
                const int chunk_pos = ((2 * q) % 8) ^ (half ^ (addr_row & 7));
                const uint32_t addr = dev::smem_address(staged + (q / 4) * SwizzledTile::kBlockElems + (chunk_pos << 3));
                dev::stmatrix_x4(addr, pack_pair<Element>(o[8 * q + 0], o[8 * q + 1]), pack_pair<Element>(o[8 * q + 2], o[8 * q + 3]),
                                 pack_pair<Element>(o[8 * q + 4], o[8 * q + 5]), pack_pair<Element>(o[8 * q + 6], o[8 * q + 7]));
            }
        }
        dev::syncthreads();
        if (warp_group != 0) return;

        const int rows_left = target.q_rows - kBlockM * target.m_block;
        const int split_base = (split_row * params.h + target.head) * params.seqlen_q + kBlockM * target.m_block;
        // Final rows at their place in the caller's lse (packed: [heads_q, total_q]),
        // split rows in the scratch's [split row, head, seqlen_q]; formed by every
        // lane, out of the divergent store.
        auto lse_index = [&](int r) {
            const int row = target.q_row_begin + kBlockM * target.m_block + r;
            return target.is_final ? final_lse_index(params, target.batch, target.head, row) : split_base + r;
        };
        const int lse_index0 = lse_index(row0), lse_index1 = lse_index(row0 + 8);
        float *lse_out = static_cast<float *>(target.is_final ? params.softmax_lse_ptr : params.softmax_lse_accum_ptr);
        if (lane % 4 == 0) {
            if (row0 < rows_left) lse_out[lse_index0] = lse[0];
            if (row0 + 8 < rows_left) lse_out[lse_index1] = lse[1];
        }

        if (!target.is_final) {
            struct alignas(16) Float4 { float v[4]; };
            // Rows t / 16 + 8 i share row % 8; columns 4 (t % 16) + 64 k share their chunk.
            const int row_first = tidx / 16;
            const float *staged = storage.smem_o + row_first * SwizzledTile::kRowElems +
                                  SwizzledTile::chunk_offset((tidx % 16) / 2, row_first) + 4 * (tidx % 2);
            float *o_accum = static_cast<float *>(params.o_accum_ptr);
#pragma unroll
            for (int i = 0; i < 8; ++i) {
                const int row = tidx / 16 + 8 * i;
                if (row >= rows_left) continue;
                // 32-bit row index: the scratch holds fewer than 2^31 elements.
                float *dst_row = o_accum + (split_base + row) * kHeadDimV;
#pragma unroll
                for (int k = 0; k < 8; ++k) {
                    const int col = 4 * (tidx % 16) + 64 * k;
                    *reinterpret_cast<Float4 *>(dst_row + col) =
                        *reinterpret_cast<const Float4 *>(staged + k * SwizzledTile::kBlockElems + 8 * i * SwizzledTile::kRowElems);
                }
            }
        } else {
            struct alignas(16) Vec8 { Element v[8]; };
            const int row_first = tidx / 8;
            const Element *staged = reinterpret_cast<const Element *>(storage.smem_o) + row_first * SwizzledTile::kRowElems +
                                    SwizzledTile::chunk_offset(tidx % 8, row_first);
            Element *out = static_cast<Element *>(params.o_ptr) + target.batch * params.o_batch_stride + target.head * params.o_head_stride;
#pragma unroll
            for (int i = 0; i < 4; ++i) {
                const int row = tidx / 8 + 16 * i;
                if (row >= rows_left) continue;
                Element *dst_row = out + index_t(target.q_row_begin + kBlockM * target.m_block + row) * params.o_row_stride;
#pragma unroll
                for (int k = 0; k < 8; ++k) {
                    const int col = 8 * (tidx % 8) + 64 * k;
                    *reinterpret_cast<Vec8 *>(dst_row + col) =
                        *reinterpret_cast<const Vec8 *>(staged + k * SwizzledTile::kBlockElems + 16 * i * SwizzledTile::kRowElems);
                }
            }
        }
    }
};

}  // namespace quirl
