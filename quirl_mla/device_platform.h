// The device primitives kernel code may use, and nothing else. The device build
// maps them to CUDA intrinsics, inline PTX and CuTe's Hopper atoms; the
// emulation build maps the same names to cuda_emu.
#pragma once

#include <cstdint>

#if defined(QUIRL_EMULATION)
#include "quirl_mla/device_platform_emu.h"
#else
#include "quirl_mla/device_platform_cuda.h"
#endif

// Prints the failed condition through device printf and traps; the host sees
// the error at its next runtime call.
#define QUIRL_DEVICE_ASSERT(condition)                                                                       \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::quirl::dev::device_printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #condition); \
            ::quirl::dev::trap();                                                                            \
        }                                                                                                    \
    } while (0)
