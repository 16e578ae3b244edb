// Plain loads and stores of kernel code. Kernel sources (and the emulator's own
// test kernels) are compiled with the compiler's thread-sanitizer
// instrumentation but linked without its runtime: every load and store then
// calls one of the __tsan_* entry points below, which pass accesses to the
// running block's shared window on to the hazard checker (when it is on) and
// check every other access against the launch's live global memory.
// Atomics are performed as asked; memcpy and memset are not instrumented.
#include <cstddef>
#include <cstdint>

#include "block_context.h"

namespace cuda_emu {
namespace {
// Each instrumented load or store leads to at most one check. Accesses made with no block or
// thread running, or while the emulator itself is working, are dropped; the rest are sorted by
// address into the shared window, which goes to hazard_access, and everything else, which goes to
// check_global_access. The entry points generated below differ in size and direction and add the
// calling code's address for reports. The atomic entry points bypass these checks and just carry
// out the operation.
inline void plain_access(const void *p, size_t bytes, bool write, const void *pc) {
    BlockContext *b = access_tls_block;
    if (b == nullptr || b->current == nullptr || b->current->in_emulator) return;
    // The subtraction is unsigned, so one comparison covers both ends of the window: with the
    // window at 0x10000, address 0x10020 gives offset 32, while 0xfff0 wraps to a huge value and
    // counts as outside. The offset is that of the first byte, so an access that starts inside is
    // passed on with its full length.
    const auto off = static_cast<size_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(b->window));
    if (off < b->window_bytes) {
        // The return below applies with the checker off too, so a shared access never falls
        // through to the global memory check.
        if (b->hz.on)
            hazard_access(*b, b->current->tid, static_cast<uint32_t>(off), static_cast<uint32_t>(bytes), write,
                          write ? Access::kStore : Access::kLoad, pc);
        return;
    }
    // With no allocation registered at launch the check is skipped, matching inside_allocation,
    // which then accepts every pointer.
    if (!b->memory->allocations.empty()) check_global_access(*b, p, bytes, write ? "store" : "load", pc);
}
}  // namespace
}  // namespace cuda_emu

// A macro, because it has to expand inside the entry point itself: there the return address lies
// in the instrumented kernel code, whereas a helper function would get an address inside the entry
// point.
#define CUDA_EMU_PC __builtin_return_address(0)

extern "C" {
// Instrumented objects call these, so they must exist for the link. They have nothing to do:
// reports use the pc of the access, and no call stack is tracked.
void __tsan_init() {}
void __tsan_func_entry(void *) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void **, void *) {}
void __tsan_vptr_read(void **) {}

// Token pasting builds the names the compiler expects: CUDA_EMU_ACCESS(4) defines __tsan_read4,
// __tsan_write4 and their unaligned and volatile forms, all passing 4 bytes. Volatile and
// unaligned accesses are treated like plain ones.
#define CUDA_EMU_ACCESS(n)                                                                                           \
    void __tsan_read##n(void *p) { cuda_emu::plain_access(p, n, false, CUDA_EMU_PC); }                            \
    void __tsan_write##n(void *p) { cuda_emu::plain_access(p, n, true, CUDA_EMU_PC); }                            \
    void __tsan_unaligned_read##n(void *p) { cuda_emu::plain_access(p, n, false, CUDA_EMU_PC); }                  \
    void __tsan_unaligned_write##n(void *p) { cuda_emu::plain_access(p, n, true, CUDA_EMU_PC); }                  \
    void __tsan_volatile_read##n(void *p) { cuda_emu::plain_access(p, n, false, CUDA_EMU_PC); }                   \
    void __tsan_volatile_write##n(void *p) { cuda_emu::plain_access(p, n, true, CUDA_EMU_PC); }
CUDA_EMU_ACCESS(1)
CUDA_EMU_ACCESS(2)
CUDA_EMU_ACCESS(4)
CUDA_EMU_ACCESS(8)
CUDA_EMU_ACCESS(16)
#undef CUDA_EMU_ACCESS

void __tsan_read_range(void *p, size_t n) { cuda_emu::plain_access(p, n, false, CUDA_EMU_PC); }
// A range goes through as a single access of n bytes starting at p, not as one call per element.
void __tsan_write_range(void *p, size_t n) { cuda_emu::plain_access(p, n, true, CUDA_EMU_PC); }

// Atomics in instrumented host code (the kernels themselves use none).
#define CUDA_EMU_ATOMIC(bits, T)                                                                                    \
    T __tsan_atomic##bits##_load(const volatile T *a, int) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); }         \
    void __tsan_atomic##bits##_store(volatile T *a, T v, int) { __atomic_store_n(a, v, __ATOMIC_SEQ_CST); }         \
    T __tsan_atomic##bits##_exchange(volatile T *a, T v, int) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); } \
    T __tsan_atomic##bits##_fetch_add(volatile T *a, T v, int) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); } \
    T __tsan_atomic##bits##_fetch_sub(volatile T *a, T v, int) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); } \
    T __tsan_atomic##bits##_fetch_and(volatile T *a, T v, int) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); } \
    T __tsan_atomic##bits##_fetch_or(volatile T *a, T v, int) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }   \
    T __tsan_atomic##bits##_fetch_xor(volatile T *a, T v, int) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); } \
    T __tsan_atomic##bits##_fetch_nand(volatile T *a, T v, int) { return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST); } \
    int __tsan_atomic##bits##_compare_exchange_strong(volatile T *a, T *c, T v, int, int) {                         \
        return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                     \
    }                                                                                                               \
    int __tsan_atomic##bits##_compare_exchange_weak(volatile T *a, T *c, T v, int, int) {                           \
        return __atomic_compare_exchange_n(a, c, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                      \
    }                                                                                                               \
    T __tsan_atomic##bits##_compare_exchange_val(volatile T *a, T c, T v, int, int) {                               \
        __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                           \
        return c;                                                                                                   \
    }
// The memory order arguments are ignored in favour of sequential consistency, which is at least as
// strong as any order requested. compare_exchange_val returns the old value in both outcomes,
// because the builtin overwrites c only on a mismatch: with 5 stored, expecting 3 returns the 5 it
// found, and expecting 5 returns c unchanged.
CUDA_EMU_ATOMIC(8, uint8_t)
CUDA_EMU_ATOMIC(16, uint16_t)
CUDA_EMU_ATOMIC(32, uint32_t)
CUDA_EMU_ATOMIC(64, uint64_t)
#undef CUDA_EMU_ATOMIC
void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Restrains only compiler reordering and emits no hardware fence, unlike the thread fence above.
void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
}
