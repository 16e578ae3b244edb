// Host side of the emulated CUDA runtime: errors, device properties, kernel
// attributes and kernel launch. Launches run to completion inside the call, on
// the host's cores; the stream argument only orders calls, which a synchronous
// launch does by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

namespace cuda_emu {

// Numeric values follow the CUDA runtime's cudaError_t so logs read the same.
enum Error : int {
    kSuccess = 0,
    kErrorInvalidValue = 1,
    kErrorInvalidConfiguration = 9,
    kErrorInvalidDeviceFunction = 98,
    kErrorIllegalAddress = 700,
    kErrorLaunchTimeout = 702,       // deadlock: the hardware would hang until the watchdog fires
    kErrorIllegalInstruction = 715,  // misuse of a collective or an asynchronous operation
    kErrorLaunchFailure = 719,       // trap
};

const char *error_string(Error e);

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
    constexpr Dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

using Stream = struct StreamTag *;

struct DeviceProp {
    int major = 9;
    int minor = 0;
    int multiProcessorCount = 132;
    size_t sharedMemPerBlock = 48 * 1024;
    size_t sharedMemPerBlockOptin = 232448;  // 227 KiB: 228 KiB per SM less the 1 KiB reserved per block
    size_t reservedSharedMemPerBlock = 1024;
    int maxThreadsPerBlock = 1024;
    int warpSize = 32;
};

// Device properties of the one emulated device.
const DeviceProp &device_properties();
void set_multiprocessor_count(int count);
void set_compute_capability(int major, int minor);

// cudaFuncAttributeMaxDynamicSharedMemorySize. Fails with kErrorInvalidValue
// above the opt-in limit, as the runtime does.
Error func_set_max_dynamic_shared_memory(const void *kernel, int bytes);

// cudaGetLastError: launch configuration errors are returned once; errors
// raised while a kernel ran are sticky until reset_device().
Error get_last_error();
// cudaDeviceReset: clears sticky errors and kernel attributes.
void reset_device();

// The full report of the last failed launch (deadlock, trap, misuse), empty if none.
std::string last_failure_report();

// Live device allocations. While any is registered, every global access of a
// kernel (a cp.async source, a plain load or store) must lie inside one that
// was live when the launch began, as an access outside the allocations faults
// on the hardware; the report names the address, the access size and the
// nearest allocation. Kernel parameters and each thread's own stack (its local
// memory) are not global memory and are not checked. Plain accesses are seen
// in code built with cuda_emu_access_checks.
// Registrations are counted: an allocation stays live until each registration
// of it is matched by an unregistration, so concurrent calls may share one.
// Safe to call from any host thread.
void register_allocation(const void *base, size_t bytes);
void unregister_allocation(const void *base);
// True when [p, p + bytes) lies inside a registered allocation, or none is registered.
bool inside_allocation(const void *p, size_t bytes);

// Seed of the fiber scheduler: permutes the order in which ready threads resume.
void set_schedule_seed(uint64_t seed);
// The shared-memory hazard checker (races, copies and wgmma operands in flight,
// the proxy rule for generic stores), on unless CUDA_EMU_HAZARD_CHECKS=0.
void set_hazard_checks(bool on);
bool hazard_checks();
// Host threads that run independent blocks; 0 means the default: CUDA_EMU_WORKERS
// when it is set to a positive number, else one per core the process may run on
// (its CPU affinity, so `taskset` and container limits are respected).
void set_host_workers(int workers);
// The number of host threads a launch of many blocks uses now.
int host_workers();

namespace detail {
// `param_space` holds the kernel and its arguments: every thread reads it, as
// the hardware's parameter bank, so the global-access checks pass it.
Error launch_grid(const void *kernel_key, Dim3 grid, Dim3 block, size_t dynamic_smem, Stream stream,
                  const std::function<void()> &body, const void *param_space, size_t param_bytes);
}

// Launches `kernel` over `grid` x `block` threads. Arguments are copied once,
// as the runtime copies kernel parameters, and every thread receives that copy.
template <class... Params, class... Args>
Error launch(void (*kernel)(Params...), Dim3 grid, Dim3 block, size_t dynamic_smem, Stream stream, Args &&...args) {
    struct ParamSpace {
        void (*kernel)(Params...);
        std::tuple<std::decay_t<Params>...> args;
    } space{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
    auto body = [&space]() { std::apply(space.kernel, space.args); };
    return detail::launch_grid(reinterpret_cast<const void *>(kernel), grid, block, dynamic_smem, stream, body, &space, sizeof space);
}

}  // namespace cuda_emu
