// The query tile as the products' type (Product: float16, or bfloat16 for the
// block-scaled cache's bfloat16 products) for the transposed float8 products (S^T = K Q^T,
// Fp8RegisterTile): staged through registers by all 256 threads, in the
// swizzled block layout with each 64-channel block's channels permuted so that
// a thread's A fragment of the keys comes from contiguous bytes.
//
// A query in the products' type is copied as it is. A bfloat16 query row staged as
// float16 is multiplied by a power of two 2^e that puts its largest magnitude in [2^15, 2^16): bfloat16's
// 8 significant bits then fit float16's 11 for every value at least 2^-17
// after scaling (2^-32 of the row's largest; smaller ones round to float16's
// subnormal step 2^-24), and no value leaves float16's range (the largest
// bfloat16 significand times 2^15 is 65280 < 65504). 2^-e goes back in through
// the softmax's scale of the row's column and its maximum (smem_query_scale).
// A row whose largest magnitude is 0, infinite or NaN keeps e = 0, so infinities
// and NaN reach the scores as they are.
#pragma once

#include <cfloat>
#include <cstdint>
#include <type_traits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

template <class Kernel_traits, class Product = cutlass::half_t>
struct QueryStaging {
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    // A query in the products' type is copied as it is.
    static constexpr bool kRowScaled = std::is_same_v<Element, cutlass::bfloat16_t> && std::is_same_v<Product, cutlass::half_t>;
    static constexpr int kThreads = Kernel_traits::kNThreads;                              // 256
    static constexpr int kThreadsPerRow = kThreads / Kernel_traits::kBlockM;               // 4
    static constexpr int kChunk = Kernel_traits::kChannelsPerChunk;                        // 8 channels, 16 bytes
    static constexpr int kChunksPerThread = Kernel_traits::kHeadDim / kChunk / kThreadsPerRow;  // 18
    static constexpr int kTargetExponent = 15;  // a row's largest magnitude to [2^15, 2^16)
    static constexpr int kMaxShift = 126;       // 2^e and 2^-e stay normal floats
    static_assert(kThreadsPerRow == 4 && kChunksPerThread * kChunk * kThreadsPerRow == Kernel_traits::kHeadDim,
                  "four threads per row, whole chunks");

    struct alignas(16) Chunk {
        uint32_t w[4];
    };

    QUIRL_DEVICE static float bf16_value(uint32_t word, int half) { return dev::bits_float(half == 0 ? word << 16 : word & 0xffff0000u); }

    // Rows [0, valid_rows) of the tile whose row r starts at q_tile + r row_stride;
    // the others are set to zero. tid: 0..255.
    QUIRL_DEVICE static void stage(Product *smem_q, float *query_scale, const Element *q_tile, index_t row_stride,
                                   int valid_rows, int tid) {
        const int row = tid / kThreadsPerRow, part = tid % kThreadsPerRow;
        const bool live = row < valid_rows;
        const Element *src = q_tile + (live ? row : 0) * row_stride;
        auto load = [&](int k) {
            return live ? *reinterpret_cast<const Chunk *>(src + kChunk * (part + kThreadsPerRow * k)) : Chunk{};
        };
        float scale = 1.0f, inverse = 1.0f;
        if constexpr (kRowScaled) {
            float largest = 0.0f;
#pragma unroll 6
            for (int k = 0; k < kChunksPerThread; ++k) {
                const Chunk c = load(k);
#pragma unroll
                for (int i = 0; i < 8; ++i) largest = fmaxf(largest, fabsf(bf16_value(c.w[i / 2], i % 2)));
            }
            largest = fmaxf(largest, dev::shfl_xor(largest, 1));
            largest = fmaxf(largest, dev::shfl_xor(largest, 2));
            if (largest > 0.0f && largest <= FLT_MAX) {
                const int exponent = static_cast<int>((dev::float_bits(largest) >> 23) & 0xff) - 127;
                int e = kTargetExponent - exponent;
                e = e > kMaxShift ? kMaxShift : (e < -kMaxShift ? -kMaxShift : e);
                scale = dev::bits_float(static_cast<uint32_t>(e + 127) << 23);
                inverse = dev::bits_float(static_cast<uint32_t>(127 - e) << 23);
            }
        }
        Product *dst = smem_q;
#pragma unroll 6
        for (int k = 0; k < kChunksPerThread; ++k) {
            const Chunk c = load(k);
            const int channel = kChunk * (part + kThreadsPerRow * k);
#pragma unroll
            for (int p = 0; p < 4; ++p) {
                uint32_t pair = c.w[p];
                if constexpr (kRowScaled)
                    pair = dev::pack_rn<cutlass::half_t>(bf16_value(c.w[p], 0) * scale, bf16_value(c.w[p], 1) * scale);
                const int col = Fp8RegisterTile<Kernel_traits>::query_column(channel + 2 * p);
                *reinterpret_cast<uint32_t *>(&dst[SwizzledTile::offset(row, col)]) = pair;
            }
        }
        if (part == 0) query_scale[row] = inverse;
    }
};

}  // namespace quirl
