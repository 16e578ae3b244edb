// Checks of the launch code. A failure throws std::runtime_error with one line,
// "Assertion failed (file:line): condition" or "CUDA error (file:line): the
// runtime's error string", which the framework hands to Python as a
// RuntimeError: a serving process logs it instead of dying.
//
// A kernel that traps (a device assertion) or faults leaves a sticky error:
// the runtime reports it at the first check after the kernel ran, and at every
// runtime call after that, as the context cannot run kernels any more.
#pragma once

#include <stdexcept>
#include <string>

#include "quirl_mla/platform/host_platform.h"

namespace quirl::platform {

[[noreturn]] inline void throw_check_failure(const char *what, const char *file, int line, const char *detail) {
    throw std::runtime_error(std::string(what) + " (" + file + ":" + std::to_string(line) + "): " + detail);
}

}  // namespace quirl::platform

#define HOST_ASSERT(condition)                                                                            \
    do {                                                                                                  \
        if (!(condition)) ::quirl::platform::throw_check_failure("Assertion failed", __FILE__, __LINE__, #condition); \
    } while (0)

// `call` is a runtime call or the last-error query after a launch.
#define CUDA_CHECK(call)                                                                                  \
    do {                                                                                                  \
        const ::quirl::platform::Error quirl_cuda_check_status_ = (call);                                 \
        if (quirl_cuda_check_status_ != ::quirl::platform::kSuccess)                                      \
            ::quirl::platform::throw_check_failure("CUDA error", __FILE__, __LINE__,                      \
                                                   ::quirl::platform::error_string(quirl_cuda_check_status_)); \
    } while (0)
