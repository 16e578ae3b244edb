// Shared-memory hazard checker of one block: happens-before between the block's
// threads (vector clocks joined at bar.sync / bar.arrive and bar.warp.sync), a
// shadow of every shared byte's last write and reads, the bytes that an
// asynchronous copy or a warp-group MMA may still touch, and the proxy state of
// generic writes that a wgmma may read. The primitives call in here; a broken
// rule ends the launch with a report naming the rule, both threads, both
// accesses and the address.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace cuda_emu {

struct BlockContext;
struct ThreadState;

// What touched a shared byte, for reports.
enum class Access : uint8_t { kNone, kLoad, kStore, kCopy, kStmatrix, kMmaRead };

struct ByteShadow {
    uint64_t write = 0;  // epoch of the last write: (thread + 1) << 40 | clock, 0 if none
    uint64_t read = 0;   // epoch of the last read, or kSharedReads | index of a read clock vector
    uint32_t fences = 0; // the writer's count of fence.proxy.async when it wrote
    Access write_kind = Access::kNone;
    Access read_kind = Access::kNone;
};

// The checker's large tables are mapped directly: taken from and returned to
// malloc, they would move the allocator's mmap threshold and so change where
// later host allocations (the tensors a kernel reads) are placed.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U> &) {}
    T *allocate(size_t n) {
        void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) { munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const MappedAllocator<U> &) const { return false; }
};
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

struct HazardState {
    bool on = false;
    int nthreads = 0;
    int nwarpgroups = 0;
    size_t nchunks = 0;                    // 16-byte chunks of the shared window
    MappedVector<uint64_t> clocks;         // nthreads x nthreads vector clocks, row per thread
    std::vector<uint64_t> barrier_clock[16];
    MappedVector<ByteShadow> shadow;       // per byte of the shared window
    size_t dirty_lo = 0, dirty_hi = 0;     // bytes of the shadow that are not clear
    std::vector<std::vector<uint64_t>> read_clocks;  // concurrent readers of one byte
    std::vector<int16_t> copy_in_flight;   // per chunk: thread whose cp.async to it is not yet waited for, or -1
    std::vector<uint16_t> mma_in_flight;   // per chunk: wgmmas issued and not yet waited for that read it
    MappedVector<uint64_t> mma_read;       // per warp group and chunk: serial + 1 of the last wgmma that read it
    // Per thread: its fence.proxy.async count and its own clock at each fence.
    std::vector<uint32_t> fence_count;
    std::vector<std::vector<uint64_t>> fence_clocks;
    // Per thread: (highest wgmma serial retired, clock) at each wgmma.wait_group.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> mma_waits;
};

// into[u] = max(into[u], from[u]) for u < n: the join of two vector clocks.
// Clocks stay below 2^63, so the signed comparison the vector units have is exact.
void join_clocks(uint64_t *into, const uint64_t *from, size_t n);

// Whether checking is on for new launches (CUDA_EMU_HAZARD_CHECKS=0 turns it off).
bool hazard_checks_enabled();

void hazard_begin_block(BlockContext &b);

// Ordering points.
void hazard_release(BlockContext &b, int tid, std::vector<uint64_t> &into);  // joins tid's clock, advances it
void hazard_acquire(BlockContext &b, int tid, const std::vector<uint64_t> &from);
void hazard_warp_sync(BlockContext &b, int warp, uint32_t mask);
void hazard_fence_proxy(BlockContext &b, int tid);

// Plain loads and stores, and stmatrix rows.
void hazard_access(BlockContext &b, int tid, uint32_t addr, uint32_t bytes, bool write, Access kind, const void *pc);

// cp.async: issue (the destination is in flight from here) and completion at
// the wait that covers it (the write is performed by then).
void hazard_copy_issue(BlockContext &b, int tid, uint32_t addr);
void hazard_copy_complete(BlockContext &b, int tid, uint32_t addr);

// What the issuing threads of one wgmma had seen when they issued it: the
// join of their clocks, and per issuing thread (rank in the warp group) its
// own clock and fence.proxy.async count at its issue.
struct MmaIssue {
    const std::vector<uint64_t> &clock;
    const uint64_t *own_clock;
    const uint32_t *own_fences;
};

// wgmma operand reads: in flight from the first thread's issue until the
// first wait that retires the instruction; checked against earlier writes and
// the proxy rule once the whole warp group has issued.
void hazard_mma_begin(BlockContext &b, int wg, uint64_t serial, const std::vector<uint32_t> &addrs,
                      std::vector<uint32_t> &chunks_out);
void hazard_mma_check(BlockContext &b, int wg, uint64_t serial, const MmaIssue &issue, const std::vector<uint32_t> &addrs);
void hazard_mma_retire(BlockContext &b, int wg, uint64_t serial, const std::vector<uint32_t> &chunks);
void hazard_mma_waited(BlockContext &b, int tid, uint64_t highest_serial);

uint64_t hazard_own_clock(const BlockContext &b, int tid);

}  // namespace cuda_emu
