// Launch layer entries, one instance per element type (cutlass::bfloat16_t,
// cutlass::half_t) with head dimension 576: a cache in the element type, or a
// float8 e4m3 cache (the `_fp8` entries) whose scale the record carries, or,
// for bfloat16 only, the block-scaled float8 cache of 656-byte rows (the
// `_fp8_blockwise` entries, quirl::BlockScaledE4m3); pages
// of 64 tokens, one per key tile, or (the `_row_pages` entries) any power of
// two from 1 to 256 tokens; the `_sparse` entries read each key row's cache slot
// from the record's indices (pages of any supported size). Each queues the attention kernel and the split
// combine kernel on `stream`; throws (host_checks.h) on a record the kernels are
// not built for and on launch errors.
#pragma once

#include "quirl_mla/platform/host_platform.h"
#include "quirl_mla/quirl_mla_params.h"

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream);

// Merge of attention states with outputs in T (cutlass::bfloat16_t, cutlass::half_t,
// float), parts in any of the three: `rows` blocks, one per output row.
template <typename T>
void run_mla_merge_states(const Mla_merge_params &params, int rows, quirl::platform::Stream stream);
