/*
 * Runs many cooperative stacks on one host thread by saving one stack pointer and loading another.
 * StackPool maps the stacks, fiber_prepare writes a ready-made saved frame onto one of them, and
 * the first fiber_switch to it consumes that frame and enters the trampoline. The entry must then
 * call fiber_started first and leave through fiber_exit. Under AddressSanitizer each switch is
 * also announced, using the stack bounds kept in FiberContext.
 */
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CUDA_EMU_ASAN 1
#endif

extern "C" void cuda_emu_switch_context(void **save_sp, void *load_sp);
extern "C" void cuda_emu_fiber_trampoline();

namespace cuda_emu {

namespace {
// AddressSanitizer keeps shadow for the frames a fiber left behind; a stack
// that is reused or unmapped must start clean.
void clear_stack_shadow(const void *p, size_t bytes) {
#if defined(CUDA_EMU_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}
}  // namespace

StackPool::~StackPool() {
    if (base_) {
        for (size_t i = 0; i < count_; ++i) clear_stack_shadow(stack(i), stack_bytes());
        munmap(base_, mapped_);
    }
}

void StackPool::reserve(size_t count, size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t usable = (bytes + page_ - 1) / page_ * page_;
    // The mapping is reused when both count and size suffice. Otherwise all stacks are mapped anew
    // and pointers from earlier stack() calls become invalid, so no fiber may be live here.
    if (count <= count_ && usable + page_ <= stride_) return;
    if (base_) {
        for (size_t i = 0; i < count_; ++i) clear_stack_shadow(stack(i), stack_bytes());
        munmap(base_, mapped_);
    }
    stride_ = usable + page_;
    count_ = count;
    mapped_ = stride_ * count;
    // Pages are committed only when touched, so generous stacks cost little.
    void *p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cuda_emu: cannot map fiber stacks");
    base_ = static_cast<char *>(p);
    // The lowest page of each stride is the guard: stacks grow down, so an overflow faults there
    // instead of running into the neighbour.
    for (size_t i = 0; i < count; ++i) mprotect(base_ + i * stride_, page_, PROT_NONE);
}

void fiber_prepare(Fiber &fiber, void (*entry)(void *), void *arg) {
    // Frame consumed by cuda_emu_switch_context: control words, r15, r14, r13,
    // r12 (entry), rbx (arg), rbp, return address (the trampoline).
    clear_stack_shadow(fiber.stack, fiber.stack_bytes);
    fiber.context.stack_bottom = fiber.stack;
    fiber.context.stack_size = fiber.stack_bytes;
    auto top = reinterpret_cast<uintptr_t>(fiber.stack + fiber.stack_bytes) & ~uintptr_t(15);
    // Eight 8-byte slots end at the 16-byte aligned top, so the stack pointer is aligned again
    // once they are popped.
    auto *frame = reinterpret_cast<uint64_t *>(top - 64);
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    // The fiber starts with the rounding and exception modes of the thread that prepares it; mxcsr
    // fills the low half, the x87 control word the bits from 32 up.
    frame[0] = static_cast<uint64_t>(mxcsr) | (static_cast<uint64_t>(fpucw) << 32);
    frame[1] = 0;                                        // r15
    frame[2] = 0;                                        // r14
    frame[3] = 0;                                        // r13
    frame[4] = reinterpret_cast<uint64_t>(entry);        // r12
    frame[5] = reinterpret_cast<uint64_t>(arg);          // rbx
    frame[6] = 0;                                        // rbp
    frame[7] = reinterpret_cast<uint64_t>(&cuda_emu_fiber_trampoline);
    fiber.context.sp = frame;
}

void fiber_switch(FiberContext &from, FiberContext &to) {
#if defined(CUDA_EMU_ASAN)
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, to.stack_bottom, to.stack_size);
    cuda_emu_switch_context(&from.sp, to.sp);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    cuda_emu_switch_context(&from.sp, to.sp);
#endif
}

void fiber_started(FiberContext &from) {
#if defined(CUDA_EMU_ASAN)
    // A fiber that starts has no fake stack to restore, hence the null. The bounds stored in
    // `from` are what a later switch back to it announces.
    __sanitizer_finish_switch_fiber(nullptr, &from.stack_bottom, &from.stack_size);
#else
    (void)from;
#endif
}

void fiber_exit(FiberContext &to) {
    void *discarded = nullptr;
#if defined(CUDA_EMU_ASAN)
    __sanitizer_start_switch_fiber(nullptr, to.stack_bottom, to.stack_size);  // this fiber's fake frames die
#endif
    cuda_emu_switch_context(&discarded, to.sp);
    __builtin_unreachable();
}

}  // namespace cuda_emu
