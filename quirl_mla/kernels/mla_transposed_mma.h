// The transposed products of a float8 tile read into registers
// (Fp8RegisterTile): S^T = K Q^T (64 keys x 64 queries over 576 channels) and
// O^T += V^T P^T (a warp group's 256 value channels as four 64-row m-blocks,
// over 64 keys), the key tile as the register A operand: float16 for a
// per-tensor cache (Fp8RegisterTile), bfloat16 for a block-scaled one
// (BlockScaledRegisterTile, its scales applied in the fragments).
//
// An RS warp-group MMA reads its A registers until it completes, so the
// fragments of a batch are not rewritten before a wait retires it: S^T keeps
// three batches' fragments (each batch waits for the third before it), O^T two.
#pragma once

#include <cstdint>
#include <utility>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_mma.h"

namespace quirl {

template <class Kernel_traits, class Tile_ = Fp8RegisterTile<Kernel_traits>, class Product = cutlass::half_t>
struct TransposedMma {
    using Tile = Tile_;
    using Atom = typename dev::MmaAtoms<Product>::RS64K;
    static constexpr int kBlockBytes = Kernel_traits::kBlockM * Kernel_traits::kBlockKSmem * 2;  // 8192 per 64 channels of Q
    static constexpr int kStepBytes = Kernel_traits::kStepK * 2;                                  // 32: k16 along a 128-byte row
    static constexpr int kMBlocks = Tile::kValueBlocksPerGroup;
    static constexpr int kAccumulators = 32;  // one m64n64 D fragment
    static_assert(kMBlocks * kAccumulators == 128, "a warp group's O^T is four m-blocks");

    // S^T = K Q^T from byte stage `stage`, waited for; s is overwritten. A
    // batch is two k16 steps (half a channel block).
    QUIRL_DEVICE static void scores(const uint8_t *stage, uint32_t smem_q, int tidx, float (&s)[kAccumulators]) {
        constexpr int kStepsPerBatch = 2;
        constexpr int kBatchesPerBlock = Tile::kStepsPerBlock / kStepsPerBatch;
        const uint64_t desc_q = make_smem_desc_sw128(smem_q, 16, 1024);
        constexpr int kInFlight = 3;  // batches whose fragments are kept: two stay queued while the next is converted
        uint32_t a[kInFlight][kStepsPerBatch][4];
        dev::fence_operands(s);
#pragma unroll
        for (int b = 0; b < Tile::kKeyBlocks; ++b) {
            const typename Tile::KeyBlockBytes bytes = Tile::load_key_block(stage, b, tidx);
#pragma unroll
            for (int half = 0; half < kBatchesPerBlock; ++half) {
                const int batch = kBatchesPerBlock * b + half;
                if (batch >= kInFlight) dev::wgmma_wait<kInFlight - 1>();  // batch - 3 has read a[batch % 3]
#pragma unroll
                for (int st = 0; st < kStepsPerBatch; ++st) Tile::key_fragment(bytes, b, kStepsPerBatch * half + st, a[batch % kInFlight][st]);
                dev::wgmma_fence();
#pragma unroll
                for (int st = 0; st < kStepsPerBatch; ++st)
                    mma_rs<Atom>(a[batch % kInFlight][st], advance_desc(desc_q, b * kBlockBytes + (kStepsPerBatch * half + st) * kStepBytes), s,
                                 batch == 0 && st == 0 ? cute::GMMA::ScaleOut::Zero : cute::GMMA::ScaleOut::One,
                                 std::make_index_sequence<kAccumulators>{});
                dev::wgmma_commit();
            }
        }
        dev::wgmma_wait<0>();
        dev::fence_operands(s);
    }

    // O^T += V^T P^T for value channels [first_channel, first_channel + 256)
    // of byte stage `stage`, P^T from smem_pt. A batch is one k16 step of two
    // m-blocks. The first step's bytes come from the caller, who may load them
    // before the barrier that hands P^T over. With LeaveInFlight the last
    // batches are left in flight (the stage's bytes are all read by then,
    // smem_pt is not): the caller retires them before it touches o or lets
    // smem_pt be rewritten.
    template <bool LeaveInFlight>
    QUIRL_DEVICE static void values(const uint8_t *stage, uint32_t smem_pt, int first_channel, int tidx, float (&o)[128],
                                    const typename Tile::ValueStepBytes &first) {
        const uint64_t desc_p = make_smem_desc_sw128(smem_pt, 16, 1024);
        uint32_t a[2][2][4];
        dev::fence_operands(o);
#pragma unroll
        for (int step = 0; step < Tile::kValueSteps; ++step) {
            const typename Tile::ValueStepBytes bytes = step == 0 ? first : Tile::load_value_step(stage, first_channel, step, tidx);
            const uint64_t desc = advance_desc(desc_p, step * kStepBytes);
#pragma unroll
            for (int pair = 0; pair < 2; ++pair) {
                const int batch = 2 * step + pair;
                if (batch >= 2) dev::wgmma_wait<1>();  // batch - 2 has read a[batch % 2]
                Tile::value_fragments(bytes, pair, a[batch % 2]);
                dev::wgmma_fence();
                if (pair == 0) {
                    issue_block<0>(a[batch % 2][0], desc, o);
                    issue_block<1>(a[batch % 2][1], desc, o);
                } else {
                    issue_block<2>(a[batch % 2][0], desc, o);
                    issue_block<3>(a[batch % 2][1], desc, o);
                }
                dev::wgmma_commit();
            }
        }
        if constexpr (!LeaveInFlight) retire(o);
    }

    // Retires every product in flight, values() included; o is readable after it.
    QUIRL_DEVICE static void retire(float (&o)[128]) {
        dev::wgmma_wait<0>();
        dev::fence_operands(o);
    }

   private:
    template <int MBlock>
    QUIRL_DEVICE static void issue_block(const uint32_t (&a)[4], uint64_t desc, float (&o)[128]) {
        mma_rs_part<Atom, MBlock * kAccumulators>(a, desc, o, cute::GMMA::ScaleOut::One, std::make_index_sequence<kAccumulators>{});
    }
};

}  // namespace quirl
