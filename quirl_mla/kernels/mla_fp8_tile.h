// The float8 cache's copy step: a key tile as bytes into a byte stage
// (16-byte asynchronous copies, half the bytes of a 16-bit tile), which the
// products read straight into their registers (Fp8RegisterTile). The cache's
// scale is applied to the scores and the output, never to the stored values.
//
// The step gives thread t of a warp group rows t / 4 + 32 i (i = 0, 1) and the
// 16-channel piece 16 (t % 4) of each 64-channel block; the block-scaled
// steps (BlockScaledTileSteps) share that assignment.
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
};

}  // namespace quirl
