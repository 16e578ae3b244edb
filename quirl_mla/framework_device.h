// The framework device the host operators work on. The device build uses CUDA
// tensors with PyTorch's device guard, current stream and cached properties;
// the emulation build uses CPU tensors as the emulated device's memory.
#pragma once

#include <ATen/ATen.h>

#include "quirl_mla/host_platform.h"

#if defined(QUIRL_EMULATION)
#include "cuda_emu/runtime.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace quirl::framework {

struct DeviceProperties {
    int major;
    int minor;
    int multiprocessor_count;
};

#if defined(QUIRL_EMULATION)

inline bool on_device(const at::Tensor &t) { return t.device().is_cpu(); }
inline DeviceProperties current_device_properties() {
    const cuda_emu::DeviceProp &p = cuda_emu::device_properties();
    return {p.major, p.minor, p.multiProcessorCount};
}
// One emulated device: making it current changes nothing.
struct DeviceGuard {
    explicit DeviceGuard(const at::Device &) {}
};
inline platform::Stream current_stream() { return nullptr; }

#else

inline bool on_device(const at::Tensor &t) { return t.is_cuda(); }
inline DeviceProperties current_device_properties() {
    const cudaDeviceProp *p = at::cuda::getCurrentDeviceProperties();
    return {p->major, p->minor, p->multiProcessorCount};
}
using DeviceGuard = c10::cuda::CUDAGuard;
inline platform::Stream current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

#endif

}  // namespace quirl::framework
