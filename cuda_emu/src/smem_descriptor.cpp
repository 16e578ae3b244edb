#include "cuda_emu/smem_descriptor.h"

namespace cuda_emu {

namespace {
uint32_t field14(uint64_t desc, int lsb) { return static_cast<uint32_t>((desc >> lsb) & 0x3FFF) << 4; }

// 16-byte units per swizzle row: the row length in bytes is 16 << log.
int swizzle_row_bytes(Swizzle s) {
    switch (s) {
        case Swizzle::k128B: return 128;
        case Swizzle::k64B: return 64;
        case Swizzle::k32B: return 32;
        default: return 16;
    }
}
}  // namespace

SmemDescriptor decode_smem_descriptor(uint64_t desc) {
    SmemDescriptor d;
    d.start_address = field14(desc, 0);
    d.leading_byte_offset = field14(desc, 16);
    d.stride_byte_offset = field14(desc, 32);
    d.base_offset = static_cast<int>((desc >> 49) & 0x7);
    d.swizzle = static_cast<Swizzle>((desc >> 62) & 0x3);
    return d;
}

std::string check_smem_descriptor(const SmemDescriptor &d) {
    // How the hardware combines a non-zero base offset with the address bits is
    // not documented; refuse it rather than guess.
    if (d.base_offset != 0) return "non-zero matrix base offset " + std::to_string(d.base_offset);
    if (d.swizzle != Swizzle::kNone) {
        // With base offset 0 the swizzle pattern must start on its natural
        // boundary: the start may move along a row, never into another row.
        const uint32_t rows = 1024 / 128 * swizzle_row_bytes(d.swizzle) / 128;  // 8, 4, 2 rows per pattern
        const uint32_t row_bits = (d.start_address / 128) & (rows - 1);
        if (row_bits != 0)
            return "start address " + std::to_string(d.start_address) + " is not at the first row of its " +
                   std::to_string(rows * 128) + "-byte swizzle pattern";
    }
    return {};
}

uint32_t apply_swizzle(Swizzle mode, uint32_t a) {
    switch (mode) {
        case Swizzle::k128B: return a ^ (((a >> 7) & 7) << 4);
        case Swizzle::k64B: return a ^ (((a >> 7) & 3) << 4);
        case Swizzle::k32B: return a ^ (((a >> 7) & 1) << 4);
        default: return a;
    }
}

uint32_t operand_element_address(const SmemDescriptor &d, MmaMajor major, int mn, int k) {
    const uint32_t S = d.start_address, LBO = d.leading_byte_offset, SBO = d.stride_byte_offset;
    uint32_t lin;
    if (major == MmaMajor::kK) {
        if (d.swizzle == Swizzle::kNone) {
            // Core matrices of 8 rows x 16 bytes; LBO steps along K, SBO along MN.
            lin = S + (mn / 8) * SBO + (mn % 8) * 16 + (k / 8) * LBO + 2 * (k % 8);
        } else {
            const uint32_t row = static_cast<uint32_t>(swizzle_row_bytes(d.swizzle));
            lin = S + (mn / 8) * SBO + (mn % 8) * row + 2 * k;
        }
    } else {
        if (d.swizzle == Swizzle::kNone) {
            lin = S + (mn / 8) * SBO + 2 * (mn % 8) + (k / 8) * LBO + (k % 8) * 16;
        } else {
            // A swizzle row holds row/2 consecutive MN elements of one k; LBO
            // steps between such MN chunks, SBO between groups of 8 k.
            const uint32_t row = static_cast<uint32_t>(swizzle_row_bytes(d.swizzle));
            const uint32_t per_row = row / 2;
            lin = S + (mn / per_row) * LBO + 2 * (mn % per_row) + (k / 8) * SBO + (k % 8) * row;
        }
    }
    return apply_swizzle(d.swizzle, lin);
}

}  // namespace cuda_emu
