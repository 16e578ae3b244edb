// Indices, shared memory windows, math approximations and diagnostics.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "block_context.h"

namespace cuda_emu {

Dim3 thread_idx() { return current_thread().idx; }
Dim3 block_idx() { return current_block().block_idx; }
Dim3 block_dim() { return current_block().block_dim; }
Dim3 grid_dim() { return current_block().grid_dim; }

// The first 1024 bytes of the window are reserved, so the dynamic part starts after them and
// static_smem counts its offsets from the same base.
char *dynamic_smem() { return current_block().window + 1024; }

void *static_smem(const void *key, size_t bytes, size_t align) {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    // Threads of a block that pass the same key share one allocation: the first call places it,
    // later ones get the stored offset.
    auto it = b.static_allocs.find(key);
    if (it != b.static_allocs.end()) return b.window + it->second;
    // Static shared memory follows the dynamic part in this window; together
    // they may not exceed the per-block limit.
    size_t offset = 1024 + b.dynamic_bytes + b.static_used;
    // Rounds up to a multiple of align, which must not be zero. With 100 dynamic bytes and no
    // static ones yet, 1124 becomes 1136 for an alignment of 16.
    offset = (offset + align - 1) / align * align;
    if (offset + bytes > b.window_bytes)
        fault(kErrorInvalidValue, "static shared memory of " + std::to_string(bytes) +
                                      " bytes exceeds the block's shared memory limit");
    // Padding counts as used too: 8 bytes placed at 1136 after 100 dynamic bytes give 1144 - 1024
    // - 100 = 20.
    b.static_used = offset + bytes - 1024 - b.dynamic_bytes;
    b.static_allocs.emplace(key, offset);
    return b.window + offset;
}

uint32_t cvta_to_shared(const void *ptr) {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    auto p = static_cast<const char *>(ptr);
    if (p < b.window || p >= b.window + b.window_bytes)
        fault(kErrorIllegalAddress, "cvta.to.shared of a pointer outside the block's shared window");
    return static_cast<uint32_t>(p - b.window);
}

namespace {
bool is_subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }
}  // namespace

float ex2_approx_ftz(float x) {
    if (is_subnormal(x)) x = std::copysign(0.0f, x);
    const float r = std::exp2(x);
    return (r != 0.0f && r < 0x1p-126f) ? 0.0f : r;
}

float ex2_approx(float x) {
    // A subnormal input is an input like any other: 2^x rounds to 1.0.
    if (x < -126.0f) {
        // Below -126 the result is subnormal and ex2_approx_ftz would flush it to zero. Halving
        // first keeps it: for -130, h is 2^-65 and h * h is 2^-130.
        const float h = ex2_approx_ftz(x * 0.5f);
        return h * h;
    }
    return ex2_approx_ftz(x);
}

float lg2_approx_ftz(float x) {
    if (is_subnormal(x)) x = std::copysign(0.0f, x);
    if (x == 0.0f) return -INFINITY;
    return std::log2(x);
}

int device_printf(const char *format, ...) {
    const EmulatorCode in_emulator;
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
    return n;
}

void trap() { throw TrapSignal{}; }

}  // namespace cuda_emu
