// The block-scaled float8 cache (BlockScaledE4m3 rows) read into the register
// loop's products (fp8_register_entry): the stage a tile's bytes land in, its
// copy step, the scales' preparation, and the A fragments of S^T = K Q^T and
// O^T = V^T P^T taken from it.
//
// The products are bfloat16, and each value channel is e4m3 x its group's
// float32 scale s rounded once to bfloat16: the scores and the values see the
// same numbers, the cache's values up to that one rounding. A
// float16 product (e4m3 times an 11-bit factor) would round each value a
// second way, which the scores' log-sum-exp (within 1e-5 of the once-rounded
// values) and a one-key output (the once-rounded value, bit for bit) show.
//
// One exact product per value: once the tile has landed, its scorer replaces each
// scale s by product_scale(s), a float32 of 20 significant bits, so that
// e4m3 x product_scale(s) is exact in float32 (4 + 20 bits) and its rounding
// to bfloat16 (one cvt.rn.bf16x2) is that of e4m3 x s. The rope channels are
// bfloat16 in the row and go into S^T's fragments as they are, beside a
// bfloat16 query tile staged without a row scale (QueryStaging).
//
// Stage layout (kStageBytes), one tile of 64 rows:
//   bytes [0, 32768)      value channels 0..511 in the Fp8Tile layout (eight 4 KiB blocks)
//   bytes [32768, 40960)  rope channels: row r's 64 bfloat16 at 32768 + 128 r
//   bytes [40960, 41984)  scales: row r's four float32 at 40960 + 16 r (product_scale once prepared)
//
// Fragments, thread t of a warp group (w = t / 32, g = (t % 32) / 4, q = t % 4),
// as Fp8RegisterTile tables them: S^T rows are keys 16 w + g (+ 8), so block b
// takes the scales of group b / 2 of those two keys; V^T rows are channels
// C + 8 (8 w + g) .. + 7, all in group (C + 64 w + 8 g) / 128, and a register
// pairs two keys, so each half takes its own key's scale.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_fp8_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_tile_copy.h"

namespace quirl {

struct BlockScaledRegisterStage {
    static constexpr int kRows = 64;
    static constexpr int kValueBlocks = BlockScaledE4m3::kValueBytes / 64;                 // 8
    static constexpr int kRopeOffset = kValueBlocks * Fp8Tile::kBlockBytes;                // 32768
    static constexpr int kRopeRowBytes = BlockScaledE4m3::kRopeChannels * 2;               // 128
    static constexpr int kScaleOffset = kRopeOffset + kRows * kRopeRowBytes;               // 40960
    static constexpr int kScaleRowBytes = BlockScaledE4m3::kGroups * 4;                    // 16
    static constexpr int kStageBytes = kScaleOffset + kRows * kScaleRowBytes;              // 41984
    static_assert(kStageBytes % 1024 == 0, "stages on 1024 bytes");
    QUIRL_HOST_DEVICE static constexpr int rope(int row) { return kRopeOffset + row * kRopeRowBytes; }
    QUIRL_HOST_DEVICE static constexpr int scale(int row, int group) { return kScaleOffset + row * kScaleRowBytes + 4 * group; }
};

// A warp group's copy of a tile into a BlockScaledRegisterStage: thread t
// copies rows t / 4 + 32 i (the rows Fp8TileSteps gives it, and so the pages
// KeyPages looked up), the 16-byte piece 16 (t % 4) of each value block and
// the rope chunks 2 (t % 4), 2 (t % 4) + 1 of those rows; thread t % 4 == 0
// also the rows' scales.
template <class Kernel_traits>
struct BlockScaledRegisterSteps {
    using Fp8 = Fp8TileSteps<Kernel_traits>;
    using Words = typename Fp8::Words;
    using Stage = BlockScaledRegisterStage;
    using Layout = BlockScaledE4m3;
    static constexpr int kChunk = Fp8::kChunk;
    static constexpr int kRopeChunksPerThread = Stage::kRopeRowBytes / kChunk / Fp8::kChunksPerRow;  // 2
    static_assert(Stage::kRows == Kernel_traits::kBlockN && Fp8::kPasses * Fp8::kRowsPerPass == Stage::kRows, "one tile");
    static_assert(sizeof(Words) == Stage::kScaleRowBytes, "one 16-byte piece holds a row's scales");

    // a x b as a float rounded to odd: truncated, the last bit set when the
    // truncation lost anything. Rounding that to bfloat16 (16 bits shorter)
    // gives the exact product rounded once to nearest even.
    QUIRL_DEVICE static float mul_round_odd(float a, float b) {
        const float truncated = dev::mul_rz(a, b);
        const bool inexact = dev::fma_rn(a, b, -truncated) != 0.0f;
        return dev::bits_float(dev::float_bits(truncated) | static_cast<uint32_t>(inexact));
    }

    // A scale with which every e4m3 value's product is exact in float32 and
    // rounds to bfloat16 as its product with s does: s cut to 20 significant
    // bits, toward zero (lo) or away from it (hi). e4m3 x s is M 2^k x s for an
    // integer M in 1..15; its rounding to bfloat16 changes where M x s passes
    // a tie (an odd multiple of half a bfloat16 step). For s in [1, 2) the ties
    // of M are s = (2 j + 1) 2^(e - 8) / M, so two distinct ties of any M1, M2
    // differ by a nonzero integer times 2^-8 / (M1 M2): more than 2^-17 |s|
    // apart, where lo and hi are at most 2^-19 |s| apart; at most one tie lies
    // in [lo, hi]. Where one lies between lo and s, hi is on s's side of it, else
    // lo is; the odd M alone decide (2^k M has M's ties). s = 0, infinite,
    // NaN or already 20 bits stays; so does lo where hi would overflow. Below
    // 2^-117 (products in bfloat16's subnormal range, whose ties are absolute)
    // the argument does not hold and a product may differ from e4m3 x s
    // rounded once by one bfloat16 subnormal step.
    QUIRL_DEVICE static float product_scale(float s) {
        constexpr uint32_t kCut = 0xfu;  // the 4 of float32's 24 significant bits that e4m3's 4 need
        const uint32_t bits = dev::float_bits(s);
        const float lo = dev::bits_float(bits & ~kCut);
        const float hi = dev::bits_float((bits & ~kCut) + kCut + 1);
        // Selects, not early returns: the two scales a thread prepares interleave.
        const bool stays = lo == s || s != s;
        bool crosses = false;
#pragma unroll
        for (int m = 1; m < 16; m += 4) {
            const float a = static_cast<float>(m), b = static_cast<float>(m + 2);
            const uint32_t cut = dev::pack_rn<cutlass::bfloat16_t>(a * lo, b * lo);  // exact products
            const uint32_t once = dev::pack_rn<cutlass::bfloat16_t>(mul_round_odd(a, s), mul_round_odd(b, s));
            crosses |= cut != once;
        }
        return stays ? s : crosses && fabsf(hi) <= FLT_MAX ? hi : lo;
    }

    // After the copies of `stage` by this thread's warp have landed (each
    // thread's wait_group): its rows' scales to product_scale. A warp sync
    // orders the row's copying thread (t % 4 == 0) before its three other
    // threads, and thread t prepares scale t % 4 of its rows in place.
    QUIRL_DEVICE static void prepare_scales(uint8_t *stage, int tidx) {
        const int part = tidx % Fp8::kChunksPerRow;
        static_assert(Fp8::kChunksPerRow == Layout::kGroups, "a scale for each thread of a row");
        dev::syncwarp();
        float prepared[Fp8::kPasses];
#pragma unroll
        for (int i = 0; i < Fp8::kPasses; ++i)
            prepared[i] = product_scale(*reinterpret_cast<const float *>(stage + Stage::scale(Fp8::row(tidx, i), part)));
#pragma unroll
        for (int i = 0; i < Fp8::kPasses; ++i) *reinterpret_cast<float *>(stage + Stage::scale(Fp8::row(tidx, i), part)) = prepared[i];
    }

    // Rows [0, valid_rows) into `stage`; rows beyond are zeroed when ZeroFill
    // (a stale byte could be NaN, and P's zero times NaN is NaN), else left.
    template <bool ZeroFill, class Rows>
    QUIRL_DEVICE static void copy(uint8_t *stage, const Rows &rows, int valid_rows, int tidx) {
        const int part = tidx % Fp8::kChunksPerRow;
        const int piece = kChunk * part;
        const bool scales = part == 0;
#pragma unroll
        for (int i = 0; i < Fp8::kPasses; ++i) {
            const int row = Fp8::row(tidx, i);
            uint8_t *values = stage + Fp8Tile::offset(row, piece);
            uint8_t *rope = stage + Stage::rope(row) + kRopeChunksPerThread * piece;
            uint8_t *scale = stage + Stage::scale(row, 0);
            if constexpr (HasRowLiveness<Rows>::value) {
                // A row the source marks dead is zeroed by its copies (src-size 0), not addressed.
                if (ZeroFill || row < valid_rows) {
                    const bool copied = row < valid_rows && rows.live(i);
                    const uint8_t *src = copied ? rows(i, row) : rows.head_base;
#pragma unroll
                    for (int b = 0; b < Stage::kValueBlocks; ++b)
                        dev::cp_async_16_or_zero(values + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b + piece, copied);
#pragma unroll
                    for (int c = 0; c < kRopeChunksPerThread; ++c)
                        dev::cp_async_16_or_zero(rope + kChunk * c, src + Layout::kRopeOffset + kRopeChunksPerThread * piece + kChunk * c,
                                                 copied);
                    if (scales) dev::cp_async_16_or_zero(scale, src + Layout::kScaleOffset, copied);
                }
            } else if (row < valid_rows) {
                const uint8_t *src = rows(i, row);
#pragma unroll
                for (int b = 0; b < Stage::kValueBlocks; ++b)
                    dev::cp_async_16(values + b * Fp8Tile::kBlockBytes, src + Kernel_traits::kBlockKSmem * b + piece);
#pragma unroll
                for (int c = 0; c < kRopeChunksPerThread; ++c)
                    dev::cp_async_16(rope + kChunk * c, src + Layout::kRopeOffset + kRopeChunksPerThread * piece + kChunk * c);
                if (scales) dev::cp_async_16(scale, src + Layout::kScaleOffset);
            } else if (ZeroFill) {
#pragma unroll
                for (int b = 0; b < Stage::kValueBlocks; ++b) *reinterpret_cast<Words *>(values + b * Fp8Tile::kBlockBytes) = Words{};
#pragma unroll
                for (int c = 0; c < kRopeChunksPerThread; ++c) *reinterpret_cast<Words *>(rope + kChunk * c) = Words{};
                if (scales) *reinterpret_cast<Words *>(scale) = Words{};
            }
        }
    }
};

// The A fragments of a block-scaled stage, in Fp8RegisterTile's interface
// (TransposedMma takes either): each converted pair is two values rounded once
// to bfloat16 with their own scales.
template <class Kernel_traits>
struct BlockScaledRegisterTile {
    using Base = Fp8RegisterTile<Kernel_traits>;  // the same fragment geometry and byte loads
    using Stage = BlockScaledRegisterStage;
    static constexpr int kStepsPerBlock = Base::kStepsPerBlock;
    static constexpr int kKeyBlocks = Base::kKeyBlocks;
    static constexpr int kValueSteps = Base::kValueSteps;
    static constexpr int kValueBlocksPerGroup = Base::kValueBlocksPerGroup;
    using Words4 = typename Base::Words4;
    using Words2 = typename Base::Words2;
    using KeyFragment = typename Base::KeyFragment;
    static constexpr int kRopeBlock = Stage::kValueBlocks;  // channel block 8
    static constexpr int kBlocksPerGroup = BlockScaledE4m3::kGroupChannels / Kernel_traits::kBlockKSmem;  // 2
    static_assert(Base::kKeyBlocks == kRopeBlock + 1, "eight value blocks, then the rope block");

    // Two e4m3 bytes times their prepared scales (low byte s_lo), as
    // bfloat16x2: exact float32 products (product_scale), rounded once.
    QUIRL_DEVICE static uint32_t scaled_pair(uint16_t packed, float s_lo, float s_hi) {
        const uint32_t h = dev::e4m3x2_to_f16x2(packed);
        return dev::pack_rn<cutlass::bfloat16_t>(dev::f16_to_f32(static_cast<uint16_t>(h & 0xffffu)) * s_lo,
                                                 dev::f16_to_f32(static_cast<uint16_t>(h >> 16)) * s_hi);
    }
    QUIRL_DEVICE static float scale_of(const uint8_t *stage, int row, int group) {
        return *reinterpret_cast<const float *>(stage + Stage::scale(row, group));
    }

    // Block b's bytes of keys 16 w + g and + 8: a value block's 16 bytes and
    // its group's two scales, or the rope block's 32 bytes (16 channels).
    struct KeyBlockBytes {
        Words4 row[2][2];
        float scale[2];
    };
    QUIRL_DEVICE static KeyBlockBytes load_key_block(const uint8_t *stage, int block, int tidx) {
        const int key = 16 * (tidx / 32) + (tidx % 32) / 4, q = tidx % 4;
        KeyBlockBytes bytes;
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            if (block == kRopeBlock) {
                const uint8_t *p = stage + Stage::rope(key + 8 * r) + 32 * q;
                bytes.row[r][0] = *reinterpret_cast<const Words4 *>(p);
                bytes.row[r][1] = *reinterpret_cast<const Words4 *>(p + 16);
                bytes.scale[r] = 1.0f;
            } else {
                bytes.row[r][0] = *reinterpret_cast<const Words4 *>(stage + Fp8Tile::offset(key + 8 * r, 64 * block + 16 * q));
                bytes.scale[r] = scale_of(stage, key + 8 * r, block / kBlocksPerGroup);
            }
        }
        return bytes;
    }
    // S^T's A fragment of step `step` of block `block`. Rope: channels
    // 16 q + 4 step + {0, 1} are word 2 step of the 32 bytes, + {2, 3} the next.
    QUIRL_DEVICE static void key_fragment(const KeyBlockBytes &bytes, int block, int step, KeyFragment &a) {
        if (block == kRopeBlock) {
#pragma unroll
            for (int r = 0; r < 2; ++r) {
                a[r] = bytes.row[r][step / 2].w[(2 * step) % 4];
                a[2 + r] = bytes.row[r][step / 2].w[(2 * step) % 4 + 1];
            }
        } else {
#pragma unroll
            for (int r = 0; r < 2; ++r) {
                const uint32_t word = bytes.row[r][0].w[step];
                a[r] = scaled_pair(static_cast<uint16_t>(word & 0xffffu), bytes.scale[r], bytes.scale[r]);
                a[2 + r] = scaled_pair(static_cast<uint16_t>(word >> 16), bytes.scale[r], bytes.scale[r]);
            }
        }
    }

    // V^T's bytes of step `step` (Fp8RegisterTile's) and the four keys' scales of this thread's group.
    struct ValueStepBytes {
        Words2 key[4];  // keys 16 step + q + 0, + 8, + 4, + 12
        float scale[4];
    };
    QUIRL_DEVICE static ValueStepBytes load_value_step(const uint8_t *stage, int first_channel, int step, int tidx) {
        const typename Base::ValueStepBytes raw = Base::load_value_step(stage, first_channel, step, tidx);
        const int w = tidx / 32, g = (tidx % 32) / 4, q = tidx % 4;
        const int group = (first_channel + 8 * (8 * w + g)) / BlockScaledE4m3::kGroupChannels;
        constexpr int kKeyOffset[4] = {0, 8, 4, 12};
        ValueStepBytes bytes;
#pragma unroll
        for (int k = 0; k < 4; ++k) {
            bytes.key[k] = raw.key[k];
            bytes.scale[k] = scale_of(stage, 16 * step + q + kKeyOffset[k], group);
        }
        return bytes;
    }
    // V^T's A fragments of m-blocks 2 pair, 2 pair + 1: a PRMT pairs one
    // channel of two keys, so the low half takes the first key's scale.
    QUIRL_DEVICE static void value_fragments(const ValueStepBytes &bytes, int pair, uint32_t (&a)[2][4]) {
#pragma unroll
        for (int i = 0; i < 2; ++i) {
            const uint32_t select = i == 0 ? Base::kLowPairs : Base::kHighPairs;
            const uint32_t near = dev::byte_perm(bytes.key[0].w[pair], bytes.key[1].w[pair], select);
            const uint32_t far = dev::byte_perm(bytes.key[2].w[pair], bytes.key[3].w[pair], select);
            a[i][0] = scaled_pair(static_cast<uint16_t>(near & 0xffffu), bytes.scale[0], bytes.scale[1]);
            a[i][1] = scaled_pair(static_cast<uint16_t>(near >> 16), bytes.scale[0], bytes.scale[1]);
            a[i][2] = scaled_pair(static_cast<uint16_t>(far & 0xffffu), bytes.scale[2], bytes.scale[3]);
            a[i][3] = scaled_pair(static_cast<uint16_t>(far >> 16), bytes.scale[2], bytes.scale[3]);
        }
    }
};

}  // namespace quirl
