// The block-scaled float8 cache's copy and conversion steps (BlockScaledE4m3
// rows). Warp group 1 copies a tile's value bytes and scales into a
// BlockScaledStage, and its rope channels, bfloat16 already, straight into
// channel block 8 of smem_k (copy_rope), which only the scores read. Before the
// products read the tile, the value blocks are converted in shared memory into
// smem_k, each value e4m3 x its group's scale rounded once to bfloat16: the
// products then see the cache's values up to that one rounding.
//
// The steps give thread t of a warp group the rows and pieces of Fp8TileSteps:
// rows t / 4 + 32 i (i = 0, 1), the 16-byte piece 16 (t % 4) of each value
// block, its own copy of its rows' scales, and the rope chunks 2 (t % 4),
// 2 (t % 4) + 1 of its rows; so a thread converts what it (or the thread of the
// same index in the other group) copied, and the row pages that KeyTilePages
// looks up for one step serve the others.
#pragma once

#include <cstdint>
#include <type_traits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_fp8_tile.h"
#include "quirl_mla/kernels/mla_tile_copy.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

template <class Kernel_traits>
struct BlockScaledTileSteps {
    using Element = typename Kernel_traits::Element;
    using Fp8 = Fp8TileSteps<Kernel_traits>;
    using Words = typename Fp8::Words;
    using Stage = BlockScaledStage<Kernel_traits::kBlockN, kBlockScaledScaleCopies>;
    using Layout = BlockScaledE4m3;
    static constexpr int kPasses = Fp8::kPasses;
    static constexpr int kChunksPerRow = Fp8::kChunksPerRow;
    static constexpr int kRowsPerPass = Fp8::kRowsPerPass;
    static constexpr int kChunk = Fp8::kChunk;
    static constexpr int kValueBlocks = Stage::kValueBlocks;  // 8; block 8 is the rope channels
    static constexpr int kConvertedBlocks = kValueBlocks;     // the blocks convert() writes
    static constexpr int kBlocksPerGroup = Layout::kGroupChannels / Kernel_traits::kBlockKSmem;  // 2
    static constexpr int kRopeChunksPerThread = Layout::kRopeChannels / Kernel_traits::kChannelsPerChunk / kChunksPerRow;  // 2
    static_assert(std::is_same_v<Element, cutlass::bfloat16_t>, "the rope channels are bfloat16");
    static_assert(kValueBlocks + 1 == Kernel_traits::kNChannelBlocks, "eight value blocks, then the rope block");
    static_assert(sizeof(Words) == Layout::kGroups * sizeof(float), "one 16-byte piece holds a row's four scales");
    static_assert(kBlockScaledScaleCopies == kChunksPerRow, "a copy of the scales for each thread of a row");

    QUIRL_HOST_DEVICE static constexpr int row(int tidx, int pass) { return Fp8::row(tidx, pass); }

    // Copies the value bytes and scales of rows [0, valid_rows) into `stage`.
    // Rows at or beyond valid_rows are set to zero when ZeroFill (so that
    // their converted values are 0, not a stale value times a stale scale),
    // else left as they are; they are not addressed.
    template <bool ZeroFill, class Rows>
    QUIRL_DEVICE static void copy(Stage &stage, const Rows &rows, int valid_rows, int tidx) {
        const int piece = kChunk * (tidx % kChunksPerRow);
        const int copy_index = tidx % kChunksPerRow;
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            const int row = BlockScaledTileSteps::row(tidx, i);
            uint8_t *dst_row = stage.values + Fp8Tile::offset(row, piece);
            if constexpr (HasRowLiveness<Rows>::value) {
                // A row the source marks dead is zeroed by its copies (src-size 0), not addressed.
                if (ZeroFill || row < valid_rows) {
                    const bool copied = row < valid_rows && rows.live(i);
                    const uint8_t *src = copied ? rows(i, row) : rows.head_base;
#pragma unroll
                    for (int b = 0; b < kValueBlocks; ++b)
                        dev::cp_async_16_or_zero(dst_row + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b + piece,
                                                 copied);
                    dev::cp_async_16_or_zero(stage.scales[row][copy_index], src + Layout::kScaleOffset, copied);
                }
            } else if (row < valid_rows) {
                const uint8_t *src = rows(i, row);
#pragma unroll
                for (int b = 0; b < kValueBlocks; ++b)
                    dev::cp_async_16(dst_row + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b + piece);
                dev::cp_async_16(stage.scales[row][copy_index], src + Layout::kScaleOffset);
            } else if (ZeroFill) {
#pragma unroll
                for (int b = 0; b < kValueBlocks; ++b) *reinterpret_cast<Words *>(dst_row + b * Fp8Tile::kBlockBytes) = Words{};
                *reinterpret_cast<Words *>(stage.scales[row][copy_index]) = Words{};
            }
        }
    }

    // Copies the rope channels of rows [0, valid_rows) into channel block 8 of
    // smem_k at their swizzled places; the rest as copy() does. The caller
    // fences them for the async proxy after they land.
    template <bool ZeroFill, class Rows>
    QUIRL_DEVICE static void copy_rope(Element *smem_k, const Rows &rows, int valid_rows, int tidx) {
        const int first_chunk = kRopeChunksPerThread * (tidx % kChunksPerRow);
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            const int row = BlockScaledTileSteps::row(tidx, i);
            Element *dst_row = smem_k + kValueBlocks * SwizzledTile::kBlockElems + row * SwizzledTile::kRowElems;
            const bool copied = row < valid_rows && row_live(rows, i);
#pragma unroll
            for (int c = 0; c < kRopeChunksPerThread; ++c) {
                const int chunk = first_chunk + c;
                Element *dst = dst_row + SwizzledTile::chunk_offset(chunk, row);
                if constexpr (HasRowLiveness<Rows>::value) {
                    // Dead rows zeroed by their copies (src-size 0), from the source's first row.
                    const uint8_t *src = (copied ? rows(i, row) : rows.head_base) + Layout::kRopeOffset;
                    if (ZeroFill || row < valid_rows) dev::cp_async_16_or_zero(dst, src + Fp8Tile::kChunkBytes * chunk, copied);
                } else {
                    if (copied) dev::cp_async_16(dst, rows(i, row) + Layout::kRopeOffset + Fp8Tile::kChunkBytes * chunk);
                    else if (ZeroFill || row < valid_rows) *reinterpret_cast<Words *>(dst) = Words{};
                }
            }
        }
    }

    // a x b as a float rounded to odd: truncated, the last bit set when the
    // truncation lost anything. Rounding that to bfloat16 (16 bits shorter)
    // gives the exact product rounded once to nearest even.
    QUIRL_DEVICE static float mul_round_odd(float a, float b) {
        const float truncated = dev::mul_rz(a, b);
        const bool inexact = dev::fma_rn(a, b, -truncated) != 0.0f;
        return dev::bits_float(dev::float_bits(truncated) | static_cast<uint32_t>(inexact));
    }

    // Two e4m3 bytes times `scale` as two bfloat16, the lower channel in the low half.
    QUIRL_DEVICE static uint32_t convert_pair(uint16_t packed, float scale) {
        const uint32_t h = dev::e4m3x2_to_f16x2(packed);
        return dev::pack_rn<Element>(mul_round_odd(dev::f16_to_f32(static_cast<uint16_t>(h & Fp8::kLowPair)), scale),
                                     mul_round_odd(dev::f16_to_f32(static_cast<uint16_t>(h >> Fp8::kPairBits)), scale));
    }

    // Converts value blocks [BlockBegin, BlockEnd) of `stage` into smem_k with
    // ordinary shared stores, then fences them for the async proxy; block b
    // takes its rows' scale of group b / 2. Without Fence a later
    // fence.proxy.async of the thread before the next block barrier covers them.
    template <int BlockBegin, int BlockEnd, bool Fence = true>
    QUIRL_DEVICE static void convert(Element *smem_k, const Stage &stage, int tidx) {
        static_assert(0 <= BlockBegin && BlockBegin < BlockEnd && BlockEnd <= kValueBlocks, "value blocks only");
        constexpr int kHalf = Fp8::kWordsPerChunk / 2;
        const int piece = tidx % kChunksPerRow;
        const int row0 = tidx / kChunksPerRow;
        Element *dst_base = smem_k + row0 * SwizzledTile::kRowElems;
        const int chunk_lo = SwizzledTile::chunk_offset(2 * piece, row0);
        const int chunk_hi = SwizzledTile::chunk_offset(2 * piece + 1, row0);
        const uint8_t *src_base = stage.values + Fp8Tile::offset(row0, kChunk * piece);
        float scales[kPasses][Layout::kGroups];
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            const Words w = *reinterpret_cast<const Words *>(stage.scales[row0 + i * kRowsPerPass][piece]);
#pragma unroll
            for (int g = 0; g < Layout::kGroups; ++g) scales[i][g] = dev::bits_float(w.w[g]);
        }
#pragma unroll
        for (int b = BlockBegin; b < BlockEnd; ++b) {
#pragma unroll
            for (int i = 0; i < kPasses; ++i) {
                const float scale = scales[i][b / kBlocksPerGroup];
                const Words in = *reinterpret_cast<const Words *>(src_base + b * Fp8Tile::kBlockBytes + i * kRowsPerPass * Fp8Tile::kRowBytes);
                Words lo, hi;
#pragma unroll
                for (int w = 0; w < kHalf; ++w) {
                    lo.w[2 * w] = convert_pair(static_cast<uint16_t>(in.w[w] & Fp8::kLowPair), scale);
                    lo.w[2 * w + 1] = convert_pair(static_cast<uint16_t>(in.w[w] >> Fp8::kPairBits), scale);
                    hi.w[2 * w] = convert_pair(static_cast<uint16_t>(in.w[w + kHalf] & Fp8::kLowPair), scale);
                    hi.w[2 * w + 1] = convert_pair(static_cast<uint16_t>(in.w[w + kHalf] >> Fp8::kPairBits), scale);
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
