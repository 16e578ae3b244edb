// Emulated runtime: error state, device properties, kernel attributes and the
// grid launch that spreads independent blocks over host threads.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "block_context.h"
#include "scheduler.h"

namespace cuda_emu {

namespace {
// One instance serves the whole process. Settings and errors outlive a launch here, while anything
// belonging to one running block lives in its BlockContext instead.
struct RuntimeState {
    std::mutex mutex;
    DeviceProp props;
    std::map<const void *, int> max_dynamic_smem;
    // An ordinary error sits in last until get_last_error hands it out once. A failed kernel also
    // sets sticky, which makes later launches return at once until reset_device clears it.
    Error last = kSuccess;
    Error sticky = kSuccess;
    std::string report;
    uint64_t seed = 0x5eed;
    // base -> (bytes, registrations): calls that share a tensor each register it.
    std::map<uintptr_t, std::pair<size_t, int>> allocations;
    // Zero or less leaves the choice to default_workers.
    int workers = 0;
};

// The function-local static is built on first use, so a call made during another file's static
// initialization still finds it constructed.
RuntimeState &state() {
    static RuntimeState s;
    return s;
}

// The limit for a kernel with no entry in max_dynamic_smem: 49152 bytes.
constexpr size_t kDefaultDynamicSmem = 48 * 1024;
// Added below the opt-in size when the window is laid out; the wgmma operand check refuses
// addresses under 1024.
constexpr size_t kReservedSmem = 1024;

// Limits per axis are not enough: a block of 1024 x 2 x 1 passes each of them but has 2048
// threads. Refusing zero extents here also keeps the divisions in init_block defined.
Error check_configuration(Dim3 grid, Dim3 block) {
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535)
        return kErrorInvalidConfiguration;
    if (threads == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64)
        return kErrorInvalidConfiguration;
    return kSuccess;
}

// The kernel's symbol, for hazard reports; its address when it has none.
std::string kernel_name(const void *kernel) {
    Dl_info info{};
    char buf[32];
    std::snprintf(buf, sizeof buf, "kernel %p", kernel);
    // dladdr reports the nearest symbol at or below the address, so without the dli_saddr
    // comparison a kernel lacking its own dynamic symbol would be reported under a neighbour's
    // name.
    if (!dladdr(kernel, &info) || !info.dli_sname || info.dli_saddr != kernel) return buf;
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A name that does not demangle, such as a plain C one, is used raw. The copy must be made
    // before the malloc'ed buffer is freed; freeing null is harmless.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

// A worker reuses one BlockContext for block after block, so per-block state has to be put back
// here or it leaks into the next block.
void init_block(BlockContext &b, Dim3 grid, Dim3 block, size_t dynamic_smem, uint64_t seed, uint64_t linear_block) {
    b.grid_dim = grid;
    b.block_dim = block;
    b.nthreads = static_cast<int>(block.x * block.y * block.z);
    // x runs fastest. In a 4 x 3 x 2 grid, block 17 gives x = 17 % 4 = 1, y = 4 % 3 = 1 and z = 4
    // / 3 = 1.
    b.block_idx = Dim3(static_cast<unsigned>(linear_block % grid.x),
                       static_cast<unsigned>(linear_block / grid.x % grid.y),
                       static_cast<unsigned>(linear_block / grid.x / grid.y));
    b.threads.assign(static_cast<size_t>(b.nthreads), ThreadState{});
    for (int i = 0; i < b.nthreads; ++i) {
        ThreadState &t = b.threads[i];
        t.tid = i;
        t.idx = Dim3(i % block.x, i / block.x % block.y, i / block.x / block.y);
    }
    b.dynamic_bytes = dynamic_smem;
    b.window_bytes = kReservedSmem + state().props.sharedMemPerBlockOptin;
    // The spare 1024 bytes leave room to round the start up to a 1024-byte boundary: base 0x10010
    // becomes 0x10400, skipping 1008 bytes. The window pointer is recomputed for each block
    // because a resize may move the storage.
    if (b.window_storage.size() < b.window_bytes + 1024) b.window_storage.resize(b.window_bytes + 1024);
    auto base = reinterpret_cast<uintptr_t>(b.window_storage.data());
    b.window = reinterpret_cast<char *>((base + 1023) & ~uintptr_t(1023));
    // Shared memory starts with garbage; 0xff reads as NaN in every float format.
    std::memset(b.window, 0xff, b.window_bytes);
    b.static_used = 0;
    b.static_allocs.clear();
    // One entry per 16 bytes of window, looked up as address / 16; -1 means no unfenced writer.
    b.unfenced_writer.assign(b.window_bytes / 16, -1);
    for (NamedBarrier &nb : b.barriers) nb = NamedBarrier{};
    b.copy_threads.clear();
    // Rounded up, so 33 threads get two warps.
    b.warps.assign(static_cast<size_t>((b.nthreads + 31) / 32), WarpCollective{});
    // A partial warp group gets a slot too, but warpgroup_of faults when one of its threads issues
    // a wgmma: with 100 threads, group 0 would need 128.
    b.warpgroups.assign(static_cast<size_t>((b.nthreads + 127) / 128), WarpGroupState{});
    // The seed depends on the block number and not on the worker, so a block starts from the same
    // random state whichever host thread picks it up.
    b.rng.seed(seed * 0x9E3779B97F4A7C15ull + linear_block);
    b.last_allocation_lo = b.last_allocation_hi = 0;
    b.failed = false;
    b.error = kSuccess;
    b.report.clear();
}
}  // namespace

const char *error_string(Error e) {
    switch (e) {
        case kSuccess: return "no error";
        case kErrorInvalidValue: return "invalid argument";
        case kErrorInvalidConfiguration: return "invalid configuration argument";
        case kErrorInvalidDeviceFunction: return "invalid device function";
        case kErrorIllegalAddress: return "an illegal memory access was encountered";
        case kErrorLaunchTimeout: return "the launch timed out and was terminated (emulator: deadlock)";
        case kErrorIllegalInstruction: return "an illegal instruction was encountered (emulator: rule violated)";
        case kErrorLaunchFailure: return "unspecified launch failure (emulator: trap)";
    }
    return "unrecognized error code";
}

const DeviceProp &device_properties() { return state().props; }

void set_multiprocessor_count(int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().props.multiProcessorCount = count;
}

void set_compute_capability(int major, int minor) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().props.major = major;
    state().props.minor = minor;
}

Error func_set_max_dynamic_shared_memory(const void *kernel, int bytes) {
    RuntimeState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sticky != kSuccess) return s.last = s.sticky;
    if (kernel == nullptr) return s.last = kErrorInvalidDeviceFunction;
    if (bytes < 0 || static_cast<size_t>(bytes) > s.props.sharedMemPerBlockOptin) return s.last = kErrorInvalidValue;
    // The entry replaces the default even when it is smaller: after setting 0, a launch asking for
    // any dynamic memory is refused.
    s.max_dynamic_smem[kernel] = bytes;
    return kSuccess;
}

Error get_last_error() {
    RuntimeState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only last is cleared below, so a sticky error is returned again by each call until
    // reset_device.
    const Error e = s.sticky != kSuccess ? s.sticky : s.last;
    s.last = kSuccess;
    return e;
}

// Kernels fall back to the default dynamic memory limit. Device properties, registered
// allocations, seed and worker count survive.
void reset_device() {
    RuntimeState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.last = s.sticky = kSuccess;
    s.report.clear();
    s.max_dynamic_smem.clear();
}

std::string last_failure_report() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().report;
}

void register_allocation(const void *base, size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto &entry = state().allocations[reinterpret_cast<uintptr_t>(base)];
    // The largest size seen is kept and never shrinks while the entry lives. Registering 100 and
    // then 400 bytes at one base gives (400, 2); the first unregister leaves (400, 1), the second
    // removes it.
    entry.first = std::max(entry.first, bytes);
    ++entry.second;
}

void unregister_allocation(const void *base) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto &a = state().allocations;
    auto it = a.find(reinterpret_cast<uintptr_t>(base));
    if (it != a.end() && --it->second.second == 0) a.erase(it);
}

bool inside_allocation(const void *p, size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto &a = state().allocations;
    // With nothing registered the check is off and every address passes.
    if (a.empty()) return true;
    const auto addr = reinterpret_cast<uintptr_t>(p);
    // upper_bound gives the first base above addr, so one step back is the greatest base not above
    // it. With 100 bytes at 1000, a 10-byte access at 1090 ends at 1100 and passes; 11 bytes do
    // not.
    auto it = a.upper_bound(addr);
    if (it == a.begin()) return false;
    --it;
    return addr + bytes <= it->first + it->second.first;
}

void set_schedule_seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A launch copies the seed as it starts, so a change takes effect from the next one.
    state().seed = seed;
}

void set_host_workers(int workers) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().workers = workers;
}

namespace {
// CUDA_EMU_WORKERS, else the cores of the process's affinity mask: a process
// pinned to two cores (or one of several test processes given a share) then
// starts no more threads than it has cores.
int default_workers() {
    if (const char *v = std::getenv("CUDA_EMU_WORKERS")) {
        char *end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // The whole string must be a positive number: "4x", "0" and an empty value fall through to
        // the affinity mask.
        if (end != v && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    // hardware_concurrency may return 0 when the count is unknown.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The caller must hold the state mutex. It is not recursive, so this function cannot lock it
// itself.
int workers_locked(const RuntimeState &s) { return s.workers > 0 ? s.workers : default_workers(); }
}  // namespace

int host_workers() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return workers_locked(state());
}

namespace detail {

// Validates and snapshots the settings under the state mutex, then lets workers draw block numbers
// until none are left or one fails. It returns only after they finish, which keeps the locals and
// the body they use by reference alive.
Error launch_grid(const void *kernel_key, Dim3 grid, Dim3 block, size_t dynamic_smem, Stream,
                  const std::function<void()> &body, const void *param_space, size_t param_bytes) {
    RuntimeState &s = state();
    // One launch at a time: the emulated device has one queue.
    static std::mutex launch_mutex;
    std::lock_guard<std::mutex> launch_lock(launch_mutex);
    uint64_t seed;
    int workers;
    LaunchMemory memory;
    memory.param_lo = reinterpret_cast<uintptr_t>(param_space);
    memory.param_hi = memory.param_lo + param_bytes;
    memory.body_lo = reinterpret_cast<uintptr_t>(&body);
    memory.body_hi = memory.body_lo + sizeof body;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The state mutex is held just for this scope, so other runtime calls can proceed while
        // blocks run.
        if (s.sticky != kSuccess) return s.last = s.sticky;
        Error config = check_configuration(grid, block);
        if (config == kSuccess) {
            auto it = s.max_dynamic_smem.find(kernel_key);
            const size_t limit = it == s.max_dynamic_smem.end() ? kDefaultDynamicSmem : static_cast<size_t>(it->second);
            if (dynamic_smem > limit) config = kErrorInvalidValue;
        }
        if (config != kSuccess) return s.last = config;
        seed = s.seed;
        memory.allocations.assign(s.allocations.size(), {});
        size_t i = 0;
        // Workers read this copy without locking; an allocation registered during the launch is
        // not in it. Map order leaves it sorted by base.
        for (const auto &a : s.allocations) memory.allocations[i++] = {a.first, a.second.first};
        workers = workers_locked(s);
    }

    // The largest accepted grid, 0x7fffffff x 65535 x 65535, stays below 2^63, so the product
    // cannot wrap.
    const uint64_t nblocks = uint64_t(grid.x) * grid.y * grid.z;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex fail_mutex;
    Error fail_code = kSuccess;
    std::string fail_report;

    const std::string name = kernel_name(kernel_key);
    auto worker = [&]() {
        BlockContext b;
        b.kernel_name = name.c_str();
        b.memory = &memory;
        StackPool stacks;
        for (;;) {
            // Relaxed is enough: the flag only stops new blocks, and the failure details are read
            // after the joins. Blocks already running on other workers still finish.
            if (failed.load(std::memory_order_relaxed)) return;
            // Each index goes to exactly one worker.
            const uint64_t i = next.fetch_add(1);
            if (i >= nblocks) return;
            init_block(b, grid, block, dynamic_smem, seed, i);
            run_block(b, stacks, body);
            if (b.failed) {
                std::lock_guard<std::mutex> lock(fail_mutex);
                // The first failure recorded wins and later ones are dropped, so with several
                // failing blocks the one reported can depend on timing.
                if (!failed.exchange(true)) {
                    fail_code = b.error;
                    fail_report = b.report;
                }
                return;
            }
        }
    };
    const uint64_t nworkers = std::min<uint64_t>(nblocks, static_cast<uint64_t>(workers));
    // A single worker runs on the calling thread.
    if (nworkers <= 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        // Each thread copies the closure, but its captures are references, so all share one
        // counter and one failure record.
        for (uint64_t w = 0; w < nworkers; ++w) pool.emplace_back(worker);
        for (std::thread &t : pool) t.join();
    }

    if (!failed) return kSuccess;
    std::fprintf(stderr, "cuda_emu: kernel failed: %s\n", fail_report.c_str());
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sticky = s.last = fail_code;
    s.report = fail_report;
    return kSuccess;  // like the runtime, an execution error surfaces at a later call
}

}  // namespace detail
}  // namespace cuda_emu
