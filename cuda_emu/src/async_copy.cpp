// cp.async (16 bytes, global to shared), commit_group, wait_group and
// fence.proxy.async. Copies land at the wait that drains their group: a read of
// the destination before that wait sees the old bytes, as it may on hardware.
#include <cstdio>
#include <cstring>
#include <string>

#include "block_context.h"

namespace cuda_emu {

namespace {
void land(BlockContext &b, ThreadState &t, const std::vector<PendingCopy> &group) {
    for (const PendingCopy &c : group) {
        if (c.src_bytes > 0) std::memcpy(c.dst, c.src, static_cast<size_t>(c.src_bytes));
        if (c.src_bytes < 16) std::memset(c.dst + c.src_bytes, 0, static_cast<size_t>(16 - c.src_bytes));
        // Written by the generic proxy: a wgmma may read it only after this
        // thread's fence.proxy.async.
        const auto chunk = static_cast<uint32_t>((c.dst - b.window) / 16);
        b.unfenced_writer[chunk] = static_cast<int16_t>(t.tid);
        t.landed_chunks.push_back(chunk);
    }
}
}  // namespace

void cp_async_16(void *smem_dst, const void *gmem_src, int src_bytes) {
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    auto dst = static_cast<char *>(smem_dst);
    if (dst < b.window + 1024 || dst + 16 > b.window + b.window_bytes)
        fault(kErrorIllegalAddress, "cp.async destination is outside the block's shared memory");
    if ((dst - b.window) % 16 != 0) fault(kErrorIllegalAddress, "cp.async destination is not 16-byte aligned");
    if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0) fault(kErrorIllegalAddress, "cp.async source is not 16-byte aligned");
    if (src_bytes > 0 && !inside_allocation(gmem_src, static_cast<size_t>(src_bytes))) {
        char where[64];
        std::snprintf(where, sizeof where, "%p", gmem_src);
        fault(kErrorIllegalAddress, std::string("cp.async reads global address ") + where + ", outside every live allocation");
    }
    if (src_bytes != 0 && src_bytes != 16) fault(kErrorIllegalInstruction, "cp.async src-size must be 0 or 16, got " + std::to_string(src_bytes));
    t.open_copies.push_back(PendingCopy{dst, static_cast<const char *>(gmem_src), src_bytes});
}

void cp_async_commit() {
    ThreadState &t = current_thread();
    t.copy_groups.push_back(std::move(t.open_copies));
    t.open_copies.clear();
}

void cp_async_wait(int pending_groups) {
    if (pending_groups < 0) fault(kErrorIllegalInstruction, "cp.async.wait_group with a negative count");
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    while (static_cast<int>(t.copy_groups.size()) > pending_groups) {
        land(b, t, t.copy_groups.front());
        t.copy_groups.pop_front();
    }
    yield_current();
}

void fence_proxy_async() {
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    for (uint32_t chunk : t.landed_chunks)
        if (b.unfenced_writer[chunk] == t.tid) b.unfenced_writer[chunk] = -1;
    t.landed_chunks.clear();
}

void copies_on_exit(ThreadState &t) {
    // The hardware completes outstanding copies before the block retires; the
    // data is then useless, so no check is needed here.
    BlockContext &b = current_block();
    if (!t.open_copies.empty()) cp_async_commit();
    while (!t.copy_groups.empty()) {
        land(b, t, t.copy_groups.front());
        t.copy_groups.pop_front();
    }
}

}  // namespace cuda_emu
