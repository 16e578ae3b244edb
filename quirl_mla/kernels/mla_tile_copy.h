// A warp group's copies of a 64-row tile (query or key) into the swizzled
// shared layout: thread t handles rows t / 8 + 16 i and, in each, the 16-byte
// chunk 8 (t % 8) of every 64-channel block.
#pragma once

#include <type_traits>
#include <utility>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

// Whether row source `Rows` says per pass whether this thread's row holds a key
// (a `live(pass)` member): a row that does not is zero-filled instead of
// copied. Row sources without the member hold a key in every row they address.
template <class Rows, class = void>
struct HasRowLiveness : std::false_type {};
template <class Rows>
struct HasRowLiveness<Rows, std::void_t<decltype(std::declval<const Rows &>().live(0))>> : std::true_type {};

template <class Rows>
QUIRL_DEVICE bool row_live(const Rows &rows, int pass) {
    if constexpr (HasRowLiveness<Rows>::value) return rows.live(pass);
    else return true;
}

template <class Kernel_traits>
struct TileCopy {
    using Element = typename Kernel_traits::Element;
    static constexpr int kRowsPerPass = Kernel_traits::kNThreadsGroup / 8;  // 16
    static constexpr int kPasses = Kernel_traits::kBlockM / kRowsPerPass;  // 4
    static_assert(Kernel_traits::kBlockM == Kernel_traits::kBlockN, "query and key tiles have the same rows");
    static constexpr int kChunk = Kernel_traits::kChannelsPerChunk;

    // This thread's row in pass `pass`.
    QUIRL_HOST_DEVICE static constexpr int row(int tidx, int pass) { return tidx / 8 + kRowsPerPass * pass; }

    // This thread's row of each pass, its 16-byte chunk of channel block 0:
    // formed once and kept while a key tile's copy is issued in parts. With a
    // row source that marks rows dead (kRowLiveness), a dead row's copies
    // write zeros (src-size 0) from the source's first row, so the refill
    // stays free of branches and its zeros complete with its copies.
    template <bool kRowLiveness>
    struct SourceChunks {
        const Element *chunk[kPasses];
        bool live[kRowLiveness ? kPasses : 1];
    };
    template <class Rows>
    using Sources = SourceChunks<HasRowLiveness<Rows>::value>;

    template <class Rows>
    QUIRL_DEVICE static Sources<Rows> sources(const Rows &rows, int tidx) {
        Sources<Rows> src;
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            if constexpr (HasRowLiveness<Rows>::value) {
                src.live[i] = rows.live(i);
                src.chunk[i] = rows.row_or_first(i) + kChunk * (tidx % 8);
            } else {
                src.chunk[i] = rows(i, TileCopy::row(tidx, i)) + kChunk * (tidx % 8);
            }
        }
        return src;
    }

    // Channel blocks [BlockBegin, BlockEnd) of every row of a whole tile from
    // `src`. A key tile's stage is refilled in such parts as the products of
    // the tile before release its channel blocks.
    template <int BlockBegin, int BlockEnd, bool kRowLiveness>
    QUIRL_DEVICE static void copy_blocks(Element *smem_tile, const SourceChunks<kRowLiveness> &src, int tidx) {
        static_assert(0 <= BlockBegin && BlockBegin < BlockEnd && BlockEnd <= Kernel_traits::kNChannelBlocks, "channel blocks");
        Element *dst_base = smem_tile + (tidx / 8) * SwizzledTile::kRowElems + SwizzledTile::chunk_offset(tidx % 8, tidx / 8);
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            Element *dst_row = dst_base + kRowsPerPass * i * SwizzledTile::kRowElems;
#pragma unroll
            for (int b = BlockBegin; b < BlockEnd; ++b) {
                Element *dst = dst_row + b * SwizzledTile::kBlockElems;
                const Element *from = src.chunk[i] + Kernel_traits::kBlockKSmem * b;
                if constexpr (kRowLiveness) dev::cp_async_16_or_zero(dst, from, src.live[i]);
                else dev::cp_async_16(dst, from);
            }
        }
    }

    // Copies rows [0, valid_rows) of a tile whose row r of pass i starts at
    // rows(i, r) (StridedRows, PagedRows). Rows at or beyond valid_rows are
    // zero-filled when ZeroFill, else left as they are; they are not addressed.
    // A row the source marks dead (row_live) is zero-filled and not addressed.
    // Only channel blocks [BlockBegin, BlockEnd) are written: the loop in turns
    // splits a tile's copy between the warp groups by channel block.
    template <bool ZeroFill, int BlockBegin = 0, int BlockEnd = Kernel_traits::kNChannelBlocks, class Rows>
    QUIRL_DEVICE static void copy(Element *smem_tile, const Rows &rows, int valid_rows, int tidx) {
        static_assert(0 <= BlockBegin && BlockBegin < BlockEnd && BlockEnd <= Kernel_traits::kNChannelBlocks, "channel blocks");
        const int chunk = tidx % 8;
        const int chunk_col = kChunk * chunk;
        // Rows 16 apart share row % 8, so one swizzled base serves all passes.
        Element *dst_base = smem_tile + (tidx / 8) * SwizzledTile::kRowElems + SwizzledTile::chunk_offset(chunk, tidx / 8);
#pragma unroll
        for (int i = 0; i < kPasses; ++i) {
            const int row = TileCopy::row(tidx, i);
            Element *dst_row = dst_base + kRowsPerPass * i * SwizzledTile::kRowElems;
            const bool live = row_live(rows, i);
            if (row < valid_rows && live) {
                const Element *src = rows(i, row) + chunk_col;
#pragma unroll
                for (int b = BlockBegin; b < BlockEnd; ++b)
                    dev::cp_async_16(dst_row + b * SwizzledTile::kBlockElems, src + Kernel_traits::kBlockKSmem * b);
            } else if (ZeroFill || row < valid_rows) {
#pragma unroll
                for (int b = BlockBegin; b < BlockEnd; ++b)
#pragma unroll
                    for (int e = 0; e < kChunk; ++e) dst_row[b * SwizzledTile::kBlockElems + e] = Element(0.0f);
            }
        }
    }
};

}  // namespace quirl
