// State of one running thread block: its fibers, shared window, barriers and the
// in-flight state of warp collectives, asynchronous copies and warp-group MMAs.
// Only the scheduler thread that runs the block touches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cuda_emu/device.h"
#include "fiber.h"
#include "hazards.h"

namespace cuda_emu {

// A rule of the hardware was broken; ends the launch with this message.
struct EmuFault : std::runtime_error {
    Error code;
    EmuFault(Error c, const std::string &m) : std::runtime_error(m), code(c) {}
};
struct TrapSignal {};

struct PendingCopy {
    char *dst;
    const char *src;
    int src_bytes;
};

// One wgmma issued by one thread; its result lands in the registers at the wait.
struct PendingMma {
    uint64_t serial;          // position in the warp group's instruction stream
    int group = -1;           // commit group, -1 while uncommitted
    std::vector<float *> regs;
    std::vector<float> old;   // accumulator values captured at issue
    std::vector<int64_t> chain;        // >= 0: the input is the result of that earlier serial
    std::vector<int64_t> chain_index;  // ... at this register index
    std::vector<float> result;
    bool executed = false;
};

// Per accumulator register (its address): the serial of the youngest wgmma of
// the thread that writes it. Entries are never removed: a serial that is no
// longer pending means no pending wgmma writes the register, since wgmmas
// retire in issue order. Open addressing, so a lookup allocates nothing.
struct RegisterWriters {
    std::vector<std::pair<const float *, uint64_t>> slots;  // (nullptr, _) is empty
    size_t used = 0;

    static size_t hash(const float *p) { return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 2) * 0x9E3779B97F4A7C15ull >> 20); }
    const uint64_t *find(const float *p) const {
        if (slots.empty()) return nullptr;
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(p) & mask;; i = (i + 1) & mask) {
            if (slots[i].first == p) return &slots[i].second;
            if (slots[i].first == nullptr) return nullptr;
        }
    }
    void set(const float *p, uint64_t serial) {
        if (2 * (used + 1) > slots.size()) grow();
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(p) & mask;; i = (i + 1) & mask) {
            if (slots[i].first == p) { slots[i].second = serial; return; }
            if (slots[i].first == nullptr) { slots[i] = {p, serial}; ++used; return; }
        }
    }
    void grow() {
        std::vector<std::pair<const float *, uint64_t>> old(std::max<size_t>(256, 2 * slots.size()), {nullptr, 0});
        old.swap(slots);
        used = 0;
        for (const auto &e : old)
            if (e.first) set(e.first, e.second);
    }
};

struct ThreadState {
    int tid = 0;              // linear index in the block
    Dim3 idx;
    Fiber fiber;
    bool exited = false;
    bool blocked = false;
    // What a blocked thread waits for, turned into words only for a deadlock report.
    enum class Wait { kNone, kBarrier, kWarp, kWgmma } wait = Wait::kNone;
    int wait_arg = 0;

    // cp.async
    std::vector<PendingCopy> open_copies;
    std::deque<std::vector<PendingCopy>> copy_groups;
    size_t landed_groups = 0;             // the oldest groups whose bytes have landed, not yet waited for
    bool copy_listed = false;             // in BlockContext::copy_threads
    std::vector<uint32_t> landed_chunks;  // 16-byte shared chunks landed and not yet proxy-fenced

    // wgmma
    bool wgmma_fence_needed = true;
    uint64_t wgmma_issued = 0;
    int wgmma_groups_committed = 0;
    std::deque<PendingMma> mmas;
    std::vector<PendingMma> spare_mmas;  // retired records, reused for their buffers
    RegisterWriters mma_writers;

    // collective results
    uint32_t shfl_result = 0;

    // Depth of emulator code the thread is in. Its plain accesses there are the
    // emulator's own (library code that a kernel's unit also instantiated, and
    // so instrumented, may run them), not the kernel's.
    int in_emulator = 0;
};

// The instruction all lanes of a warp must reach together.
struct WarpCollective {
    enum Kind { kNone, kShfl, kShflIdx, kSyncwarp, kStmatrix, kVoteAll } kind = kNone;
    uint32_t mask = 0;
    uint32_t arrived = 0;
    int lane_mask = 0;
    int width = 32;
    uint32_t value[32];
    uint32_t addr[32];
    uint32_t regs[32][4];
    std::vector<ThreadState *> waiters;
};

struct NamedBarrier {
    int count = 0;
    int arrived = 0;
    std::vector<ThreadState *> waiters;
};

// One wgmma of a warp group, filled in as its 128 threads issue it.
struct MmaInstruction {
    uint64_t serial = 0;
    bool rs = false;
    MmaElement type = MmaElement::kBF16;
    int n = 0;
    MmaMajor major_a = MmaMajor::kK, major_b = MmaMajor::kK;
    uint64_t desc_a = 0, desc_b = 0;
    bool scale_d = true;
    int issued = 0;
    uint32_t a_regs[128][4];
    PendingMma *slot[128] = {};
    bool executed = false;
    std::vector<uint64_t> issue_clock;   // joined clocks of the issuing threads (hazard checks)
    uint64_t issuer_clock[128] = {};     // each issuer's own clock at its issue
    uint32_t issuer_fences[128] = {};    // ... and its fence.proxy.async count
    std::vector<uint32_t> a_addr, b_addr;  // operand element addresses, resolved at issue
    std::vector<uint32_t> chunks;          // 16-byte chunks the operands read (hazard checks)
};

struct WarpGroupState {
    uint64_t next_serial = 0;                 // serial of instructions[0]
    std::deque<MmaInstruction> instructions;  // issued by some but not all threads
    std::deque<MmaInstruction> issued;        // issued by all, not yet retired by a wait
    std::vector<ThreadState *> waiters;
};

// Global memory of the running launch: the allocations live when it began,
// sorted by base (none: accesses are not checked), and what kernel code reads
// that is no global memory: the parameter space and the launch's closure.
struct LaunchMemory {
    std::vector<std::pair<uintptr_t, size_t>> allocations;
    uintptr_t param_lo = 0, param_hi = 0;
    uintptr_t body_lo = 0, body_hi = 0;
};

struct BlockContext {
    Dim3 block_idx, block_dim, grid_dim;
    int nthreads = 0;
    std::vector<ThreadState> threads;

    std::vector<char> window_storage;  // shared window, aligned to 1024 inside
    char *window = nullptr;            // shared address 0
    size_t window_bytes = 0;
    size_t dynamic_bytes = 0;
    size_t static_used = 0;
    std::unordered_map<const void *, size_t> static_allocs;
    // Per 16-byte chunk: cp.async writer not yet proxy-fenced, or -1. Used when the
    // hazard checker (which tracks every generic write) is off.
    std::vector<int16_t> unfenced_writer;

    NamedBarrier barriers[16];
    std::vector<WarpCollective> warps;
    std::vector<WarpGroupState> warpgroups;

    std::vector<int> copy_threads;  // threads with committed copies that have not landed
    HazardState hz;
    const LaunchMemory *memory = nullptr;
    // The live allocation the block's last checked global access lay in: most
    // accesses fall in the one before, so they skip the search.
    mutable uintptr_t last_allocation_lo = 0, last_allocation_hi = 0;
    const char *kernel_name = nullptr;

    std::mt19937_64 rng;
    std::vector<ThreadState *> ready;
    ThreadState *current = nullptr;
    FiberContext scheduler_context;

    // Set when the block fails; the scheduler stops running its threads.
    bool failed = false;
    Error error = kSuccess;
    std::string report;

    const std::function<void()> *body = nullptr;
};

// The block whose plain accesses are checked on this host thread, null when no
// block runs.
extern __attribute__((tls_model("initial-exec"))) thread_local BlockContext *access_tls_block;

// A global access by the running thread: faults unless [p, p + bytes) lies in
// one live allocation of the launch, or in what is no global memory (the
// thread's stack, the parameter space). `what` names the access for the report.
void check_global_access(const BlockContext &b, const void *p, size_t bytes, const char *what, const void *pc);

// The block and thread running on this host thread.
BlockContext &current_block();
ThreadState &current_thread();

// Opened first by each primitive a kernel calls: the running thread is in emulator code until it returns.
struct EmulatorCode {
    ThreadState &thread;
    EmulatorCode() : thread(current_thread()) { ++thread.in_emulator; }
    ~EmulatorCode() { --thread.in_emulator; }
    EmulatorCode(const EmulatorCode &) = delete;
    EmulatorCode &operator=(const EmulatorCode &) = delete;
};

// Scheduling operations used by the primitives.
void block_current(ThreadState::Wait wait, int arg);  // park until woken
void wake(ThreadState *t);
void yield_current();                          // a sync point: let the seed pick who runs next
// At every sync point: the seed may land a committed cp.async group or perform an
// issued wgmma of any thread, as the hardware may at any time before the wait.
void copies_progress(BlockContext &b);
void wgmma_progress(BlockContext &b);
[[noreturn]] void fault(Error code, const std::string &message);

std::string describe_thread(const ThreadState &t);
std::string describe_barrier_wait(const BlockContext &b, int id);
std::string describe_warp_wait(const BlockContext &b, int warp);
std::string describe_wgmma_wait(const BlockContext &b, const ThreadState &t);

// Hooks into the per-family state when a thread leaves the kernel.
void copies_on_exit(ThreadState &t);
void wgmma_on_exit(ThreadState &t);
void warp_on_exit(ThreadState &t);

}  // namespace cuda_emu
