// cp.async (16 bytes, global to shared), commit_group, wait_group and
// fence.proxy.async. A committed group lands at a point the seed picks between
// its commit and the wait that drains it (at any thread's sync point), so a
// read of the destination before that wait may see old or new bytes, as on
// hardware; the hazard checker reports any access to it in that interval.
#include <cstring>
#include <string>

#include "block_context.h"

namespace cuda_emu {

namespace {
void land(const std::vector<PendingCopy> &group) {
    for (const PendingCopy &c : group) {
        if (c.src_bytes > 0) std::memcpy(c.dst, c.src, static_cast<size_t>(c.src_bytes));
        if (c.src_bytes < 16) std::memset(c.dst + c.src_bytes, 0, static_cast<size_t>(16 - c.src_bytes));
    }
}

// At the covering wait the writes are performed for the copier. They are
// generic-proxy writes: a wgmma may read them only after the copier's
// fence.proxy.async.
void complete(BlockContext &b, ThreadState &t, const std::vector<PendingCopy> &group) {
    for (const PendingCopy &c : group) {
        const auto addr = static_cast<uint32_t>(c.dst - b.window);
        if (b.hz.on) {
            hazard_copy_complete(b, t.tid, addr);
        } else {
            b.unfenced_writer[addr / 16] = static_cast<int16_t>(t.tid);
            t.landed_chunks.push_back(addr / 16);
        }
    }
}

void unlist(BlockContext &b, size_t i) {
    b.threads[static_cast<size_t>(b.copy_threads[i])].copy_listed = false;
    b.copy_threads[i] = b.copy_threads.back();
    b.copy_threads.pop_back();
}

// Completes the oldest committed groups of t until at most `pending` remain.
void drain(BlockContext &b, ThreadState &t, size_t pending) {
    while (t.copy_groups.size() > pending) {
        if (t.landed_groups == 0) land(t.copy_groups.front());
        else --t.landed_groups;
        complete(b, t, t.copy_groups.front());
        t.copy_groups.pop_front();
    }
}
}  // namespace

void copies_progress(BlockContext &b) {
    while (!b.copy_threads.empty()) {
        const size_t i = static_cast<size_t>(b.rng() % b.copy_threads.size());
        ThreadState &t = b.threads[static_cast<size_t>(b.copy_threads[i])];
        if (t.landed_groups >= t.copy_groups.size()) {
            unlist(b, i);
            continue;
        }
        // A thread's groups complete in commit order: the oldest not yet landed lands.
        land(t.copy_groups[t.landed_groups]);
        ++t.landed_groups;
        return;
    }
}

void cp_async_16(void *smem_dst, const void *gmem_src, int src_bytes) {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    auto dst = static_cast<char *>(smem_dst);
    if (dst < b.window + 1024 || dst + 16 > b.window + b.window_bytes)
        fault(kErrorIllegalAddress, "cp.async destination is outside the block's shared memory");
    if ((dst - b.window) % 16 != 0) fault(kErrorIllegalAddress, "cp.async destination is not 16-byte aligned");
    if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0) fault(kErrorIllegalAddress, "cp.async source is not 16-byte aligned");
    if (src_bytes > 0 && !b.memory->allocations.empty())
        check_global_access(b, gmem_src, static_cast<size_t>(src_bytes), "cp.async source read", nullptr);
    if (src_bytes != 0 && src_bytes != 16) fault(kErrorIllegalInstruction, "cp.async src-size must be 0 or 16, got " + std::to_string(src_bytes));
    if (b.hz.on) hazard_copy_issue(b, t.tid, static_cast<uint32_t>(dst - b.window));
    t.open_copies.push_back(PendingCopy{dst, static_cast<const char *>(gmem_src), src_bytes});
}

void cp_async_commit() {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    t.copy_groups.push_back(std::move(t.open_copies));
    t.open_copies.clear();
    if (!t.copy_listed) {
        t.copy_listed = true;
        b.copy_threads.push_back(t.tid);
    }
}

void cp_async_wait(int pending_groups) {
    const EmulatorCode in_emulator;
    if (pending_groups < 0) fault(kErrorIllegalInstruction, "cp.async.wait_group with a negative count");
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    drain(b, t, static_cast<size_t>(pending_groups));
    yield_current();
}

void fence_proxy_async() {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    if (b.hz.on) hazard_fence_proxy(b, t.tid);
    for (uint32_t chunk : t.landed_chunks)
        if (b.unfenced_writer[chunk] == t.tid) b.unfenced_writer[chunk] = -1;
    t.landed_chunks.clear();
}

void copies_on_exit(ThreadState &t) {
    // The hardware completes outstanding copies before the block retires; the
    // data is then useless, so no check is needed here.
    BlockContext &b = current_block();
    if (!t.open_copies.empty()) cp_async_commit();
    drain(b, t, 0);
}

}  // namespace cuda_emu
