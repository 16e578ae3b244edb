// The 64-bit shared-memory matrix descriptor of wgmma (sm_90a) and the canonical
// operand layouts it describes, decoded as the PTX ISA defines them.
#pragma once

#include <cstdint>
#include <string>

#include "cuda_emu/device.h"

namespace cuda_emu {

enum class Swizzle { kNone = 0, k128B = 1, k64B = 2, k32B = 3 };

struct SmemDescriptor {
    uint32_t start_address;   // bytes, shared window
    uint32_t leading_byte_offset;
    uint32_t stride_byte_offset;
    int base_offset;
    Swizzle swizzle;
};

SmemDescriptor decode_smem_descriptor(uint64_t desc);

// Empty when the descriptor is usable, else why the hardware would misread it.
std::string check_smem_descriptor(const SmemDescriptor &d);

// Shared-window byte address of 16-bit element (mn, k) of one k16 operand:
// mn is the row of A (0..63) or the column of B (0..N-1), k is 0..15.
uint32_t operand_element_address(const SmemDescriptor &d, MmaMajor major, int mn, int k);

// The swizzle of the mode applied to a shared-window byte address.
uint32_t apply_swizzle(Swizzle mode, uint32_t address);

}  // namespace cuda_emu
