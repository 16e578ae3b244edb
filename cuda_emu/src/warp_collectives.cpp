// Warp collectives: shfl.sync.bfly, bar.warp.sync, vote.sync.all and stmatrix. Every lane named
// by the member mask must reach the same instruction; the last one to arrive
// performs it for the warp.
#include <cstdio>
#include <cstring>
#include <string>

#include "block_context.h"

namespace cuda_emu {

namespace {
// Used only to build fault and wait messages. An idle collective, whose kind is kNone, falls to
// the default and prints as "nothing".
const char *kind_name(WarpCollective::Kind k) {
    switch (k) {
        case WarpCollective::kShfl: return "shfl.sync.bfly";
        case WarpCollective::kShflIdx: return "shfl.sync.idx";
        case WarpCollective::kSyncwarp: return "bar.warp.sync";
        case WarpCollective::kStmatrix: return "stmatrix.sync.aligned.x4";
        case WarpCollective::kVoteAll: return "vote.sync.all.pred";
        default: return "nothing";
    }
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The last warp of a block may be partial: with 40 threads, warp 1 starts at 32, n is 8 and the
// mask is 0xff. A full warp is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t warp_lanes_present(const BlockContext &b, int warp) {
    const int first = warp * 32;
    const int n = std::min(32, b.nthreads - first);
    return n == 32 ? 0xffffffffu : ((1u << n) - 1u);
}

// Registers the caller's arrival; returns its warp once every lane in the mask is in.
WarpCollective *arrive(WarpCollective::Kind kind, uint32_t mask, int lane_mask, int width) {
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    const int warp = t.tid / 32, lane = t.tid % 32;
    WarpCollective &w = b.warps[warp];
    const std::string where = std::string(kind_name(kind)) + " of warp " + std::to_string(warp);
    // The caller must name itself, or its arrival bit would lie outside the mask and arrived could
    // never equal mask.
    if (!(mask >> lane & 1u)) fault(kErrorIllegalInstruction, where + ": lane " + std::to_string(lane) + " is not in its member mask " + hex(mask));
    if (mask & ~warp_lanes_present(b, warp)) fault(kErrorIllegalInstruction, where + ": member mask " + hex(mask) + " names lanes the block does not have");
    // An exited lane can no longer arrive, so waiting for it would never end. The opposite order,
    // a lane exiting while others already wait, is caught in warp_on_exit.
    for (int l = 0; l < 32; ++l)
        if ((mask >> l & 1u) && b.threads[warp * 32 + l].exited)
            fault(kErrorIllegalInstruction, where + ": lane " + std::to_string(l) + " named in mask " + hex(mask) + " has exited");
    // The first lane to arrive fixes the parameters and every later one must match them exactly.
    // The value slots are not cleared here, so slots of lanes outside the mask may hold leftovers
    // from an earlier collective.
    if (w.arrived == 0) {
        w.kind = kind;
        w.mask = mask;
        w.lane_mask = lane_mask;
        w.width = width;
        w.waiters.clear();
    } else if (w.kind != kind || w.mask != mask || w.lane_mask != lane_mask || w.width != width) {
        fault(kErrorIllegalInstruction, "warp " + std::to_string(warp) + ": lane " + std::to_string(lane) + " executes " +
                                            kind_name(kind) + " (mask " + hex(mask) + ") while other lanes wait in " +
                                            kind_name(w.kind) + " (mask " + hex(w.mask) + ")");
    }
    // A lane's bit stays set until finish clears it, so a second arrival faults before the caller
    // can overwrite its deposited operand.
    if (w.arrived >> lane & 1u) fault(kErrorIllegalInstruction, where + ": lane " + std::to_string(lane) + " arrived twice");
    w.arrived |= 1u << lane;
    // The caller's operands are not stored yet at this point. Each entry point must write its
    // lane's slots after this returns and before wait_or_complete, because the last lane performs
    // the operation there.
    return &w;
}

// Frees the collective for reuse. The results already sit in each thread's shfl_result or in
// shared memory, so a woken lane may start the next collective before the others have read theirs.
// A zero arrived is what tells arrive to accept new parameters.
void finish(WarpCollective &w) {
    w.arrived = 0;
    w.kind = WarpCollective::kNone;
    for (ThreadState *t : w.waiters) wake(t);
    w.waiters.clear();
}

// Parks the caller until the collective is complete (or completes it).
void wait_or_complete(WarpCollective &w, int warp, void (*perform)(BlockContext &, WarpCollective &, int)) {
    // A mask that names only the caller is complete at once, so such a lane never parks.
    if (w.arrived == w.mask) {
        perform(current_block(), w, warp);
        finish(w);
        yield_current();
        return;
    }
    // The thread must be queued before it blocks, since finish wakes only the threads it finds in
    // waiters. Callers read shfl_result as soon as this returns, so they rely on being resumed
    // after the operation was performed.
    w.waiters.push_back(&current_thread());
    block_current(ThreadState::Wait::kWarp, warp);
}

// Lanes exchange values by XOR of the lane number, limited at the top of the caller's segment.
// With width 8 segmask is 24, so lane 10 has max_lane 15 and lane 2 has max_lane 7.
void perform_shfl(BlockContext &b, WarpCollective &w, int warp) {
    // shfl.sync.bfly with c = ((32 - width) << 8) | 0x1f.
    const uint32_t segmask = static_cast<uint32_t>(32 - w.width) & 0x1f;
    for (int lane = 0; lane < 32; ++lane) {
        if (!(w.mask >> lane & 1u)) continue;
        const int max_lane = (lane & static_cast<int>(segmask)) | (0x1f & ~static_cast<int>(segmask));
        int j = lane ^ (w.lane_mask & 0x1f);
        // Only the upper bound is tested. With width 8 and lane_mask 8, lane 2 computes 10, which
        // exceeds 7, and gets its own value back, while lane 10 computes 2 and does read the lower
        // segment.
        if (j > max_lane) j = lane;
        // A source outside the mask deposited nothing for this collective, so its slot could only
        // give a stale value.
        if (!(w.mask >> j & 1u))
            fault(kErrorIllegalInstruction, "shfl.sync.bfly of warp " + std::to_string(warp) + ": lane " +
                                                std::to_string(lane) + " reads lane " + std::to_string(j) +
                                                ", which is not in the member mask " + hex(w.mask));
        // Results go to the threads and not back into w.value, so lanes handled later in the loop
        // still read the original inputs.
        b.threads[warp * 32 + lane].shfl_result = w.value[j];
    }
}

void perform_shfl_idx(BlockContext &b, WarpCollective &w, int warp) {
    // shfl.sync.idx with c = ((32 - width) << 8) | 0x1f: the source lane is taken
    // inside the caller's segment.
    for (int lane = 0; lane < 32; ++lane) {
        if (!(w.mask >> lane & 1u)) continue;
        // Width is a power of two, so width - 1 masks the position within a segment. With width 8
        // and source 3, lane 13 reads (13 & ~7) | 3 = 11; a source of 9 wraps to 1 and makes it
        // read lane 9.
        const int j = (lane & ~(w.width - 1)) | (w.lane_mask & (w.width - 1));
        if (!(w.mask >> j & 1u))
            fault(kErrorIllegalInstruction, "shfl.sync.idx of warp " + std::to_string(warp) + ": lane " +
                                                std::to_string(lane) + " reads lane " + std::to_string(j) +
                                                ", which is not in the member mask " + hex(w.mask));
        b.threads[warp * 32 + lane].shfl_result = w.value[j];
    }
}

void perform_vote_all(BlockContext &b, WarpCollective &w, int warp) {
    // True in every member lane when the predicate is true in every member lane.
    uint32_t all = 1;
    // vote_all_sync deposits exactly 0 or 1, which is why a bitwise AND works as a logical one.
    // The reduction must finish before the second loop hands the result out.
    for (int lane = 0; lane < 32; ++lane)
        if (w.mask >> lane & 1u) all &= w.value[lane];
    for (int lane = 0; lane < 32; ++lane)
        if (w.mask >> lane & 1u) b.threads[warp * 32 + lane].shfl_result = all;
}

void perform_stmatrix(BlockContext &b, WarpCollective &w, int warp) {
    // Row r of matrix i goes to the address of lane 8 i + r and is made of
    // register i of lanes 4 r .. 4 r + 3.
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < 8; ++r) {
            // A lane's address and its registers serve different rows. Lane 10 gives the address
            // of row 2 of matrix 1, while its four registers become word 2 of row 2 in each of the
            // four matrices.
            const uint32_t addr = w.addr[8 * i + r];
            // Rows are checked and stored one at a time, so the rows before a bad address have
            // already been written when the fault is raised.
            if (addr % 16 != 0 || addr < 1024 || addr + 16 > b.window_bytes)
                fault(kErrorIllegalAddress, "stmatrix of warp " + std::to_string(warp) + ": row address " +
                                                std::to_string(addr) + " of lane " + std::to_string(8 * i + r) +
                                                " is not a 16-byte aligned address of the block's shared memory");
            // The row is a generic-proxy store by the lane that gave its address.
            if (b.hz.on) hazard_access(b, warp * 32 + 8 * i + r, addr, 16, true, Access::kStmatrix, nullptr);
            uint32_t row[4];
            for (int q = 0; q < 4; ++q) row[q] = w.regs[4 * r + q][i];
            std::memcpy(b.window + addr, row, 16);
        }
    }
}
}  // namespace

// Builds the text for a lane stuck in a collective. With mask 0xf and arrived 0x5 the missing
// lanes are "1,3". It is meaningful only while a collective is pending, because finish leaves the
// old mask in place.
std::string describe_warp_wait(const BlockContext &b, int warp) {
    const WarpCollective &w = b.warps[warp];
    std::string missing;
    for (int l = 0; l < 32; ++l)
        if ((w.mask >> l & 1u) && !(w.arrived >> l & 1u)) missing += (missing.empty() ? "" : ",") + std::to_string(l);
    return std::string("in ") + kind_name(w.kind) + " of warp " + std::to_string(warp) + " (mask " + hex(w.mask) +
           "), lanes missing: " + missing;
}

uint32_t shfl_xor_sync(uint32_t mask, uint32_t value, int lane_mask, int width) {
    const EmulatorCode in_emulator;
    // The segment arithmetic in the perform functions holds only for powers of two. For 24, width
    // & (width - 1) is 16, so it is refused.
    if (width <= 0 || width > 32 || (width & (width - 1)))
        fault(kErrorIllegalInstruction, "shfl width " + std::to_string(width) + " is not a power of two up to 32");
    WarpCollective &w = *arrive(WarpCollective::kShfl, mask, lane_mask, width);
    ThreadState &t = current_thread();
    w.value[t.tid % 32] = value;
    wait_or_complete(w, t.tid / 32, perform_shfl);
    return t.shfl_result;
}

// The bits are copied, not converted, so 1.5f, negative zero and NaN payloads pass through the
// integer version unchanged.
float shfl_xor_sync(uint32_t mask, float value, int lane_mask, int width) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = shfl_xor_sync(mask, bits, lane_mask, width);
    float r;
    std::memcpy(&r, &bits, 4);
    return r;
}

int shfl_xor_sync(uint32_t mask, int value, int lane_mask, int width) {
    return static_cast<int>(shfl_xor_sync(mask, static_cast<uint32_t>(value), lane_mask, width));
}

int shfl_sync(uint32_t mask, int value, int src_lane, int width) {
    const EmulatorCode in_emulator;
    if (width <= 0 || width > 32 || (width & (width - 1)))
        fault(kErrorIllegalInstruction, "shfl width " + std::to_string(width) + " is not a power of two up to 32");
    // The source lane travels in the lane_mask field, so arrive also enforces that all
    // participating lanes ask for the same source.
    WarpCollective &w = *arrive(WarpCollective::kShflIdx, mask, src_lane, width);
    ThreadState &t = current_thread();
    w.value[t.tid % 32] = static_cast<uint32_t>(value);
    wait_or_complete(w, t.tid / 32, perform_shfl_idx);
    return static_cast<int>(t.shfl_result);
}

bool vote_all_sync(uint32_t mask, bool predicate) {
    const EmulatorCode in_emulator;
    WarpCollective &w = *arrive(WarpCollective::kVoteAll, mask, 0, 32);
    ThreadState &t = current_thread();
    w.value[t.tid % 32] = predicate ? 1u : 0u;
    wait_or_complete(w, t.tid / 32, perform_vote_all);
    return t.shfl_result != 0;
}

// bar.warp.sync orders the memory accesses of the participating lanes.
void syncwarp(uint32_t mask) {
    const EmulatorCode in_emulator;
    // No operand is deposited, so the rendezvous itself is the whole effect unless the hazard
    // checker is on; then the last lane records the ordering for the members of the mask.
    WarpCollective &w = *arrive(WarpCollective::kSyncwarp, mask, 0, 32);
    wait_or_complete(w, current_thread().tid / 32, [](BlockContext &b, WarpCollective &c, int warp) {
        if (b.hz.on) hazard_warp_sync(b, warp, c.mask);
    });
}

void stmatrix_x4(uint32_t smem_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
    const EmulatorCode in_emulator;
    // .aligned: the whole warp executes it.
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    // The instruction takes no mask, so the lanes the block has in this warp become the members.
    // One that has already exited makes arrive fault.
    WarpCollective &w = *arrive(WarpCollective::kStmatrix, warp_lanes_present(b, t.tid / 32), 0, 32);
    const int lane = t.tid % 32;
    w.addr[lane] = smem_addr;
    w.regs[lane][0] = r0;
    w.regs[lane][1] = r1;
    w.regs[lane][2] = r2;
    w.regs[lane][3] = r3;
    wait_or_complete(w, t.tid / 32, perform_stmatrix);
}

void warp_on_exit(ThreadState &t) {
    BlockContext &b = current_block();
    const WarpCollective &w = b.warps[t.tid / 32];
    const int lane = t.tid % 32;
    // A lane that has arrived, or that the mask does not name, may leave without holding anyone
    // up. Only a member still owed to a pending collective is an error.
    if (w.arrived != 0 && (w.mask >> lane & 1u) && !(w.arrived >> lane & 1u))
        fault(kErrorIllegalInstruction, std::string("lane ") + std::to_string(lane) + " exits while its warp waits for it in " +
                                            kind_name(w.kind) + " (mask " + hex(w.mask) + ")");
}

}  // namespace cuda_emu
