#pragma once

#include <functional>

#include "block_context.h"
#include "fiber.h"

namespace cuda_emu {

// Kernel frames of 256 threads plus the collective that runs on the last
// arriving fiber; untouched pages cost nothing.
constexpr size_t kFiberStackBytes = 256 * 1024;

// Runs every thread of `b` to completion, a deadlock or a fault.
void run_block(BlockContext &b, StackPool &stacks, const std::function<void()> &body);

}  // namespace cuda_emu
