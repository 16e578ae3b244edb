// Host side of the device platform: streams, errors, kernel attributes and
// launches. The device build talks to the CUDA runtime, the emulation build to
// cuda_emu; launch code above this header is the same in both.
#pragma once

#include <cstddef>

#if defined(QUIRL_EMULATION)
#include "cuda_emu/runtime.h"
#else
#include <cuda_runtime_api.h>
#endif

namespace quirl::platform {

#if defined(QUIRL_EMULATION)

using Stream = cuda_emu::Stream;
using Error = cuda_emu::Error;
using Dim3 = cuda_emu::Dim3;
constexpr Error kSuccess = cuda_emu::kSuccess;

inline Error get_last_error() { return cuda_emu::get_last_error(); }
inline const char *error_string(Error e) { return cuda_emu::error_string(e); }

template <class Params>
inline Error set_max_dynamic_shared_memory(void (*kernel)(Params), int bytes) {
    return cuda_emu::func_set_max_dynamic_shared_memory(reinterpret_cast<const void *>(kernel), bytes);
}

// Queues kernel<<<grid, block, smem, stream>>>(params); failures surface through get_last_error().
template <class Params>
inline void launch(void (*kernel)(Params), Dim3 grid, Dim3 block, size_t smem, Stream stream, const Params &params) {
    cuda_emu::launch(kernel, grid, block, smem, stream, params);
}

#else

using Stream = cudaStream_t;
using Error = cudaError_t;
using Dim3 = dim3;
constexpr Error kSuccess = cudaSuccess;

inline Error get_last_error() { return cudaGetLastError(); }
inline const char *error_string(Error e) { return cudaGetErrorString(e); }

#if defined(__CUDACC__)
template <class Params>
inline Error set_max_dynamic_shared_memory(void (*kernel)(Params), int bytes) {
    return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

template <class Params>
inline void launch(void (*kernel)(Params), Dim3 grid, Dim3 block, size_t smem, Stream stream, const Params &params) {
    kernel<<<grid, block, smem, stream>>>(params);
}
#endif

#endif

}  // namespace quirl::platform
