// The framework device the host operators work on. The device build uses CUDA
// tensors with PyTorch's device guard, current stream and cached properties;
// the emulation build uses CPU tensors as the emulated device's memory.
#pragma once

#include <ATen/ATen.h>

#include <initializer_list>
#include <vector>

#include "quirl_mla/platform/host_platform.h"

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

// The tensors of one call are the emulated device's live memory while it runs,
// so that copies from outside them (a bad page index) fault as on the hardware.
// The emulator counts registrations, so concurrent calls that share a tensor
// (the same cache from two threads) each keep it live for their own launch.
class LiveAllocations {
public:
    explicit LiveAllocations(std::initializer_list<const at::Tensor *> tensors) { add(tensors.begin(), tensors.end()); }
    // A call with a number of tensors known only at run time (the parts of a merge).
    explicit LiveAllocations(const std::vector<const at::Tensor *> &tensors) { add(tensors.data(), tensors.data() + tensors.size()); }
    ~LiveAllocations() {
        for (const void *b : bases_) cuda_emu::unregister_allocation(b);
    }
    LiveAllocations(const LiveAllocations &) = delete;
    LiveAllocations &operator=(const LiveAllocations &) = delete;

private:
    void add(const at::Tensor *const *begin, const at::Tensor *const *end) {
        for (const at::Tensor *const *it = begin; it != end; ++it) {
            const at::Tensor *t = *it;
            if (!t->defined() || !t->has_storage()) continue;
            const void *base = t->storage().data();
            if (base == nullptr) continue;
            cuda_emu::register_allocation(base, t->storage().nbytes());
            bases_.push_back(base);
        }
    }
    std::vector<const void *> bases_;
};

#else

inline bool on_device(const at::Tensor &t) { return t.is_cuda(); }
inline DeviceProperties current_device_properties() {
    const cudaDeviceProp *p = at::cuda::getCurrentDeviceProperties();
    return {p->major, p->minor, p->multiProcessorCount};
}
using DeviceGuard = c10::cuda::CUDAGuard;
inline platform::Stream current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }
// The hardware's memory protection needs no help.
struct LiveAllocations {
    explicit LiveAllocations(std::initializer_list<const at::Tensor *>) {}
    explicit LiveAllocations(const std::vector<const at::Tensor *> &) {}
};

#endif

}  // namespace quirl::framework
