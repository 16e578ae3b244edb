// The two products of a tile as batches of warp-group MMAs over the swizzled
// shared tiles: S = Q K^T (64 x 64 over 576 channels) and O += P V (64 x 256
// per warp group over 64 keys).
#pragma once

#include <cstdint>
#include <utility>

#include <cute/arch/mma_sm90_desc.hpp>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

// Descriptor of a 128-byte-swizzled operand: 1024 bytes per 8 rows (SBO); for
// an MN-major operand LBO steps between 64-element MN blocks, for K-major it is
// unused (encoded as 1).
QUIRL_HOST_DEVICE uint64_t make_smem_desc_sw128(uint32_t smem_addr, uint32_t leading_byte_offset, uint32_t stride_byte_offset) {
    cute::GmmaDescriptor desc;
    desc.bitfield.start_address_ = static_cast<uint16_t>((smem_addr & 0x3FFFF) >> 4);
    desc.bitfield.leading_byte_offset_ = static_cast<uint16_t>((leading_byte_offset & 0x3FFFF) >> 4);
    desc.bitfield.stride_byte_offset_ = static_cast<uint16_t>((stride_byte_offset & 0x3FFFF) >> 4);
    desc.bitfield.base_offset_ = 0;
    desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::GMMA::LayoutType::B128);
    return desc.desc_;
}

// Moves a descriptor's start address by `bytes` (a multiple of 16).
QUIRL_HOST_DEVICE uint64_t advance_desc(uint64_t desc, uint32_t bytes) { return desc + (bytes >> 4); }

template <class Atom, size_t... I>
QUIRL_DEVICE void mma_ss(uint64_t desc_a, uint64_t desc_b, float (&d)[sizeof...(I)], cute::GMMA::ScaleOut scale,
                         std::index_sequence<I...>) {
    Atom::fma(desc_a, desc_b, d[I]..., scale);
}

template <class Atom, size_t... I>
QUIRL_DEVICE void mma_rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[sizeof...(I)], cute::GMMA::ScaleOut scale,
                         std::index_sequence<I...>) {
    Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[I]..., scale);
}

// The same into accumulators d[Offset], d[Offset + 1], ...
template <class Atom, int Offset, int N, size_t... I>
QUIRL_DEVICE void mma_rs_part(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[N], cute::GMMA::ScaleOut scale,
                              std::index_sequence<I...>) {
    static_assert(Offset + sizeof...(I) <= N, "accumulators inside d");
    Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[Offset + I]..., scale);
}

template <class Kernel_traits>
struct TileMma {
    using Element = typename Kernel_traits::Element;
    using Atoms = dev::MmaAtoms<Element>;
    static constexpr int kBlockBytes = Kernel_traits::kBlockM * Kernel_traits::kBlockKSmem * 2;  // 8192
    static constexpr int kRowBytes = Kernel_traits::kBlockKSmem * 2;                            // 128
    static constexpr int kSteps = Kernel_traits::kHeadDim / Kernel_traits::kStepK;              // 36
    static constexpr int kStepsPerBlock = Kernel_traits::kBlockKSmem / Kernel_traits::kStepK;   // 4
    static constexpr int kPvSteps = Kernel_traits::kBlockN / Kernel_traits::kStepK;             // 4

    // S = Q K^T, both operands K-major: a k16 step moves 32 bytes along the row,
    // a channel block 8 KiB. S is overwritten.
    QUIRL_DEVICE static void scores(uint32_t smem_q, uint32_t smem_k, float (&s)[32]) {
        issue_scores(smem_q, smem_k, s);
        dev::wgmma_wait<0>();
        dev::fence_operands(s);
    }

    // The same, issued and committed as one batch but not waited for: the
    // caller's wgmma_wait retires it, then fence_operands(s).
    QUIRL_DEVICE static void issue_scores(uint32_t smem_q, uint32_t smem_k, float (&s)[32]) {
        const uint64_t desc_q = make_smem_desc_sw128(smem_q, 16, 1024);
        const uint64_t desc_k = make_smem_desc_sw128(smem_k, 16, 1024);
        dev::fence_operands(s);
        dev::wgmma_fence();
#pragma unroll
        for (int k = 0; k < kSteps; ++k) {
            const uint32_t offset = (k / kStepsPerBlock) * kBlockBytes + (k % kStepsPerBlock) * 32;
            mma_ss<typename Atoms::SS64>(advance_desc(desc_q, offset), advance_desc(desc_k, offset), s,
                                         k == 0 ? cute::GMMA::ScaleOut::Zero : cute::GMMA::ScaleOut::One,
                                         std::make_index_sequence<32>{});
        }
        dev::wgmma_commit();
    }

    // O += P V as `values`, issued and committed as one batch but not waited
    // for: the caller's wgmma_wait retires it, then fence_operands(o); until
    // then neither o nor p may change.
    QUIRL_DEVICE static void issue_values(const uint32_t (&p)[kPvSteps][4], uint32_t smem_k, int warp_group, float (&o)[128]) {
        const uint64_t desc_v = make_smem_desc_sw128(smem_k + warp_group * 4 * kBlockBytes, kBlockBytes, 1024);
        dev::fence_operands(o);
        dev::wgmma_fence();
#pragma unroll
        for (int k = 0; k < kPvSteps; ++k)
            mma_rs<typename Atoms::RS256>(p[k], advance_desc(desc_v, k * Kernel_traits::kStepK * kRowBytes), o,
                                          cute::GMMA::ScaleOut::One, std::make_index_sequence<128>{});
        dev::wgmma_commit();
    }

    struct NoWork {
        QUIRL_DEVICE void operator()() const {}
    };

    // The value product as two batches of 128 channels each (channel blocks
    // 4 g, 4 g + 1, then 4 g + 2, 4 g + 3) for the value channels
    // [256 g, 256 g + 256) of the key tile, read in place as the N-major
    // operand (16 key rows per step, 2 KiB; LBO 8 KiB between 64-channel
    // blocks; p[k] is the A fragment of k16 step k), with the sums of
    // issue_values in the same order: `during` runs while both are in flight,
    // `after_first` once the first has read its two blocks, while the second
    // still reads the others. Neither may touch o or the shared bytes a batch
    // in flight reads.
    template <class During, class AfterFirst>
    QUIRL_DEVICE static void values_in_halves(const uint32_t (&p)[kPvSteps][4], uint32_t smem_k, int warp_group, float (&o)[128],
                                              During during, AfterFirst after_first) {
        constexpr int kHalfBlocks = 2;
        const uint64_t desc_v = make_smem_desc_sw128(smem_k + warp_group * 4 * kBlockBytes, kBlockBytes, 1024);
        dev::fence_operands(o);
        dev::wgmma_fence();
#pragma unroll
        for (int k = 0; k < kPvSteps; ++k)
            mma_rs_part<typename Atoms::RS128, 0>(p[k], advance_desc(desc_v, k * Kernel_traits::kStepK * kRowBytes), o,
                                                  cute::GMMA::ScaleOut::One, std::make_index_sequence<64>{});
        dev::wgmma_commit();
#pragma unroll
        for (int k = 0; k < kPvSteps; ++k)
            mma_rs_part<typename Atoms::RS128, 64>(p[k],
                                                   advance_desc(desc_v, kHalfBlocks * kBlockBytes + k * Kernel_traits::kStepK * kRowBytes),
                                                   o, cute::GMMA::ScaleOut::One, std::make_index_sequence<64>{});
        dev::wgmma_commit();
        during();
        dev::wgmma_wait<1>();
        after_first();
        dev::wgmma_wait<0>();
        dev::fence_operands(o);
    }
};

}  // namespace quirl
