#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

extern "C" void cuda_emu_switch_context(void **save_sp, void *load_sp);
extern "C" void cuda_emu_fiber_trampoline();

namespace cuda_emu {

StackPool::~StackPool() {
    if (base_) munmap(base_, mapped_);
}

void StackPool::reserve(size_t count, size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t usable = (bytes + page_ - 1) / page_ * page_;
    if (count <= count_ && usable + page_ <= stride_) return;
    if (base_) munmap(base_, mapped_);
    stride_ = usable + page_;
    count_ = count;
    mapped_ = stride_ * count;
    // Pages are committed only when touched, so generous stacks cost little.
    void *p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cuda_emu: cannot map fiber stacks");
    base_ = static_cast<char *>(p);
    for (size_t i = 0; i < count; ++i) mprotect(base_ + i * stride_, page_, PROT_NONE);
}

void fiber_prepare(Fiber &fiber, void (*entry)(void *), void *arg) {
    // Frame consumed by cuda_emu_switch_context: control words, r15, r14, r13,
    // r12 (entry), rbx (arg), rbp, return address (the trampoline).
    auto top = reinterpret_cast<uintptr_t>(fiber.stack + fiber.stack_bytes) & ~uintptr_t(15);
    auto *frame = reinterpret_cast<uint64_t *>(top - 64);
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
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

void fiber_switch(FiberContext &from, FiberContext &to) { cuda_emu_switch_context(&from.sp, to.sp); }

}  // namespace cuda_emu
