// Where warp group 1's copies find the rows of a tile in global memory: the
// query tile and a key tile inside one cache page are rows at a fixed stride
// (StridedRows); a key tile over pages of another size is found row by row
// (PagedRows). KeyTilePages looks a key tile's pages up in the block table two
// copies ahead and gives its rows to the copy.
//
// lookup() only issues the block-table loads; rows() checks the pages, so that
// the check waits for loads issued a tile or more earlier instead of stalling
// right after them. Every page is checked before a copy addresses it.
//
// A copy gives thread t the rows Copy::row(t, pass), pass = 0 .. Copy::kPasses - 1.
#pragma once

#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_input_checks.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// Entry `index` of sequence `batch`'s block-table row; the offset is formed in 64 bits.
QUIRL_DEVICE int block_table_entry(const Quirl_fwd_mla_params &params, int batch, int index) {
    return params.block_table[batch * params.block_table_batch_stride + int64_t(index)];
}

QUIRL_HOST_DEVICE constexpr int log2_exact(int n) { return n == 1 ? 0 : 1 + log2_exact(n / 2); }

// Row r of a tile at base + r * row_stride.
template <class Word, class index_t>
struct StridedRows {
    const Word *base;
    index_t row_stride;
    QUIRL_DEVICE const Word *operator()(int /*pass*/, int row) const { return base + row * row_stride; }
};

// The rows of key tile n of one key head: the row at tile position r is token
// kBlockN n + r of the sequence, in its page at slot (kBlockN n + r) mod
// page_block_size. page[pass] is the page of this thread's row of that pass.
template <class Word, class index_t, int kPasses>
struct PagedRows {
    const Word *head_base;  // the key head's channel 0 in page 0, slot 0
    int page[kPasses];
    int first_position;     // kBlockN n
    int slot_mask;          // page_block_size - 1
    index_t page_stride, row_stride;
    QUIRL_DEVICE const Word *operator()(int pass, int row) const {
        return head_base + index_t(page[pass]) * page_stride + index_t((first_position + row) & slot_mask) * row_stride;
    }
};

// A key tile that is one whole cache page: one block-table entry per tile.
template <class Kernel_traits, class Copy, bool kPagePerTile = Kernel_traits::kPagePerTile>
struct KeyTilePages {
    using index_t = typename Kernel_traits::index_t;
    int page;

    QUIRL_DEVICE static KeyTilePages lookup(const Quirl_fwd_mla_params &params, int batch, int n_block, int /*seqlen_k*/,
                                            int /*tidx*/) {
        return {block_table_entry(params, batch, n_block)};
    }
    // Whether the lookup of an entry's first tile, n_block_max - 1, reads inside the block-table row.
    QUIRL_DEVICE static bool first_tile_readable(const Quirl_fwd_mla_params &params, int n_block_max, int /*seqlen_k*/) {
        return n_block_max <= params.max_num_blocks_per_seq;
    }
    // Checked here: the page is an index the whole warp read.
    template <class Word>
    QUIRL_DEVICE StridedRows<Word, index_t> rows(const Word *head_base, const Quirl_fwd_mla_params &params, int /*n_block*/) const {
        check_page(params, page);
        return {head_base + index_t(page) * params.k_batch_stride, params.k_row_stride};
    }
};

// Any page size 1 << page_block_size_log2 up to MaxPageBlockSize: each of a
// thread's rows has its own entry, except for pages of kBlockN keys or more,
// where a tile lies in one page and each thread reads its entry once. A row at
// or past the key length reads the entry of the last key instead, a page the
// sequence holds anyway: the block table need not hold pages past the key
// length, and the copy zero-fills those rows without reading them. Reading
// some entry for every row keeps the lookup free of branches. The pages
// differ from thread to thread, so their check is voted over the warp: a
// failure branch taken by some threads only would leave the compiler unable
// to prove the warp converged at the MMAs that follow, which it then guards
// with divergence code and issues from vector registers.
template <class Kernel_traits, class Copy>
struct KeyTilePages<Kernel_traits, Copy, false> {
    using index_t = typename Kernel_traits::index_t;
    static constexpr int kPasses = Copy::kPasses;
    static constexpr int kBlockNLog2 = log2_exact(Kernel_traits::kBlockN);
    static_assert((1 << kBlockNLog2) == Kernel_traits::kBlockN, "a power-of-two tile");
    int page[kPasses];

    // seqlen_k > 0: the entry has this tile.
    QUIRL_DEVICE static KeyTilePages lookup(const Quirl_fwd_mla_params &params, int batch, int n_block, int seqlen_k, int tidx) {
        const int first_position = Kernel_traits::kBlockN * n_block;
        const int last_key = seqlen_k - 1;
        KeyTilePages pages;
        if (params.page_block_size_log2 >= kBlockNLog2) {
            const int page = block_table_entry(params, batch, (first_position < last_key ? first_position : last_key) >> params.page_block_size_log2);
#pragma unroll
            for (int pass = 0; pass < kPasses; ++pass) pages.page[pass] = page;
        } else {
#pragma unroll
            for (int pass = 0; pass < kPasses; ++pass) {
                const int row_position = first_position + Copy::row(tidx, pass);
                const int position = row_position < last_key ? row_position : last_key;
                pages.page[pass] = block_table_entry(params, batch, position >> params.page_block_size_log2);
            }
        }
        return pages;
    }
    // The entry head's check of the key length against the block table, which
    // bounds every lookup of the entry's rows.
    QUIRL_DEVICE static bool first_tile_readable(const Quirl_fwd_mla_params &params, int /*n_block_max*/, int seqlen_k) {
        return block_table_holds<Kernel_traits::kBlockN, false>(params, seqlen_k);
    }
    template <class Word>
    QUIRL_DEVICE PagedRows<Word, index_t, kPasses> rows(const Word *head_base, const Quirl_fwd_mla_params &params,
                                                         int n_block) const {
        bool in_cache = true;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) in_cache = in_cache && page_in_cache(params, page[pass]);
        check_pages(dev::warp_all(in_cache));
        PagedRows<Word, index_t, kPasses> rows;
        rows.head_base = head_base;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) rows.page[pass] = page[pass];
        rows.first_position = Kernel_traits::kBlockN * n_block;
        rows.slot_mask = params.page_block_size - 1;
        rows.page_stride = params.k_batch_stride;
        rows.row_stride = params.k_row_stride;
        return rows;
    }
};

}  // namespace quirl
