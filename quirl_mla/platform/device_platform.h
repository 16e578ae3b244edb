// The device primitives kernel code may use, and nothing else. The device build
// maps them to CUDA intrinsics, inline PTX and CuTe's Hopper atoms; the
// emulation build maps the same names to cuda_emu.
#pragma once

#include <cstdint>

#if defined(QUIRL_EMULATION)
#include "quirl_mla/platform/device_platform_emu.h"
#else
#include "quirl_mla/platform/device_platform_cuda.h"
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

#define QUIRL_DEVICE_STRINGIFY_(x) #x
#define QUIRL_DEVICE_STRINGIFY(x) QUIRL_DEVICE_STRINGIFY_(x)
#define QUIRL_DEVICE_CHECK_PREFIX "Assertion failed (" __FILE__ ":" QUIRL_DEVICE_STRINGIFY(__LINE__) "): "

// A check of an input only the device can see (a schedule row, a split count,
// a page index), for the attention kernels. `message` is a fixed text that
// names the tensor, the rule and the bad value's role; it is the whole printf
// format, with no arguments, because device printf puts its arguments in a
// stack buffer and the attention kernels' budget allows no stack. Then traps.
//
// The message is printed where the seam sets QUIRL_DEVICE_CHECK_MESSAGES: the
// emulation build always, the device build only when configured with it. A
// printf call anywhere in a kernel makes ptxas issue every warp-group MMA of
// that kernel on its own and wait for it (warning C7510), so by default the
// device build's attention kernels trap without a message.
#if QUIRL_DEVICE_CHECK_MESSAGES
#define QUIRL_DEVICE_CHECK_REPORT(message) ::quirl::dev::device_printf(QUIRL_DEVICE_CHECK_PREFIX message "\n")
#else
#define QUIRL_DEVICE_CHECK_REPORT(message) ((void)0)
#endif
#define QUIRL_DEVICE_CHECK(condition, message)                                         \
    do {                                                                               \
        if (!(condition)) {                                                            \
            QUIRL_DEVICE_CHECK_REPORT(message);                                        \
            ::quirl::dev::trap();                                                      \
        }                                                                              \
    } while (0)

// The same for kernels that may keep printf's buffer (metadata, combine):
// `format` takes the bad values that follow it.
#define QUIRL_DEVICE_CHECK_VALUES(condition, format, ...)                                  \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            ::quirl::dev::device_printf(QUIRL_DEVICE_CHECK_PREFIX format "\n", __VA_ARGS__); \
            ::quirl::dev::trap();                                                          \
        }                                                                                  \
    } while (0)
