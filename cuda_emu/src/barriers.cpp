// bar.sync / bar.arrive: 16 hardware barriers per block. A barrier completes
// when `count` threads have arrived; `sync` waits for that, `arrive` does not.
#include <algorithm>
#include <string>

#include "block_context.h"

namespace cuda_emu {

namespace {
NamedBarrier &checked_barrier(int id, int count, bool is_sync) {
    BlockContext &b = current_block();
    if (id < 0 || id > 15) fault(kErrorIllegalInstruction, "barrier id " + std::to_string(id) + " outside 0..15");
    if (count <= 0 || count % 32 != 0 || count > b.nthreads)
        fault(kErrorIllegalInstruction, "barrier " + std::to_string(id) + " with thread count " + std::to_string(count) +
                                            " (must be a positive multiple of 32, at most the block's " +
                                            std::to_string(b.nthreads) + ")");
    // __syncthreads uses barrier 0 for the whole block; sharing it with a named
    // barrier of another count corrupts both.
    if (id == 0 && (!is_sync || count != b.nthreads))
        fault(kErrorIllegalInstruction, "barrier 0 is reserved for __syncthreads (bar.sync 0 with all threads)");
    NamedBarrier &nb = b.barriers[id];
    if (nb.arrived > 0 && nb.count != count)
        fault(kErrorIllegalInstruction, "barrier " + std::to_string(id) + " used with count " + std::to_string(count) +
                                            " while " + std::to_string(nb.arrived) + " threads wait with count " +
                                            std::to_string(nb.count));
    return nb;
}

// Counts the caller; true when this arrival completed the barrier. The
// caller's earlier accesses are released to the barrier; at completion the
// threads that sync (not those that only arrive) acquire what all released.
bool arrive(int id, NamedBarrier &nb, int count, bool caller_syncs) {
    BlockContext &b = current_block();
    HazardState &h = b.hz;
    ThreadState &self = current_thread();
    if (h.on) hazard_release(b, self.tid, h.barrier_clock[id]);
    if (nb.arrived == 0) nb.count = count;
    if (++nb.arrived < nb.count) return false;
    if (h.on) {
        for (ThreadState *t : nb.waiters) hazard_acquire(b, t->tid, h.barrier_clock[id]);
        if (caller_syncs) hazard_acquire(b, self.tid, h.barrier_clock[id]);
        std::fill(h.barrier_clock[id].begin(), h.barrier_clock[id].end(), 0);
    }
    for (ThreadState *t : nb.waiters) wake(t);
    nb.waiters.clear();
    nb.arrived = 0;
    return true;
}
}  // namespace

std::string describe_barrier_wait(const BlockContext &b, int id) {
    const NamedBarrier &nb = b.barriers[id];
    if (id == 0) return "at __syncthreads (barrier 0, count " + std::to_string(nb.count) + "), " +
                        std::to_string(nb.arrived) + " of " + std::to_string(nb.count) + " arrived";
    return "at named barrier " + std::to_string(id) + " (count " + std::to_string(nb.count) + "), " +
           std::to_string(nb.arrived) + " of " + std::to_string(nb.count) + " arrived";
}

void bar_sync(int id, int count) {
    const EmulatorCode in_emulator;
    NamedBarrier &nb = checked_barrier(id, count, true);
    if (arrive(id, nb, count, true)) {
        yield_current();
        return;
    }
    nb.waiters.push_back(&current_thread());
    block_current(ThreadState::Wait::kBarrier, id);
}

void bar_arrive(int id, int count) {
    const EmulatorCode in_emulator;
    NamedBarrier &nb = checked_barrier(id, count, false);
    arrive(id, nb, count, false);
    yield_current();
}

void syncthreads() { bar_sync(0, current_block().nthreads); }

}  // namespace cuda_emu
