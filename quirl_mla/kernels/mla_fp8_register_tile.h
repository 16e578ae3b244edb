// A float8 e4m3 key tile read straight from its byte stage (the Fp8Tile
// layout) into warp-group MMA A fragments: the products are transposed,
// S^T = K Q^T and O^T = V^T P^T, so that the keys and the values are the
// register operand and are dequantised in registers (cvt.rn.f16x2.e4m3x2,
// exact), with no converted tile in shared memory. Every product is float16
// (e4m3 values are float16 values; the query tile is staged as float16).
//
// Fragment layouts, thread t of a warp group: w = t / 32, g = (t % 32) / 4,
// q = t % 4; register r of an A fragment holds (row, k) pairs as in the RS
// form (rows 16 w + g for r = 0, 2, + 8 for r = 1, 3; k 2 q, 2 q + 1, + 8 for
// r >= 2; the lower k in the low half).
//
//   operand      M (rows)               K                           this thread's bytes
//   K, S^T       key 16 w + g (+ 8)     channel block b, step s:    one 16-byte read per row and block b:
//                (identity)             k 2 q + e      <- channel   channels 64 b + 16 q .. + 15; word s
//                                         64 b + 16 q + 4 s + e     gives step s: its low pair k 2 q + e,
//                                       k 2 q + 8 + e  <- channel   its high pair k 2 q + 8 + e
//                                         64 b + 16 q + 4 s + 2 + e
//   Q^T (B)      query row n            logical column 64 b + 16 s + 8 h + 2 q + e holds channel
//                                       64 b + 16 q + 4 s + 2 h + e (QueryStaging writes it so)
//   V^T, O^T     channel C + 8 (8 w + g) key slot k of step s <- key one 8-byte read per key and step:
//                + 2 i + h for m-block  16 s + kappa(k % 16),         channels C + 8 (8 w + g) .. + 7 of
//                i = 0..3 (h = 1 the    kappa(2 q) = q, (2 q + 1) =   keys 16 s + q + {0, 8, 4, 12};
//                row + 8)               q + 8, (2 q + 8) = q + 4,     byte pairs of two keys are
//                                       (2 q + 9) = q + 12            interleaved with one PRMT
//   P^T (B)      query row n            key slot 16 w + 2 g + h holds key 16 w + g + 8 h: the two keys
//                                       of a thread's S^T column are one 32-bit store
//
// C is the warp group's first value channel (256 g). The thread's O^T
// accumulators of m-block i are o[32 i + 4 j + 2 h + e]: channel
// C + 8 (8 w + g) + 2 i + h, query 8 j + 2 q + e. Its S^T accumulators are
// s[4 j + 2 h + e]: key 16 w + g + 8 h, query 8 j + 2 q + e.
#pragma once

#include <cstdint>
#include <type_traits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"

namespace quirl {

template <class Kernel_traits>
struct Fp8RegisterTile {
    static constexpr int kStepK = Kernel_traits::kStepK;                                   // 16
    static constexpr int kStepsPerBlock = Kernel_traits::kBlockKSmem / kStepK;            // 4
    static constexpr int kKeyBlocks = Kernel_traits::kNChannelBlocks;                     // 9
    static constexpr int kValueSteps = Kernel_traits::kBlockN / kStepK;                   // 4
    static constexpr int kValueBlocksPerGroup = Kernel_traits::kHeadDimVGroup / 64;       // 4 m-blocks of 64 channels
    static constexpr int kChannelsPerThread = 2 * kValueBlocksPerGroup;                   // 8 contiguous value channels
    static_assert(kChannelsPerThread == 8, "one 8-byte read per key gives a thread's channels of every m-block");
    static constexpr uint32_t kLowPairs = 0x5140;   // PRMT: bytes {a0, b0, a1, b1}
    static constexpr uint32_t kHighPairs = 0x7362;  // PRMT: bytes {a2, b2, a3, b3}

    using KeyFragment = uint32_t[4];

    QUIRL_DEVICE static uint32_t low_pair(uint32_t word) { return dev::e4m3x2_to_f16x2(static_cast<uint16_t>(word & 0xffffu)); }
    QUIRL_DEVICE static uint32_t high_pair(uint32_t word) { return dev::e4m3x2_to_f16x2(static_cast<uint16_t>(word >> 16)); }

    struct alignas(16) Words4 {
        uint32_t w[4];
    };
    struct alignas(8) Words2 {
        uint32_t w[2];
    };

    // The 16 bytes of keys 16 w + g and + 8 that block b's four steps need.
    struct KeyBlockBytes {
        Words4 row[2];
    };
    QUIRL_DEVICE static KeyBlockBytes load_key_block(const uint8_t *stage, int block, int tidx) {
        const int key = 16 * (tidx / 32) + (tidx % 32) / 4;
        const uint8_t *p = stage + Fp8Tile::offset(key, 64 * block + 16 * (tidx % 4));
        KeyBlockBytes bytes;
        bytes.row[0] = *reinterpret_cast<const Words4 *>(p);
        bytes.row[1] = *reinterpret_cast<const Words4 *>(p + 8 * Fp8Tile::kRowBytes);
        return bytes;
    }
    // S^T's A fragment of step `step` of the block (every block alike).
    QUIRL_DEVICE static void key_fragment(const KeyBlockBytes &bytes, int /*block*/, int step, KeyFragment &a) {
        a[0] = low_pair(bytes.row[0].w[step]);
        a[1] = low_pair(bytes.row[1].w[step]);
        a[2] = high_pair(bytes.row[0].w[step]);
        a[3] = high_pair(bytes.row[1].w[step]);
    }

    // The bytes of V^T's k16 step `step`: this thread's eight value channels
    // from `first_channel` (256 g) of keys 16 step + q + {0, 8, 4, 12}.
    struct ValueStepBytes {
        Words2 key[4];  // keys + 0, + 8 (k slots 2 q, 2 q + 1), + 4, + 12 (2 q + 8, 2 q + 9)
    };
    QUIRL_DEVICE static ValueStepBytes load_value_step(const uint8_t *stage, int first_channel, int step, int tidx) {
        const int w = tidx / 32, g = (tidx % 32) / 4, q = tidx % 4;
        const uint8_t *p = stage + Fp8Tile::offset(16 * step + q, first_channel + 8 * (8 * w + g));
        ValueStepBytes bytes;
        bytes.key[0] = *reinterpret_cast<const Words2 *>(p);
        bytes.key[1] = *reinterpret_cast<const Words2 *>(p + 8 * Fp8Tile::kRowBytes);
        bytes.key[2] = *reinterpret_cast<const Words2 *>(p + 4 * Fp8Tile::kRowBytes);
        bytes.key[3] = *reinterpret_cast<const Words2 *>(p + 12 * Fp8Tile::kRowBytes);
        return bytes;
    }
    // V^T's A fragments of m-blocks 2 pair and 2 pair + 1 (channels + 4 pair .. + 3) of the step.
    QUIRL_DEVICE static void value_fragments(const ValueStepBytes &bytes, int pair, uint32_t (&a)[2][4]) {
#pragma unroll
        for (int i = 0; i < 2; ++i) {
            const uint32_t select = i == 0 ? kLowPairs : kHighPairs;
            const uint32_t near = dev::byte_perm(bytes.key[0].w[pair], bytes.key[1].w[pair], select);
            const uint32_t far = dev::byte_perm(bytes.key[2].w[pair], bytes.key[3].w[pair], select);
            a[i][0] = low_pair(near);
            a[i][1] = high_pair(near);
            a[i][2] = low_pair(far);
            a[i][3] = high_pair(far);
        }
    }

    // The key slot of S^T row (key) 16 w + g + 8 h in P^T.
    QUIRL_HOST_DEVICE static constexpr int p_slot(int key) { return 16 * (key / 16) + 2 * (key % 8) + (key % 16) / 8; }
    // Where channel c of a 64-channel block sits in the staged query tile.
    QUIRL_HOST_DEVICE static constexpr int query_column(int c) {
        const int q = (c % 64) / 16, s = (c % 16) / 4, h = (c % 4) / 2, e = c % 2;
        return 64 * (c / 64) + 16 * s + 8 * h + 2 * q + e;
    }
};

}  // namespace quirl
