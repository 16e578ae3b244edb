// The stages of an attention call on the host, shared by every decode
// front-end: each front-end checks the inputs of its own form, then runs
//   fold_heads -> bind_caller_buffers -> check_schedule -> bind_scratch
//   -> check_no_overlap (buffer_overlap.h) -> fill_record -> launch -> unfold
// over one DecodeGeometry, so a new front-end adds its checks and its record
// fields, not a copy of the path.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quirl_mla/platform/host_platform.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

constexpr int kBlockM = 64;  // query rows per attention tile
constexpr int kBlockN = 64;  // keys per attention tile and schedule block
constexpr int kHeadSize = 576;
constexpr int kHeadSizeV = 512;
constexpr int kBlockScaledRowBytes = 656;  // a token of the block-scaled float8 cache

// Checks an operator makes of its tensors before it reads any size of them.

// `t` has `dims` dimensions, named in `shape` (as "(num_blocks, page_block_size, ...)").
void check_dims(const at::Tensor &t, int64_t dims, const char *name, const char *shape);
// The kernels move data in 16-byte pieces, which must be 16-byte aligned.
bool starts_on_16_bytes(const at::Tensor &t);
// `t` starts on 16 bytes and steps by whole 16-byte units along every dimension with more than one index.
void check_16_byte_steps(const at::Tensor &t, const char *name);
void check_same_device(const at::Tensor &t, const at::Tensor &q, const char *name);

// The cache formats a call accepts. The library's own operators take q's dtype,
// float8 e4m3 with a per-tensor scale, or (with bfloat16 q) the block-scaled
// float8 layout of 656-byte rows as uint8, and pages of any supported size; the
// original schema keeps q's dtype and 64-token pages.
struct CacheFormat {
    // How a given cache holds its rows (check_cache_dtype tells).
    enum class Layout {
        kQueryDtype,      // 576 channels in q's dtype
        kFp8PerTensor,    // 576 float8_e4m3fn bytes, times the one scale
        kFp8BlockScaled,  // uint8 rows of 656 bytes: 512 e4m3 values, 4 float32 group scales, 64 bfloat16 rope channels
    };
    bool library_formats = false;  // float8 caches and every supported page size
    at::Tensor scale;              // one float32 element on q's device, or undefined
    std::optional<double> scale_value;  // the scale by value, passed in the record: no tensor, no copy
};

// Elements of kcache's last dimension for a layout: 576, or 656 bytes.
int64_t cache_row_width(CacheFormat::Layout layout);

// Destinations a caller owns; an undefined member is allocated by the call.
// Packed queries: out [total_q, num_heads_q, head_size_v], lse [num_heads_q, total_q].
struct CallerBuffers {
    at::Tensor out;        // [batch_size, seqlen_q, num_heads_q, head_size_v], q's dtype
    at::Tensor lse;        // [batch_size, num_heads_q, seqlen_q], float32
    at::Tensor workspace;  // uint8 or float32 bytes for the split scratch
    int64_t workspace_offset = 0;  // bytes of the workspace before the split scratch (a front-end's own use of it)
};

// The sizes of one call in the caller's terms and as the kernels see them:
// the query heads that share a key/value head folded into query rows.
struct DecodeGeometry {
    int batch_size;
    int seqlen_q_ori;   // new tokens per sequence
    int num_heads_ori;  // query heads
    int num_heads_k;    // key/value heads: the kernels' heads
    int ngroups;        // query heads per key/value head
    int seqlen_q;       // folded rows per key/value head: seqlen_q_ori * ngroups
    int head_size;
    int head_size_v;
    bool is_causal;     // false for one new token, which sees every key
    // Packed queries: the sequences' total_q tokens one after another, q
    // [total_q, num_heads_ori, head_size]; seqlen_q_ori and seqlen_q are then the
    // longest sequence's. -1 for the uniform form [batch_size, seqlen_q_ori, ...].
    int total_q = -1;
};

inline bool is_packed(const DecodeGeometry &g) { return g.total_q >= 0; }
// The packed tokens as the positions of one sequence: how q and out fold.
DecodeGeometry packed_layout(const DecodeGeometry &g);

// The scale of the scores and its base-2 form, checked finite and positive.
struct ScoreScale {
    float scale;
    float scale_log2;
};
ScoreScale check_softmax_scale(double softmax_scale);

// A folded operand [batch, rows, heads, channels] as the kernels address it: its
// first element and its sizes and strides in elements, as the view of the
// caller's tensor would have them, computed without making it (each view costs
// host time on every call).
struct FoldedRows {
    void *data = nullptr;
    int64_t sizes[4] = {};
    int64_t strides[4] = {};
    at::Tensor storage;  // what holds them: the caller's tensor, a copy of it, or the call's allocation
    at::IntArrayRef size_list() const { return {sizes, 4}; }
    at::IntArrayRef stride_list() const { return {strides, 4}; }
};
// The rows of a tensor that is already in folded order.
FoldedRows rows_of(const at::Tensor &t);
// `t` holds `batch` x `positions` x (heads_k x groups) rows of `channels`: head
// hk * groups + g at position s becomes row s * groups + g of head hk. A copy
// only where the folded order is no view of `t`.
FoldedRows fold_rows(const at::Tensor &t, int64_t batch, int64_t positions, int64_t heads_k, int64_t groups, int64_t channels);
// q's rows: q [batch, seqlen_q, heads_q, head_size], or any shape of the same
// elements in that order (packed tokens, the sparse entries).
FoldedRows fold_heads(const at::Tensor &q, const DecodeGeometry &g);
// check_16_byte_steps of folded rows of `element_size`-byte elements.
void check_16_byte_steps(const FoldedRows &rows, int64_t element_size, const char *name);

// The kernels' outputs in folded order, and the split scratch of the call
// (packed queries: out [1, total_q * ngroups, num_heads_k, head_size_v], lse
// the caller's [num_heads_q, total_q], which the kernels write in place).
// The scratch is addressed by pointer, not by views of the workspace: each view
// costs host time on every call.
struct BoundOutputs {
    FoldedRows out;        // [batch_size, seqlen_q, num_heads_k, head_size_v], folded
    at::Tensor lse;        // [batch_size, num_heads_k, seqlen_q], folded (in place: the caller's tensor itself)
    float *out_accum = nullptr;  // [batch_size + num_sm_parts, num_heads_k, seqlen_q, head_size_v]
    float *lse_accum = nullptr;  // [batch_size + num_sm_parts, num_heads_k, seqlen_q]
    at::Tensor scratch[2];       // what holds the split scratch: the caller's workspace, or the call's own two
    bool out_in_place = false;  // out is the caller's tensor (or a view of it)
    bool lse_in_place = false;
};

// Checks the caller's out and lse and binds out where the folded order is the caller's own.
BoundOutputs bind_caller_buffers(const DecodeGeometry &g, const CallerBuffers &buffers, const at::Tensor &q);

// A schedule of get_mla_metadata for a batch of `batch_size`: its SM parts.
int check_schedule(const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, int batch_size);

// The split scratch (from the caller's workspace when given) and the folded lse.
void bind_scratch(const DecodeGeometry &g, int num_sm_parts, const CallerBuffers &buffers, const at::Tensor &q,
                  BoundOutputs &outputs);

// The record's query, output, scratch and schedule fields; the front-end fills the key source.
Quirl_fwd_mla_params fill_record(const DecodeGeometry &g, const ScoreScale &scale, const FoldedRows &q_rows,
                                 const BoundOutputs &outputs, const at::Tensor &tile_scheduler_metadata,
                                 const at::Tensor &num_splits, int num_sm_parts);

// Where the kernels find an entry's keys: consecutive tokens of its block-table
// pages, or the cache slots of its row of indices (sparse decoding).
enum class KeySource { kBlockTable, kSlotIndices };

// Queues the attention and combine kernels for q's dtype, the cache's variant and the key source.
void launch(Quirl_fwd_mla_params &params, at::ScalarType q_dtype, CacheFormat::Layout layout, platform::Stream stream,
            KeySource keys = KeySource::kBlockTable);

// {out, lse} in the caller's layout: the caller's tensors where given.
std::vector<at::Tensor> unfold(const DecodeGeometry &g, const BoundOutputs &outputs, const CallerBuffers &buffers);

}  // namespace quirl::host
