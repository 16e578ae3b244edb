// Compile-time checks of the attention kernel's shared-memory plan.
#pragma once

#include <cstddef>
#include <type_traits>

#include "quirl_mla/kernels/mla_fp8_blockwise_registers.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

// Plan for a cache held densely in the element type. The asserts depend on Element, so they are
// evaluated when the struct is instantiated, and a failing one stops the build. Each offset pins
// the sizes of the members before it: the query tile takes 64 rows x 576 channels x 2 bytes =
// 73728 bytes, which is where smem_k begins.
template <class Element>
struct SharedStoragePlan {
    using Traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
    using Storage = SharedStorageMLA<Traits>;
    static_assert(Traits::kTurns, "a dense cache in the element type runs the loop in turns");
    // 232448 is 227 x 1024. smem_stats begins at 230400 and takes 2048 bytes, ending exactly here,
    // so growth in one member has to be paid for by another.
    static_assert(sizeof(Storage) == 232448, "232448 bytes of dynamic shared memory: a multiprocessor's opt-in maximum");
    static_assert(offsetof(Storage, smem_q) == 0, "smem_q");
    static_assert(offsetof(Storage, smem_k) == 73728, "smem_k stage 0");
    // 221184 - 73728 = 147456 bytes of keys, which is two stages of 73728.
    static_assert(offsetof(Storage, smem_p) == 221184, "smem_p");
    static_assert(offsetof(Storage, smem_scale) == 229376, "smem_scale");
    static_assert(offsetof(Storage, smem_stats) == 230400 && sizeof(RowStats) == 2048, "smem_stats: max, sum per rank");
    // The overlay reuses the query tile's bytes from offset 0, so smem_q must not be read once
    // smem_max, smem_sum or smem_o has been written.
    static_assert(offsetof(Storage, smem_max) == 0, "smem_max overlays the query tile");
    static_assert(offsetof(Storage, smem_sum) == 1024, "smem_sum");
    static_assert(offsetof(Storage, smem_o) == 2048, "smem_o");
    // Naming this constant for an Element instantiates the struct and so runs the asserts above.
    static constexpr bool kChecked = true;
};

template <class Element>
struct SharedStoragePlanFp8Registers {
    using Traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512, cutlass::float_e4m3_t>;
    using Storage = SharedStorageMLAFp8Registers<Traits>;
    static_assert(Traits::kCacheInRegisters, "the per-tensor float8 instances read their tiles into registers");
    static_assert(sizeof(Storage) == 212992, "three float8 stages and no converted tile: 212992 bytes");
    static_assert(offsetof(Storage, smem_q) == 0, "smem_q");
    static_assert(offsetof(Storage, smem_k8) == 73728, "smem_k8 stage 0");
    // A block is 64 rows x 64 one-byte channels, and 576 channels make nine. The three stages take
    // 110592 bytes, and 73728 + 110592 = 184320 is where smem_pt must start.
    static_assert(sizeof(Storage::smem_k8) == 3 * 9 * Fp8Tile::kBlockBytes, "three stages of nine 4 KiB channel blocks");
    // Each half holds 64 x 64 two-byte elements, 8192 bytes.
    static_assert(offsetof(Storage, smem_pt) == 184320 && sizeof(Storage::smem_pt) == 16384, "smem_pt: two halves");
    static_assert(offsetof(Storage, smem_column_part) == 200704, "smem_column_part");
    static_assert(offsetof(Storage, smem_column_sum) == 202752, "smem_column_sum");
    static_assert(offsetof(Storage, smem_scale) == 210944, "smem_scale");
    static_assert(offsetof(Storage, smem_query_scale) == 211456, "smem_query_scale");
    static_assert(offsetof(Storage, smem_column_max) == 211712, "smem_column_max");
    static_assert(offsetof(Storage, smem_causal_limit) == 212224, "smem_causal_limit");
    static_assert(offsetof(Storage, smem_max) == 0 && offsetof(Storage, smem_sum) == 1024 && offsetof(Storage, smem_o) == 2048,
                  "the epilogue's overlay, as SharedStorageMLA");
    // 73728 is 72 x 1024 and 184320 is 180 x 1024. A member inserted ahead of smem_pt has to keep
    // this multiple, since the products address it through a swizzled descriptor.
    static_assert(offsetof(Storage, smem_q) % 1024 == 0 && offsetof(Storage, smem_pt) % 1024 == 0,
                  "the swizzle acts on address bits: the products' shared operands on 1024 bytes");
    static constexpr bool kChecked = true;
};

// The block-scaled instances over pages (any size) read their tiles into
// registers: three BlockScaledRegisterStage stages beside a bfloat16 query tile.
template <class Element>
struct SharedStoragePlanFp8BlockwiseRegisters {
    using Traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512, BlockScaledE4m3>;
    using Storage = SharedStorageMLAFp8Registers<Traits>;
    static_assert(Traits::kCacheInRegisters && Traits::kCacheBlockScaled, "the dense block-scaled instance reads its tiles into registers");
    static_assert(std::is_same_v<typename Storage::Product, cutlass::bfloat16_t>, "bfloat16 products");
    // The storage and the tile reader each have their own stage size; if they differed, stages
    // after the first would be read from the wrong offset.
    static_assert(Storage::kStageBytes == BlockScaledRegisterStage::kStageBytes, "a stage is BlockScaledRegisterStage's bytes");
    static_assert(sizeof(Storage) == 228352, "three block-scaled stages and no converted tile: 227840 bytes of members, 228352 in whole KiB");
    static_assert(offsetof(Storage, smem_q) == 0, "smem_q");
    // A stage is 41 x 1024 bytes, 5120 more than its 36864 one-byte elements, so each of the three
    // starts on a 1024-byte boundary. 73728 + 125952 = 199680, the start of smem_pt.
    static_assert(offsetof(Storage, smem_k8) == 73728 && sizeof(Storage::smem_k8) == 3 * 41984, "smem_k8: three stages");
    static_assert(offsetof(Storage, smem_pt) == 199680 && sizeof(Storage::smem_pt) == 16384, "smem_pt: two halves");
    static_assert(offsetof(Storage, smem_column_part) == 216064, "smem_column_part");
    static_assert(offsetof(Storage, smem_column_sum) == 218112, "smem_column_sum");
    static_assert(offsetof(Storage, smem_scale) == 226304, "smem_scale");
    static_assert(offsetof(Storage, smem_query_scale) == 226816, "smem_query_scale");
    static_assert(offsetof(Storage, smem_column_max) == 227072, "smem_column_max");
    static_assert(offsetof(Storage, smem_causal_limit) == 227584, "smem_causal_limit");
    static_assert(offsetof(Storage, smem_max) == 0 && offsetof(Storage, smem_sum) == 1024 && offsetof(Storage, smem_o) == 2048,
                  "the epilogue's overlay, as SharedStorageMLA");
    static_assert(offsetof(Storage, smem_q) % 1024 == 0 && offsetof(Storage, smem_pt) % 1024 == 0 && offsetof(Storage, smem_k8) % 1024 == 0,
                  "the swizzle acts on address bits: the products' shared operands on 1024 bytes");
    static constexpr bool kChecked = true;
};

}  // namespace quirl
