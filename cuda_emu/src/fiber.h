// Cooperative fibers: one per emulated GPU thread, switched only at the sync
// points of the primitives, so a block runs deterministically on one host thread.
#pragma once

#include <cstddef>

namespace cuda_emu {

struct FiberContext {
    void *sp = nullptr;  // saved stack pointer; the callee-saved registers sit below it
    // The stack this context runs on, for AddressSanitizer's fiber annotations.
    const void *stack_bottom = nullptr;
    size_t stack_size = 0;
};

struct Fiber {
    FiberContext context;
    char *stack = nullptr;  // lowest usable byte
    size_t stack_bytes = 0;
};

// Reserves `count` stacks of `bytes` each, with a guard page below each one.
class StackPool {
public:
    StackPool() = default;
    StackPool(const StackPool &) = delete;
    StackPool &operator=(const StackPool &) = delete;
    ~StackPool();
    void reserve(size_t count, size_t bytes);
    char *stack(size_t i) const { return base_ + i * stride_ + page_; }
    size_t stack_bytes() const { return stride_ - page_; }

private:
    char *base_ = nullptr;
    size_t count_ = 0, stride_ = 0, page_ = 0, mapped_ = 0;
};

// Sets the fiber up to run entry(arg) on its stack the first time it is switched to.
// entry must never return: it ends by switching away for good.
void fiber_prepare(Fiber &fiber, void (*entry)(void *), void *arg);
// Saves the running context into `from` and resumes `to`.
void fiber_switch(FiberContext &from, FiberContext &to);
// First call of a fiber's entry: records the stack of the context that started it in `from`.
void fiber_started(FiberContext &from);
// Leaves the running fiber for good and resumes `to`.
[[noreturn]] void fiber_exit(FiberContext &to);

}  // namespace cuda_emu
