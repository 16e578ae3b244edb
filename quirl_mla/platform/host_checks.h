// Fatal checks of the launch code. A failure prints one line to standard error
// and ends the process with status 1; no exception reaches the framework.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quirl_mla/platform/host_platform.h"

#define HOST_ASSERT(condition)                                                                    \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #condition); \
            std::exit(1);                                                                         \
        }                                                                                         \
    } while (0)

// `call` is a runtime call or the last-error query after a launch.
#define CUDA_CHECK(call)                                                                       \
    do {                                                                                       \
        const ::quirl::platform::Error quirl_cuda_check_status_ = (call);                      \
        if (quirl_cuda_check_status_ != ::quirl::platform::kSuccess) {                         \
            std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,               \
                         ::quirl::platform::error_string(quirl_cuda_check_status_));           \
            std::exit(1);                                                                      \
        }                                                                                      \
    } while (0)
