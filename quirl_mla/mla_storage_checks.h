// Compile-time checks of the attention kernel's shared-memory plan.
#pragma once

#include <cstddef>

#include "quirl_mla/mla_kernel_traits.h"

namespace quirl {

// Pins the kernel's shared-memory offsets for one plan: a query tile, two key stages of 73728
// bytes, the products and the scales, 230400 bytes in total. The maxima, sums and output lie over
// the query tile. The asserts take effect once the template is instantiated, for example by
// reading kChecked.
template <class Element>
struct SharedStoragePlan {
    using Traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
    using Storage = SharedStorageMLA<Traits>;
    static_assert(sizeof(Storage) == 230400, "230400 bytes of dynamic shared memory");
    static_assert(offsetof(Storage, smem_q) == 0, "smem_q");
    static_assert(offsetof(Storage, smem_k) == 73728, "smem_k stage 0");
    static_assert(offsetof(Storage, smem_p) == 221184, "smem_p");
    static_assert(offsetof(Storage, smem_scale) == 229376, "smem_scale");
    static_assert(offsetof(Storage, smem_max) == 0, "smem_max overlays the query tile");
    static_assert(offsetof(Storage, smem_sum) == 1024, "smem_sum");
    static_assert(offsetof(Storage, smem_o) == 2048, "smem_o");
    static constexpr bool kChecked = true;
};

}  // namespace quirl
