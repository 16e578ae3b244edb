/*
 * Validates the tensors of an attention call whose keys lie in block-table pages, reduces their
 * sizes to the 32-bit geometry the shared stages work on, and writes the key side of the kernel
 * record. The steps depend on each other: device, rank and stride checks come first, then the
 * 64-bit size limits, then read_paged_geometry narrows the sizes, and check_paged_shapes compares
 * the remaining tensors with the result. check_paged_launch needs q's folded rows as well, so it
 * follows fold_heads. fill_paged_keys checks nothing itself and relies on what the earlier steps
 * refused. A failed check throws out of the call through TORCH_CHECK.
 */
#include "quirl_mla/host/paged_inputs.h"

#include <cfloat>
#include <cmath>

#include "quirl_mla/host/size_limits.h"
#include "quirl_mla/platform/framework_device.h"

namespace quirl::host {

// Both float8 flags need library_formats, so under the original schema a float8 or uint8 kcache
// beside a bfloat16 q drops to the last branch and is refused as a dtype mismatch. The returned
// layout later decides the expected row width and the kernel variant. On return kFp8PerTensor
// comes with exactly one form of the scale, tensor or value, and the other two layouts come with
// none.
CacheFormat::Layout check_cache_dtype(const at::Tensor &q, const at::Tensor &kcache, const CacheFormat &format) {
    const bool fp8_cache = format.library_formats && kcache.scalar_type() == at::kFloat8_e4m3fn;
    const bool block_scaled = format.library_formats && kcache.scalar_type() == at::kByte;
    if (block_scaled) {
        // The rope channels are stored in bfloat16 and reach the products as they
        // are; a float16 q would need them rounded to float16, losing range.
        TORCH_CHECK(q.scalar_type() == at::kBFloat16, "a uint8 kcache (the block-scaled float8 layout, whose rope channels are "
                    "bfloat16) needs q in bfloat16, but q is ", q.scalar_type());
    } else if (format.library_formats && at::isFloat8Type(kcache.scalar_type())) {
        // Reached for float8 types in general, so this turns away the variants other than e4m3fn
        // before q's dtype is looked at.
        TORCH_CHECK(fp8_cache, "kcache dtype ", kcache.scalar_type(),
                    " is not supported: a float8 cache must be torch.float8_e4m3fn");
        TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
                    "a float8_e4m3fn kcache needs q in bfloat16 or float16, but q is ", q.scalar_type());
    } else {
        TORCH_CHECK(kcache.dtype() == q.dtype(), "query and key must have the same dtype");
    }
    if (format.scale.defined()) {
        const at::Tensor &scale = format.scale;
        // Tested before fp8_cache because a uint8 cache fails that test too, and would then be
        // told that it holds its values unscaled, which is untrue of block-scaled rows.
        TORCH_CHECK(!block_scaled, "kv_scale applies to a float8_e4m3fn kcache only; a uint8 (block-scaled float8) cache "
                    "carries a scale for each group of 128 channels in every row");
        TORCH_CHECK(fp8_cache, "kv_scale applies to a float8_e4m3fn kcache only; a ", kcache.scalar_type(),
                    " cache holds its values unscaled");
        // Counting elements rather than dimensions lets both a 0-dimensional tensor and one of
        // shape [1] through. The element itself stays unread on its device, so the range test
        // below covers the by-value form alone.
        TORCH_CHECK(scale.numel() == 1, "kv_scale must hold one element (a per-tensor scale), but it has ", scale.numel());
        TORCH_CHECK(scale.scalar_type() == at::kFloat, "kv_scale must have dtype float32, but it has ", scale.scalar_type());
        check_same_device(scale, q, "kv_scale");
    }
    if (format.scale_value.has_value()) {
        TORCH_CHECK(!format.scale.defined(), "kv_scale and kv_scale_value are two forms of one scale; give one of them");
        TORCH_CHECK(!block_scaled, "kv_scale applies to a float8_e4m3fn kcache only; a uint8 (block-scaled float8) cache "
                    "carries a scale for each group of 128 channels in every row");
        TORCH_CHECK(fp8_cache, "kv_scale applies to a float8_e4m3fn kcache only; a ", kcache.scalar_type(),
                    " cache holds its values unscaled");
        // The range is tested after narrowing, since the record carries a float: 1e-40 is an
        // ordinary positive double but a subnormal float below FLT_MIN, and is refused. NaN and
        // infinity fail isfinite; zero and negatives fail the comparison.
        const float value = static_cast<float>(*format.scale_value);
        TORCH_CHECK(std::isfinite(value) && value >= FLT_MIN, "kv_scale must be a normal float32 greater than 0 (finite, at least ",
                    FLT_MIN, " = 2^-126), got ", *format.scale_value);
    }
    // An engine that forgets the scale would get attention over values off by it, and no sign of it.
    TORCH_CHECK(!fp8_cache || format.scale.defined() || format.scale_value.has_value(),
                "a float8_e4m3fn kcache needs its kv_scale (real value = stored x kv_scale); pass kv_scale=1.0 for values "
                "stored unscaled");
    return block_scaled ? CacheFormat::Layout::kFp8BlockScaled
           : fp8_cache  ? CacheFormat::Layout::kFp8PerTensor
                        : CacheFormat::Layout::kQueryDtype;
}

// Must run before anything indexes a size, because the later steps read q.size(3), kcache.size(2)
// and block_table.size(1) without asking for the rank. vcache may be undefined, and each test of
// it is skipped then. seqlens_k is left to check_paged_shapes, which knows the batch size to
// compare it with.
void check_paged_inputs_layout(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache,
                               const at::Tensor &block_table) {
    TORCH_CHECK(framework::on_device(q), "q must be on CUDA");
    TORCH_CHECK(framework::on_device(kcache), "kcache must be on CUDA");
    TORCH_CHECK(!vcache.defined() || framework::on_device(vcache), "vcache must be on CUDA");

    // Without four dimensions the sizes read below do not exist.
    TORCH_CHECK(q.dim() == 4, "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), but it has ", q.dim());
    check_dims(kcache, 4, "kcache", "(num_blocks, page_block_size, num_heads_k, head_size)");
    if (vcache.defined()) check_dims(vcache, 4, "vcache", "(num_blocks, page_block_size, num_heads_k, head_size_v)");
    // The record has strides for batch, row and head but none for channels, so the channels of a
    // row must be adjacent. Gaps in the outer dimensions are still allowed.
    TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
    TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
    TORCH_CHECK(!vcache.defined() || vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

    TORCH_CHECK(framework::on_device(block_table), "block_table must be on CUDA");
    TORCH_CHECK(block_table.dtype() == at::kInt, "block_table must have dtype torch.int32");
    check_dims(block_table, 2, "block_table", "(batch_size, max_num_blocks_per_seq)");
    // Entries of one sequence must be adjacent, while the step from sequence to sequence is passed
    // as block_table_batch_stride, so a table cut from a wider one is accepted.
    TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");
}

// Told here, before the sizes are narrowed: a narrowed size would fail a shape
// check it passes, or a view of q, with a message about something else.
void check_paged_sizes_fit(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, int64_t head_size_v) {
    // For example, 4294967297 blocks would narrow to 1. vcache needs no test here, since
    // check_paged_shapes compares its 64-bit sizes with values that have passed.
    check_sizes_fit_int(q, "q", "(batch_size, seqlen_q, num_heads, head_size)");
    check_sizes_fit_int(kcache, "kcache", "(num_blocks, page_block_size, num_heads_k, head_size)");
    check_sizes_fit_int(block_table, "block_table", "(batch_size, max_num_blocks_per_seq)");
    check_size_at_most(head_size_v, INT_MAX, "head_size_v", "the kernels count in 32-bit integers");
}

// Folds the query heads that share a key/value head into rows. With q [2, 3, 128, 576] and one
// key/value head, ngroups is 128 and seqlen_q is 3 x 128 = 384. The sizes must already be known to
// fit an int.
DecodeGeometry read_paged_geometry(const at::Tensor &q, const at::Tensor &kcache, int64_t head_size_v, bool is_causal) {
    // The braces zero the plain fields but keep the default total_q = -1, so is_packed is false
    // for a geometry built here.
    DecodeGeometry g{};
    g.batch_size = static_cast<int>(q.size(0));
    g.seqlen_q_ori = static_cast<int>(q.size(1));
    g.num_heads_ori = static_cast<int>(q.size(2));
    g.head_size = static_cast<int>(q.size(3));
    g.head_size_v = static_cast<int>(head_size_v);
    TORCH_CHECK(g.head_size % 8 == 0, "head_size should be a multiple of 8");
    TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
    g.num_heads_k = static_cast<int>(kcache.size(2));
    TORCH_CHECK(g.batch_size > 0, "batch size must be postive");
    // Has to precede the remainder below, which would divide by zero.
    TORCH_CHECK(g.num_heads_k > 0, "kcache must have at least one key/value head, but size 2 of kcache is ", g.num_heads_k);
    TORCH_CHECK(g.num_heads_ori % g.num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
    check_size_at_most(g.num_heads_k, kMaxGridHeads, "kcache's num_heads_k (size 2)",
                       "the attention grid has one row of blocks per key/value head");
    g.ngroups = g.num_heads_ori / g.num_heads_k;
    // Multiplied in 64 bits because two valid ints can overflow together: 16777216 tokens x 128
    // groups is 2147483648, one more than an int holds. The cast back to int waits until the limit
    // has been checked.
    const int64_t rows = int64_t(g.seqlen_q_ori) * g.ngroups;
    TORCH_CHECK(rows <= kMaxQueryRows, "q's seqlen_q x num_heads / num_heads_k, the query rows the kernels see per key/value head, is ",
                g.seqlen_q_ori, " x ", g.ngroups, " = ", rows, ", but must be at most ", kMaxQueryRows,
                " (their 64-row tiles are counted in 32-bit integers)");
    g.seqlen_q = static_cast<int>(rows);
    // A single new token sees every key: the causal mask changes nothing.
    g.is_causal = g.seqlen_q_ori == 1 ? false : is_causal;
    return g;
}

// Returns the page sizes for the later steps. They come from kcache and block_table themselves, so
// what is really tested is that the other tensors and the channel width agree with them.
PagedCacheSizes check_paged_shapes(const DecodeGeometry &g, CacheFormat::Layout layout, const at::Tensor &kcache,
                                   const at::Tensor &vcache, const at::Tensor &block_table, const at::Tensor &seqlens_k) {
    // A block-scaled row holds the geometry's head_size channels in its own width.
    const int64_t head_size_k = layout == CacheFormat::Layout::kFp8BlockScaled ? cache_row_width(layout) : g.head_size;
    const PagedCacheSizes cache{static_cast<int>(kcache.size(0)), static_cast<int>(kcache.size(1)),
                                static_cast<int>(block_table.size(1))};
    // The first three sizes match by construction when g was read from this kcache and nothing was
    // lost in narrowing. The last is the independent one: q's head_size, or 656 bytes for
    // block-scaled rows.
    TORCH_CHECK(kcache.size(0) == cache.num_blocks && kcache.size(1) == cache.page_block_size && kcache.size(2) == g.num_heads_k &&
                    kcache.size(3) == head_size_k,
                "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
    // && binds tighter than ||, so an undefined vcache passes before a size of it is read.
    TORCH_CHECK(!vcache.defined() ||
                    vcache.size(0) == cache.num_blocks && vcache.size(1) == cache.page_block_size && vcache.size(2) == g.num_heads_k &&
                    vcache.size(3) == g.head_size_v,
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
    TORCH_CHECK(block_table.size(0) == g.batch_size && block_table.size(1) == cache.max_num_blocks_per_seq,
                "block_table must have shape (batch_size, max_num_blocks_per_seq)");

    TORCH_CHECK(seqlens_k.dtype() == at::kInt, "seqlens_k must have dtype int32");
    TORCH_CHECK(framework::on_device(seqlens_k), "seqlens_k must be on CUDA");
    // The record takes seqlens_k as a bare pointer without a stride, so the lengths must be
    // consecutive.
    TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
    TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == g.batch_size, "seqlens_k must have shape (batch_size)");
    return cache;
}

// The last refusals before the record is filled: fixed channel counts, page size, alignment and
// device. The scale's device is not repeated here because check_cache_dtype has compared it with
// q's.
void check_paged_launch(const DecodeGeometry &g, const PagedCacheSizes &cache, const CacheFormat &format, CacheFormat::Layout layout,
                        const at::Tensor &q, const FoldedRows &q_rows, const at::Tensor &kcache, const at::Tensor &vcache,
                        const at::Tensor &block_table, const at::Tensor &seqlens_k, const at::Tensor &tile_scheduler_metadata,
                        const at::Tensor &num_splits) {
    const int head_size = g.head_size;  // the default message quotes the condition
    TORCH_CHECK(head_size == 576);
    // What the launch layer would throw for is refused here, in the operator's own terms.
    TORCH_CHECK(g.head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", g.head_size_v);
    if (format.library_formats) {
        TORCH_CHECK(is_supported_page_block_size(cache.page_block_size), "kcache must hold a power of two from 1 to ",
                    MaxPageBlockSize, " tokens per page (size 1), but holds ", cache.page_block_size);
    } else {
        TORCH_CHECK(cache.page_block_size == kBlockN, "kcache must hold 64 tokens per page (size 1), but holds ",
                    cache.page_block_size, " (the library's own mla_decode takes pages of any power of two from 1 to ",
                    MaxPageBlockSize, " tokens)");
    }
    TORCH_CHECK(!vcache.defined() || vcache.data_ptr() == kcache.data_ptr(),
                "vcache must start at kcache's address: the values are the first head_size_v channels of the keys");
    // Densely stored rows satisfy this in each layout: 1152 bytes for 576 two-byte channels, 576
    // for float8 and 656 for block-scaled rows are 72, 36 and 41 units of 16. A slice starting in
    // mid-unit does not.
    check_16_byte_steps(kcache, layout == CacheFormat::Layout::kQueryDtype ? "kcache" : "a float8 kcache");
    // The folded rows are tested rather than q, because fold_rows may have made a copy and the
    // kernels read that. Their strides count elements, hence the element size.
    check_16_byte_steps(q_rows, q.element_size(), "q (with its heads folded into rows)");
    check_same_device(kcache, q, "kcache");
    if (vcache.defined()) check_same_device(vcache, q, "vcache");
    check_same_device(block_table, q, "block_table");
    check_same_device(seqlens_k, q, "seqlens_k");
    check_same_device(tile_scheduler_metadata, q, "tile_scheduler_metadata");
    check_same_device(num_splits, q, "num_splits");
}

// Stores raw addresses that keep no tensor alive. Strides are in elements of the cache's dtype, so
// they count bytes for a float8 or uint8 cache. A dense kcache of [N, 64, 1, 576] gives a head and
// row stride of 576 and a batch stride of 36864.
void fill_paged_keys(Quirl_fwd_mla_params &params, const PagedCacheSizes &cache, const at::Tensor &kcache,
                     const at::Tensor &vcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                     const CacheFormat &format) {
    params.seqlens_k_ptr = static_cast<int *>(seqlens_k.data_ptr());
    params.k_ptr = kcache.data_ptr();
    const at::Tensor &values = vcache.defined() ? vcache : kcache;  // same start and strides
    params.v_ptr = values.data_ptr();
    params.k_batch_stride = kcache.stride(0);
    params.v_batch_stride = values.stride(0);
    params.k_row_stride = kcache.stride(-3);
    params.v_row_stride = values.stride(-3);
    params.k_head_stride = kcache.stride(-2);
    params.v_head_stride = values.stride(-2);
    params.block_table = static_cast<int *>(block_table.data_ptr());
    params.block_table_batch_stride = block_table.stride(0);
    params.page_block_size = cache.page_block_size;
    // Exact only for powers of two, which check_paged_launch has ensured; 64 gives 6.
    params.page_block_size_log2 = page_block_size_log2(cache.page_block_size);
    params.num_pages = cache.num_blocks;
    params.max_num_blocks_per_seq = cache.max_num_blocks_per_seq;
    // At most one form of the scale is set. A tensor scale gives a non-null pointer with kv_scale
    // left at 1.0; a scale by value, or none, gives a null pointer.
    params.kv_scale_ptr = format.scale.defined() ? format.scale.data_ptr<float>() : nullptr;
    params.kv_scale = static_cast<float>(format.scale_value.value_or(1.0));
}

}  // namespace quirl::host
