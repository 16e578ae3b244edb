// Kernel argument records shared by the host operators and the device code.
// Both are passed by value as the single argument of their kernels, so they must
// stay plain, trivially copyable aggregates of sizes, pointers and strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Words per schedule row: begin_idx, begin_seqlen, end_idx, end_seqlen,
// begin_n_split_idx and three reserved words.
static constexpr int TileSchedulerMetaDataSize = 8;

// The metadata kernel keeps one entry per sequence (plus one) in shared memory.
static constexpr int MaxBatchSize = 4096;

// SM parts a schedule may have: the largest combine variant merges up to this
// many splits of one sequence, and a sequence has at most one split per part.
static constexpr int MaxNumSmParts = 160;

// Cache pages hold a power of two of tokens up to this many: a 64-key tile
// then spans whole pages (smaller ones) or lies inside one (larger ones).
static constexpr int MaxPageBlockSize = 256;

constexpr bool is_supported_page_block_size(int page_block_size) {
    return page_block_size >= 1 && page_block_size <= MaxPageBlockSize && (page_block_size & (page_block_size - 1)) == 0;
}

// log2 of a supported page size (of any other, a value no larger than MaxPageBlockSize's).
constexpr int page_block_size_log2(int page_block_size) {
    int log2 = 0;
    while ((1 << log2) < page_block_size && (1 << log2) < MaxPageBlockSize) ++log2;
    return log2;
}
static_assert(page_block_size_log2(1) == 0 && page_block_size_log2(64) == 6 && page_block_size_log2(MaxPageBlockSize) == 8);

struct Quirl_fwd_mla_params {
    using index_t = int64_t;

    int batch_size;
    int seqlen_q;    // query rows per key/value head after grouped-head folding
    int d;
    int d_v;
    int h;           // key/value heads; the kernels see one query head per key head
    int h_ratio;
    int ngroups;     // caller's query heads per key/value head
    bool is_causal;
    float scale_softmax;
    float scale_softmax_log2;

    int *__restrict__ seqlens_k_ptr;

    void *__restrict__ q_ptr;
    void *__restrict__ k_ptr;
    void *__restrict__ v_ptr;
    void *__restrict__ o_ptr;
    void *__restrict__ softmax_lse_ptr;

    index_t q_batch_stride;
    index_t k_batch_stride;
    index_t v_batch_stride;
    index_t o_batch_stride;
    index_t q_row_stride;
    index_t k_row_stride;
    index_t v_row_stride;
    index_t o_row_stride;
    index_t q_head_stride;
    index_t k_head_stride;
    index_t v_head_stride;
    index_t o_head_stride;

    int *__restrict__ block_table;
    index_t block_table_batch_stride;
    int page_block_size;
    int num_pages;               // size 0 of kcache: every page index read must be below it
    int max_num_blocks_per_seq;  // size 1 of block_table: the pages a sequence's key length may span

    int *__restrict__ tile_scheduler_metadata_ptr;
    int num_sm_parts;
    int *__restrict__ num_splits_ptr;

    void *__restrict__ softmax_lse_accum_ptr;
    void *__restrict__ o_accum_ptr;

    // Float8 caches only: the per-tensor scale (real key = stored key x scale),
    // one float read by the kernel; null means kv_scale, a scale given by value.
    const float *__restrict__ kv_scale_ptr;
    float kv_scale;

    // page_block_size == 1 << page_block_size_log2; read by the kernels built
    // for any page size, which look up the page of each key row.
    int page_block_size_log2;

    // Sparse decoding only: key j of entry b is the cache slot (page *
    // page_block_size + offset) indices[b * indices_row_stride + j], -1 for no
    // key; each row holds `topk` entries, and seqlens_k caps how many count.
    const int *__restrict__ indices;
    index_t indices_row_stride;
    int topk;

    // A shard of each sequence's keys (null: the keys are the whole sequence),
    // for the causal mask: key_positions_ptr[2 b] is the position in the whole
    // sequence of sequence b's first local key, [2 b + 1] the whole sequence's
    // key length (its new tokens are the last positions). Local keys lie in
    // blocks of key_shard_block positions, key_shard_period apart (0: one
    // contiguous block).
    const int *__restrict__ key_positions_ptr;
    int key_shard_block;
    int key_shard_period;

    // Packed queries (null: the uniform form of seqlen_q rows per sequence):
    // sequence b's new tokens are tokens [cu_seqlens_q_ptr[b], cu_seqlens_q_ptr[b + 1])
    // of total_q, its folded rows the tokens' rows times ngroups. seqlen_q is then
    // the longest sequence's folded rows, which size the grid and the split
    // scratch; q and out rows are addressed from the packed row (their batch
    // strides 0), and the final lse is the caller's [heads_q, total_q].
    const int *__restrict__ cu_seqlens_q_ptr;
    int total_q;

    // The final lse of folded row r (token r / ngroups, query head group r %
    // ngroups) of head h of sequence b is element b * lse_batch_stride + h *
    // lse_head_stride + (r / ngroups) * lse_token_stride + (r % ngroups) *
    // lse_group_stride, r counted from the sequence's first row (uniform) or
    // the packed batch's (packed).
    int lse_batch_stride;
    int lse_head_stride;
    int lse_token_stride;
    int lse_group_stride;
};

struct Mla_metadata_params {
    int *__restrict__ seqlens_k_ptr;
    int *__restrict__ tile_scheduler_metadata_ptr;
    int *__restrict__ num_splits_ptr;
    int batch_size;
    int block_size_n;
    int fixed_overhead_num_blocks;
    int num_sm_parts;
    // Packed queries (null: every sequence has query tokens): a sequence of no
    // tokens, cu_seqlens_q_ptr[b + 1] <= cu_seqlens_q_ptr[b], costs nothing.
    const int *__restrict__ cu_seqlens_q_ptr;
};

// The kernels receive the records as raw bytes copied into the launch; anything
// with a constructor, destructor or virtual table would not survive that.
static_assert(std::is_trivially_copyable<Quirl_fwd_mla_params>::value, "kernel record must be trivially copyable");
static_assert(std::is_trivially_copyable<Mla_metadata_params>::value, "kernel record must be trivially copyable");
static_assert(std::is_standard_layout<Quirl_fwd_mla_params>::value, "kernel record must have one layout on host and device");
static_assert(std::is_standard_layout<Mla_metadata_params>::value, "kernel record must have one layout on host and device");
// Kernel parameters are limited to 4 KiB on this architecture's classic launch path.
static_assert(sizeof(Quirl_fwd_mla_params) <= 4096, "kernel record exceeds the kernel parameter space");
// The attention kernel loads words 0..3 of a schedule row with one 16-byte load.
static_assert(TileSchedulerMetaDataSize * sizeof(int) % 16 == 0, "schedule rows must keep 16-byte alignment");
static_assert(TileSchedulerMetaDataSize >= 5, "a schedule row holds at least five words");
// Strides and element offsets are 64-bit; sizes and indices 32-bit.
static_assert(sizeof(Quirl_fwd_mla_params::index_t) == 8, "strides are 64-bit");
static_assert(offsetof(Quirl_fwd_mla_params, batch_size) == 0, "batch_size opens the record");

// Parts of one merge of attention states: the record holds a pointer per part.
static constexpr int MaxMergeParts = 64;

// The element type of a merge part's output rows.
enum Mla_merge_element : int8_t { kMergeBf16 = 0, kMergeF16 = 1, kMergeF32 = 2 };

// Merge of attention states over disjoint key sets: rows are indexed by up to
// three logical dimensions (i0, i1, i2), the grid's x index being
// (i0 * rows_dim1 + i1) * rows_dim2 + i2; every part has the (element) strides
// of part 0, each its own element type.
struct Mla_merge_params {
    using index_t = int64_t;
    const void *parts_o_ptr[MaxMergeParts];
    const float *parts_lse_ptr[MaxMergeParts];
    int8_t parts_element[MaxMergeParts];  // Mla_merge_element of each part
    void *o_ptr;
    float *lse_ptr;
    int num_parts;
    int head_dim;
    int rows_dim1;
    int rows_dim2;
    index_t parts_o_stride[3];
    index_t parts_lse_stride[3];
    index_t o_stride[3];
    index_t lse_stride[3];
};
static_assert(std::is_trivially_copyable<Mla_merge_params>::value, "kernel record must be trivially copyable");
static_assert(std::is_standard_layout<Mla_merge_params>::value, "kernel record must have one layout on host and device");
static_assert(sizeof(Mla_merge_params) <= 4096, "kernel record exceeds the kernel parameter space");
