// Kernel traits, shared storage, the attention and combine kernels and the
// launch templates that queue them.
#pragma once

#include <cstddef>

#include "quirl_mla/platform/host_checks.h"
#include "quirl_mla/platform/host_platform.h"
#include "quirl_mla/kernels/mla_attention_kernel.h"
#include "quirl_mla/kernels/mla_combine_kernel.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_merge_kernel.h"
#include "quirl_mla/quirl_fwd_mla.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

constexpr int kCombineThreads = 128;

template <typename Element, int kMaxSplits>
void launch_combine(Quirl_fwd_mla_params &params, platform::Stream stream) {
    // One block per output row: of every sequence's seqlen_q, or of the packed tokens.
    const int rows = params.cu_seqlens_q_ptr == nullptr ? params.batch_size * params.h * params.seqlen_q
                                                        : params.h * params.total_q * params.ngroups;
    platform::launch(&quirl_fwd_splitkv_mla_combine_kernel<Element, float, long, 512, kMaxSplits>, platform::Dim3(rows, 1, 1),
                     platform::Dim3(kCombineThreads, 1, 1), 0, stream, params);
}

}  // namespace quirl

template <typename Kernel_traits, typename SharedStorage>
void run_quirl_splitkv_fwd_mla(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    using Element = typename Kernel_traits::Element;
    constexpr size_t kSmemSize = sizeof(SharedStorage);
    // A cache in the element type: two tiles, the query tile, P and the row statistics of the loop in turns (232448 bytes).
    // A float8 cache read into registers has three byte stages and no converted tile: 212992 bytes (whole KiB), still one block per multiprocessor;
    // 228352 for the block-scaled stages, which hold the rope channels and scales too.
    constexpr size_t kRegisterSmem = Kernel_traits::kCacheBlockScaled ? 228352 : 212992;
    static_assert(kSmemSize == (Kernel_traits::kCacheInRegisters ? kRegisterSmem : 232448),
                  "one attention block fills a multiprocessor's shared memory");
    if constexpr (Kernel_traits::kPagePerTile) {
        HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
    } else {
        HOST_ASSERT(is_supported_page_block_size(params.page_block_size) &&
                    params.page_block_size == 1 << params.page_block_size_log2);
    }
    const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
    // A sparse entry's keys are a set, not a prefix of the sequence: no causal instance.
    HOST_ASSERT(!(Kernel_traits::kSparse && params.is_causal));
    auto kernel = &quirl::quirl_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
    if constexpr (!Kernel_traits::kSparse) {
        if (params.is_causal) kernel = &quirl::quirl_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>;
    }
    CUDA_CHECK(quirl::platform::set_max_dynamic_shared_memory(kernel, static_cast<int>(kSmemSize)));
    quirl::platform::launch(kernel, quirl::platform::Dim3(num_m_block, params.h, params.num_sm_parts),
                            quirl::platform::Dim3(Kernel_traits::kNThreads, 1, 1), kSmemSize, stream, params);
    CUDA_CHECK(quirl::platform::get_last_error());

    // The smallest combine variant with room for every split of a sequence.
    if (params.num_sm_parts <= 32) {
        quirl::launch_combine<Element, 32>(params, stream);
    } else if (params.num_sm_parts <= 64) {
        quirl::launch_combine<Element, 64>(params, stream);
    } else if (params.num_sm_parts <= 96) {
        quirl::launch_combine<Element, 96>(params, stream);
    } else if (params.num_sm_parts <= 128) {
        quirl::launch_combine<Element, 128>(params, stream);
    } else if (params.num_sm_parts <= 160) {
        quirl::launch_combine<Element, 160>(params, stream);
    } else {
        HOST_ASSERT(false);
    }
    CUDA_CHECK(quirl::platform::get_last_error());
}

// The shared storage of a key cache format.
template <typename Kernel_traits>
using SharedStorageFor = std::conditional_t<
    Kernel_traits::kCacheInRegisters, quirl::SharedStorageMLAFp8Registers<Kernel_traits>,
    quirl::SharedStorageMLA<Kernel_traits>>;

// The entries below: ElementCache is T, float8 e4m3 or quirl::BlockScaledE4m3, kPagePerTile the page
// variant, kSparse the key source (slots of indices rather than a block table).
template <typename T, int Headdim, typename ElementCache, bool kPagePerTile, bool kSparse = false>
void run_mha_fwd_splitkv_mla_variant(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    static_assert(Headdim == 576, "MLA keys have 576 channels");
    HOST_ASSERT(params.d_v == 512);
    HOST_ASSERT(params.k_ptr == params.v_ptr);
    if constexpr (kSparse) HOST_ASSERT(params.indices != nullptr && params.topk > 0);
    using KeySource = std::conditional_t<kSparse, quirl::SparseSlotKeys, quirl::BlockTableKeys>;
    using Kernel_traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512, ElementCache, kPagePerTile, KeySource>;
    run_quirl_splitkv_fwd_mla<Kernel_traits, SharedStorageFor<Kernel_traits>>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, T, true>(params, stream);
}

// A float8 e4m3 cache with queries, P and output in T.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, cutlass::float_e4m3_t, true>(params, stream);
}

// Any supported page size, the page of each copied key row looked up: a cache
// in T, or a float8 e4m3 cache.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, T, false>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, cutlass::float_e4m3_t, false>(params, stream);
}

// The block-scaled float8 cache (656-byte rows, quirl::BlockScaledE4m3), T bfloat16.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, quirl::BlockScaledE4m3, true>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise_row_pages(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, quirl::BlockScaledE4m3, false>(params, stream);
}

// Sparse decoding: each entry's keys are the cache slots of its indices row,
// in pages of any supported size; a cache in T, a float8 e4m3 cache, or (T
// bfloat16) the block-scaled float8 cache.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, T, false, true>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, cutlass::float_e4m3_t, false, true>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8_blockwise_sparse(Quirl_fwd_mla_params &params, quirl::platform::Stream stream) {
    run_mha_fwd_splitkv_mla_variant<T, Headdim, quirl::BlockScaledE4m3, false, true>(params, stream);
}

template <typename T>
void run_mla_merge_states(const Mla_merge_params &params, int rows, quirl::platform::Stream stream) {
    quirl::launch_merge_states<T>(params, rows, stream);
    CUDA_CHECK(quirl::platform::get_last_error());
}
