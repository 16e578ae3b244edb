// The float8 cache's copy and conversion steps. Warp group 1 copies a key tile
// as bytes into an smem_k8 stage (16-byte asynchronous copies, half the bytes of
// a 16-bit tile); before the products read it, the tile is converted in shared
// memory into smem_k, Element in the swizzled block layout the MMA descriptors
// describe. Every e4m3 value is a bfloat16 and a float16 value, so the
// conversion is exact; the cache's scale is applied to the scores and the
// output, never to the stored values.
//
// Both steps give thread t of a warp group rows t / 4 + 32 i (i = 0, 1) and the
// 16-channel piece 16 (t % 4) of each 64-channel block: a thread converts the
// bytes it (or the thread of the same index in the other group) copied.
#pragma once

#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_tile_copy.h"

namespace quirl {

template <class Kernel_traits>
struct Fp8TileSteps {
    using Element = typename Kernel_traits::Element;
    static constexpr int kChunk = Fp8Tile::kChunkBytes;                               // 16 channels
    static constexpr int kChunksPerRow = Kernel_traits::kBlockKSmem / kChunk;         // 4 per block row
    static constexpr int kRowsPerPass = Kernel_traits::kNThreadsGroup / kChunksPerRow;  // 32
    static constexpr int kPasses = Kernel_traits::kBlockN / kRowsPerPass;              // 2
    static constexpr int kWordsPerChunk = kChunk / sizeof(uint32_t);                   // four 32-bit words of 4 bytes
    static constexpr uint32_t kLowPair = 0xffffu;  // the two bytes (or halves) in the low 16 bits of a word
    static constexpr int kPairBits = 16;
    static_assert(kChunksPerRow * kChunk == Kernel_traits::kBlockKSmem, "a block row is whole 16-byte pieces");
    static_assert(kPasses * kRowsPerPass == Kernel_traits::kBlockN, "the passes cover the tile's rows");
    static_assert(kRowsPerPass % 8 == 0, "rows of one thread share row % 8, hence one swizzle pattern");
    static_assert(kChunk == 2 * Kernel_traits::kChannelsPerChunk, "one float8 piece becomes two 16-byte Element chunks");

    struct alignas(16) Words {
        uint32_t w[kWordsPerChunk];
    };

    // This thread's row in pass `pass`, of the copy and of the conversion.
    QUIRL_HOST_DEVICE static constexpr int row(int tidx, int pass) { return tidx / kChunksPerRow + kRowsPerPass * pass; }

    // Copies rows [0, valid_rows) of a float8 tile whose row r of pass i starts
    // at rows(i, r) (bytes). Rows at or beyond valid_rows are set to zero with
    // ordinary stores when ZeroFill, else left as they are; they are not addressed.
    // A row the source marks dead is set to zero and not addressed.
    template <bool ZeroFill, class Rows>
    QUIRL_DEVICE static void copy(uint8_t *smem_tile, const Rows &rows, int valid_rows, int tidx) {
        const int piece = kChunk * (tidx % kChunksPerRow);
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            const int row = Fp8TileSteps::row(tidx, i);
            uint8_t *dst_row = smem_tile + Fp8Tile::offset(row, piece);
            if constexpr (HasRowLiveness<Rows>::value) {
                // Dead rows are zeroed by the copies themselves (src-size 0): no branch per row.
                if (ZeroFill || row < valid_rows) {
                    const bool copied = row < valid_rows && rows.live(i);
                    const uint8_t *src = (copied ? rows(i, row) : rows.head_base) + piece;
#pragma unroll
                    for (int b = 0; b < Kernel_traits::kNChannelBlocks; ++b)
                        dev::cp_async_16_or_zero(dst_row + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b, copied);
                }
            } else if (row < valid_rows) {
                const uint8_t *src = rows(i, row) + piece;
#pragma unroll
                for (int b = 0; b < Kernel_traits::kNChannelBlocks; ++b)
                    dev::cp_async_16(dst_row + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b);
            } else if (ZeroFill) {
#pragma unroll
                for (int b = 0; b < Kernel_traits::kNChannelBlocks; ++b)
                    *reinterpret_cast<Words *>(dst_row + b * Fp8Tile::kBlockBytes) = Words{};
            }
        }
    }

    // Two e4m3 bytes as two Elements, the lower channel in the low half:
    // cvt.rn.f16x2.e4m3x2, and for bfloat16 two cvt.f32.f16 and one
    // cvt.rn.bf16x2.f32 (exact: the values have at most 4 significant bits).
    QUIRL_DEVICE static uint32_t convert_pair(uint16_t packed) {
        const uint32_t h = dev::e4m3x2_to_f16x2(packed);
        if constexpr (std::is_same_v<Element, cutlass::half_t>) {
            return h;
        } else {
            return dev::pack_rn<Element>(dev::f16_to_f32(static_cast<uint16_t>(h & kLowPair)),
                                         dev::f16_to_f32(static_cast<uint16_t>(h >> kPairBits)));
        }
    }

    // Converts channel blocks [BlockBegin, BlockEnd) of the float8 tile into
    // smem_k with ordinary shared stores, then fences them for the async proxy
    // (the MMAs read smem_k after the next block barrier). Without Fence the
    // thread's next conversion before that barrier fences these stores too.
    template <int BlockBegin, int BlockEnd, bool Fence = true>
    QUIRL_DEVICE static void convert(Element *smem_k, const uint8_t *smem_tile, int tidx) {
        static_assert(0 <= BlockBegin && BlockBegin < BlockEnd && BlockEnd <= Kernel_traits::kNChannelBlocks, "channel blocks");
        const int piece = tidx % kChunksPerRow;
        const int row0 = tidx / kChunksPerRow;
        // The piece's two 8-channel chunks 2 piece and 2 piece + 1 at their swizzled positions.
        Element *dst_base = smem_k + row0 * SwizzledTile::kRowElems;
        const int chunk_lo = SwizzledTile::chunk_offset(2 * piece, row0);
        const int chunk_hi = SwizzledTile::chunk_offset(2 * piece + 1, row0);
        const uint8_t *src_base = smem_tile + Fp8Tile::offset(row0, kChunk * piece);
#pragma unroll
        for (int b = BlockBegin; b < BlockEnd; ++b) {
#pragma unroll
            for (int i = 0; i < kPasses; ++i) {
                const Words in = *reinterpret_cast<const Words *>(src_base + b * Fp8Tile::kBlockBytes + i * kRowsPerPass * Fp8Tile::kRowBytes);
                Words lo, hi;
#pragma unroll
                for (int w = 0; w < kWordsPerChunk / 2; ++w) {
                    lo.w[2 * w] = convert_pair(static_cast<uint16_t>(in.w[w] & kLowPair));
                    lo.w[2 * w + 1] = convert_pair(static_cast<uint16_t>(in.w[w] >> kPairBits));
                    hi.w[2 * w] = convert_pair(static_cast<uint16_t>(in.w[w + kWordsPerChunk / 2] & kLowPair));
                    hi.w[2 * w + 1] = convert_pair(static_cast<uint16_t>(in.w[w + kWordsPerChunk / 2] >> kPairBits));
                }
                Element *dst = dst_base + b * SwizzledTile::kBlockElems + i * kRowsPerPass * SwizzledTile::kRowElems;
                *reinterpret_cast<Words *>(dst + chunk_lo) = lo;
                *reinterpret_cast<Words *>(dst + chunk_hi) = hi;
            }
        }
        if (Fence) dev::fence_proxy_async();
    }
};

}  // namespace quirl
