// The shared-memory hazard checker. PTX orders the accesses of different
// threads only through barriers (bar.sync / bar.arrive synchronise with a later
// bar.sync on the same barrier) and bar.warp.sync; two accesses to one byte, at
// least one a write, that no chain of these orders are a race: the hardware may
// perform them in either order. Asynchronous operations widen the window: a
// cp.async may write its destination at any time from issue to the wait that
// covers it, a wgmma may read its operands at any time from issue to the wait
// that retires it. Shuffles carry no memory ordering (shfl.sync), so they do not
// order shared accesses here either.
#include "hazards.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_context.h"

namespace cuda_emu {

namespace {
// Tag bit in a ByteShadow's read word: when set, the low bits are an index into read_clocks
// instead of an epoch. Epochs keep the thread above bit 40 and must leave bit 63 clear, or the two
// forms could not be told apart.
constexpr uint64_t kSharedReads = 1ull << 63;
// A clock has to stay below 2^40, otherwise it would spill into the thread field of the packed
// epoch.
constexpr int kClockBits = 40;
constexpr uint64_t kClockMask = (1ull << kClockBits) - 1;
constexpr int kWarpGroup = 128;

// Storing thread + 1 keeps the word nonzero for thread 0, so 0 can mean "no access yet". Thread 2
// at clock 5 packs to 3 << 40 | 5.
uint64_t epoch(int tid, uint64_t clock) { return (static_cast<uint64_t>(tid) + 1) << kClockBits | clock; }
// Gives -1 for an empty word and a meaningless thread for a tagged read word, so callers rule out
// both before using the result.
int epoch_thread(uint64_t e) { return static_cast<int>((e & ~kSharedReads) >> kClockBits) - 1; }
uint64_t epoch_clock(uint64_t e) { return e & kClockMask; }

const char *access_name(Access a) {
    switch (a) {
        case Access::kLoad: return "load";
        case Access::kStore: return "store";
        case Access::kCopy: return "cp.async write";
        case Access::kStmatrix: return "stmatrix store";
        case Access::kMmaRead: return "wgmma operand read";
        default: return "access";
    }
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string kernel_of(const BlockContext &b) { return b.kernel_name ? std::string(" in ") + b.kernel_name : std::string(); }

std::string site(const void *pc) {
    // The cp.async checks pass a null pc, and their reports then leave out the code address.
    if (!pc) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, " (code address %p)", pc);
    return buf;
}

// Entry u of a row is the latest clock of thread u that tid has acquired; entry tid is the
// thread's own current clock.
const uint64_t *row(const BlockContext &b, int tid) { return &b.hz.clocks[static_cast<size_t>(tid) * b.hz.nthreads]; }
uint64_t *row(BlockContext &b, int tid) { return &b.hz.clocks[static_cast<size_t>(tid) * b.hz.nthreads]; }

// True when the access packed in e happens before whatever tid does now. A store by thread 3 at
// clock 1 is unordered for thread 5 while row(5)[3] is 0, and becomes ordered once a join raises
// that entry to 1.
bool ordered_before(const BlockContext &b, uint64_t e, int tid) {
    if (e == 0) return true;
    const int u = epoch_thread(e);
    // A thread's own accesses are ordered by program order, so no clock comparison is needed for
    // them.
    return u == tid || epoch_clock(e) <= row(b, tid)[u];
}

[[noreturn]] void race(const BlockContext &b, int tid, Access now, uint32_t addr, int other, Access then, uint64_t then_clock,
                       const void *pc) {
    const EmulatorCode in_emulator;  // reached from a plain access: the report's strings are the emulator's memory
    fault(kErrorIllegalInstruction,
          "shared-memory race" + kernel_of(b) + ": " + access_name(now) + " of shared address " + hex(addr) + " by thread " +
              std::to_string(tid) + " (sync epoch " + std::to_string(row(b, tid)[tid]) + site(pc) + ") and the " +
              access_name(then) + " of thread " + std::to_string(other) + " (sync epoch " + std::to_string(then_clock) +
              ") are not ordered by any barrier or warp sync; the hardware may perform them in either order");
}

// A wgmma read of warp group wg, serial s, is ordered before tid's access when
// some thread of the group retired it by a wait that happens before the access.
bool mma_read_ordered_before(const BlockContext &b, int wg, uint64_t serial, int tid) {
    const uint64_t *r = row(b, tid);
    for (int k = 0; k < kWarpGroup; ++k) {
        const int t = wg * kWarpGroup + k;
        const auto &waits = b.hz.mma_waits[static_cast<size_t>(t)];
        // hazard_mma_waited keeps the list sorted by serial, so this finds the thread's earliest
        // wait that covers the wgmma. With waits (2, clock 4) and (5, clock 9), serial 3 selects
        // the second, and another thread is ordered after it once it has acquired clock 9.
        auto it = std::lower_bound(waits.begin(), waits.end(), std::make_pair(serial, uint64_t(0)));
        if (it != waits.end() && (t == tid || it->second <= r[t])) return true;
    }
    return false;
}

// How many of thread u's fence.proxy.async happen before the issue of a wgmma
// of warp group wg. Another thread orders u's fences of the epochs it has
// acquired (fences at u's clocks up to the issuers' joined view of u). An
// issuer's own issue follows its earlier fences in program order, but not the
// later ones of the same epoch.
int64_t fences_ordered_before(const BlockContext &b, int wg, int u, const MmaIssue &issue) {
    const std::vector<uint64_t> &clocks = b.hz.fence_clocks[static_cast<size_t>(u)];
    const uint64_t view = issue.clock[static_cast<size_t>(u)];
    // Fence clocks are appended in non-decreasing order, so the position is the number of fences
    // at or before the view: clocks 1, 1, 3 with view 2 give 2.
    const auto seen = static_cast<int64_t>(std::upper_bound(clocks.begin(), clocks.end(), view) - clocks.begin());
    const int rank = u - wg * kWarpGroup;
    // The per-issuer count applies only when u belongs to the group and nobody in it has acquired
    // a later epoch of u. If the view is beyond u's clock at issue, another issuer synchronised
    // with u afterwards, and the fences up to that view count too.
    if (rank < 0 || rank >= kWarpGroup || view > issue.own_clock[rank]) return seen;
    return issue.own_fences[rank];
}

// Tests a write against the last recorded wgmma read of the chunk in every warp group. Reads are
// tracked per 16 bytes, so a write beside the operand but in the same chunk is also checked.
void check_mma_reads(const BlockContext &b, int tid, uint32_t addr, Access now, const void *pc) {
    const HazardState &h = b.hz;
    const size_t chunk = addr / 16;
    for (int wg = 0; wg < h.nwarpgroups; ++wg) {
        const uint64_t s = h.mma_read[static_cast<size_t>(wg) * h.nchunks + chunk];
        // Records hold serial + 1, so 0 means no read. Keeping the last serial is enough because a
        // wait that retires it covers the lower serials as well.
        if (s == 0 || mma_read_ordered_before(b, wg, s - 1, tid)) continue;
        const EmulatorCode in_emulator;
        fault(kErrorIllegalInstruction,
              "shared-memory race" + kernel_of(b) + ": " + access_name(now) + " of shared address " + hex(addr) + " by thread " +
                  std::to_string(tid) + " (sync epoch " + std::to_string(row(b, tid)[tid]) + site(pc) + ") and the operand read of wgmma #" +
                  std::to_string(s - 1) + " of warp group " + std::to_string(wg) +
                  " are not ordered: no wgmma.wait_group retiring that wgmma happens before the write");
    }
}

// Bytes of a cp.async between its issue and its wait: the copier itself may not
// touch them; another thread's access is a race with the copy.
[[noreturn]] void copy_in_flight(const BlockContext &b, int tid, Access now, uint32_t addr, int copier, const void *pc) {
    const EmulatorCode in_emulator;
    // The same condition breaks two different rules: the copying thread touched its own pending
    // destination, or another thread raced with the copy.
    const std::string rule = copier == tid ? "cp.async destination accessed in flight" : "shared-memory race";
    fault(kErrorIllegalInstruction,
          rule + kernel_of(b) + ": " + access_name(now) + " of shared address " + hex(addr) + " by thread " +
              std::to_string(tid) + site(pc) + " while the cp.async write of thread " + std::to_string(copier) +
              " to it is not yet covered by that thread's cp.async.wait_group; the copy may land at any time before");
}

[[noreturn]] void operand_written_in_flight(const BlockContext &b, int tid, Access now, uint32_t addr, const void *pc) {
    const EmulatorCode in_emulator;
    const HazardState &h = b.hz;
    std::string which;
    for (int wg = 0; wg < h.nwarpgroups; ++wg) {
        // The table keeps one record per warp group, so the report names at most one wgmma for
        // each group.
        const uint64_t s = h.mma_read[static_cast<size_t>(wg) * h.nchunks + addr / 16];
        if (s) which += (which.empty() ? "" : ", ") + std::string("#") + std::to_string(s - 1) + " of warp group " + std::to_string(wg);
    }
    fault(kErrorIllegalInstruction,
          "wgmma operand written in flight" + kernel_of(b) + ": " + access_name(now) + " of shared address " + hex(addr) +
              " by thread " + std::to_string(tid) + site(pc) + " while wgmma " + which +
              " that reads it is not yet retired by wgmma.wait_group; the wgmma may read its operands at any time before");
}

// Checks a write of byte x by tid against its earlier accesses.
void check_write(BlockContext &b, int tid, uint32_t x, Access now, const void *pc) {
    // A write must come after the last write and after the reads since it, whether those are held
    // as one epoch or as a clock vector. It only checks; the callers update the shadow.
    HazardState &h = b.hz;
    const ByteShadow &s = h.shadow[x];
    if (!ordered_before(b, s.write, tid)) race(b, tid, now, x, epoch_thread(s.write), s.write_kind, epoch_clock(s.write), pc);
    if (s.read & kSharedReads) {
        // Entry u is the clock of thread u's last read, with 0 for a thread that has not read. A 0
        // can't exceed any clock in the row, so non-readers pass.
        const std::vector<uint64_t> &rc = h.read_clocks[s.read & ~kSharedReads];
        const uint64_t *r = row(b, tid);
        for (int u = 0; u < h.nthreads; ++u)
            if (u != tid && rc[static_cast<size_t>(u)] > r[u]) race(b, tid, now, x, u, Access::kLoad, rc[static_cast<size_t>(u)], pc);
    } else if (!ordered_before(b, s.read, tid)) {
        race(b, tid, now, x, epoch_thread(s.read), s.read_kind, epoch_clock(s.read), pc);
    }
}

// Keeps one half-open range that covers all touched bytes, with equal bounds meaning empty.
// Marking [1024, 1028) and then [4096, 4100) gives [1024, 4100); hazard_begin_block clears just
// that range.
void mark_dirty(HazardState &h, uint32_t lo, uint32_t hi) {
    if (h.dirty_lo == h.dirty_hi) {
        h.dirty_lo = lo;
        h.dirty_hi = hi;
    } else {
        h.dirty_lo = std::min<size_t>(h.dirty_lo, lo);
        h.dirty_hi = std::max<size_t>(h.dirty_hi, hi);
    }
}

bool env_enabled() {
    const char *v = std::getenv("CUDA_EMU_HAZARD_CHECKS");
    // Only the exact strings "0" and "off" disable checking; an unset variable or any other value
    // leaves it on.
    return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0));
}
}  // namespace

std::atomic<bool> &checks_flag() {
    // The environment is read once, at the first call. Later changes to the variable have no
    // effect, while set_hazard_checks still overrides the flag.
    static std::atomic<bool> on{env_enabled()};
    return on;
}

// Relaxed order is enough because the flag publishes no other data. hazard_begin_block copies it
// into the block's state, so one block does not depend on repeated loads.
bool hazard_checks_enabled() { return checks_flag().load(std::memory_order_relaxed); }
void set_hazard_checks(bool on) { checks_flag().store(on); }
bool hazard_checks() { return hazard_checks_enabled(); }

uint64_t hazard_own_clock(const BlockContext &b, int tid) { return row(b, tid)[tid]; }

void hazard_begin_block(BlockContext &b) {
    HazardState &h = b.hz;
    h.on = hazard_checks_enabled();
    if (!h.on) return;
    const int n = b.nthreads;
    h.nthreads = n;
    // Rounds up so that a partly filled warp group gets its own records: 130 threads make 2
    // groups.
    h.nwarpgroups = (n + kWarpGroup - 1) / kWarpGroup;
    h.nchunks = b.window_bytes / 16;
    h.clocks.assign(static_cast<size_t>(n) * n, 0);
    // Own clocks start at 1 while the view of other threads starts at 0, so first-epoch accesses
    // of two threads are unordered (1 <= 0 fails). Starting at 0 would make them look
    // synchronised.
    for (int t = 0; t < n; ++t) row(b, t)[t] = 1;
    for (auto &bc : h.barrier_clock) bc.assign(static_cast<size_t>(n), 0);
    // The shadow is kept from block to block. A new window size rebuilds it; otherwise only the
    // dirty range is reset, which is cheaper when a block touches little of its window.
    if (h.shadow.size() != b.window_bytes) {
        h.shadow.assign(b.window_bytes, ByteShadow{});
    } else if (h.dirty_hi > h.dirty_lo) {
        std::fill(h.shadow.begin() + static_cast<std::ptrdiff_t>(h.dirty_lo), h.shadow.begin() + static_cast<std::ptrdiff_t>(h.dirty_hi),
                  ByteShadow{});
    }
    h.dirty_lo = h.dirty_hi = 0;
    // Tagged read words index this list, so it can be emptied only together with the shadow reset
    // above.
    h.read_clocks.clear();
    h.copy_in_flight.assign(h.nchunks, -1);
    h.mma_in_flight.assign(h.nchunks, 0);
    h.mma_read.assign(h.nchunks * static_cast<size_t>(h.nwarpgroups), 0);
    h.fence_count.assign(static_cast<size_t>(n), 0);
    h.fence_clocks.assign(static_cast<size_t>(n), {});
    h.mma_waits.assign(static_cast<size_t>(n), {});
}

// The joins run at every barrier and wgmma issue over a row of the block's
// threads each: built for the vector units the host has.
__attribute__((target_clones("avx2", "default"))) void join_clocks(uint64_t *__restrict into, const uint64_t *__restrict from,
                                                                   size_t n) {
    auto *a = reinterpret_cast<int64_t *>(into);
    const auto *c = reinterpret_cast<const int64_t *>(from);
    // The two arrays are declared not to overlap, so the elements are independent and can be
    // processed in vector lanes.
    for (size_t u = 0; u < n; ++u) a[u] = a[u] > c[u] ? a[u] : c[u];
}

// Publishes what tid has done and seen so far, then opens a new epoch. The order matters: if
// thread 4 releases at clock 3, the others can acquire 3, and its later stores carry clock 4 and
// stay unordered for them.
void hazard_release(BlockContext &b, int tid, std::vector<uint64_t> &into) {
    uint64_t *r = row(b, tid);
    join_clocks(into.data(), r, static_cast<size_t>(b.hz.nthreads));
    ++r[tid];
}

// Taking the maximum means an acquire can't lose ordering that tid already had. Every release
// meant to be seen must have been joined into `from` beforehand.
void hazard_acquire(BlockContext &b, int tid, const std::vector<uint64_t> &from) {
    join_clocks(row(b, tid), from.data(), static_cast<size_t>(b.hz.nthreads));
}

void hazard_warp_sync(BlockContext &b, int warp, uint32_t mask) {
    static thread_local std::vector<uint64_t> joined;
    // The buffer keeps its storage between calls, so it must be zeroed or clocks from an earlier
    // sync would leak into this one.
    joined.assign(static_cast<size_t>(b.hz.nthreads), 0);
    // All lanes release before any acquires; in a single pass, low lanes would miss the clocks of
    // higher ones. Mask 0x5 in warp 1 synchronises threads 32 and 34 with each other and no one
    // else.
    for (int l = 0; l < 32; ++l)
        if (mask >> l & 1u) hazard_release(b, warp * 32 + l, joined);
    for (int l = 0; l < 32; ++l)
        if (mask >> l & 1u) hazard_acquire(b, warp * 32 + l, joined);
}

void hazard_fence_proxy(BlockContext &b, int tid) {
    // The count and the clock list grow together. Writes snapshot the count, which later shows
    // whether a fence followed them; the clocks show which fences another thread has acquired.
    ++b.hz.fence_count[static_cast<size_t>(tid)];
    b.hz.fence_clocks[static_cast<size_t>(tid)].push_back(row(b, tid)[tid]);
}

void hazard_access(BlockContext &b, int tid, uint32_t addr, uint32_t bytes, bool write, Access kind, const void *pc) {
    HazardState &h = b.hz;
    if (addr < 1024) {
        const EmulatorCode in_emulator;
        fault(kErrorIllegalAddress, std::string(access_name(kind)) + " of shared address " + hex(addr) +
                                        ", inside the 1 KiB the hardware reserves at the start of the block's window" + site(pc));
    }
    // Loads are marked too, since they also change the shadow. The range must lie inside the
    // block's window because it indexes the shadow directly.
    mark_dirty(h, addr, addr + bytes);
    const uint64_t own = row(b, tid)[tid];
    // Starts at a value no chunk can have. The wgmma check scans whole warp groups, so it runs
    // once per chunk: an 8-byte store at 1036 covers chunks 64 and 65 and runs it twice.
    size_t checked_chunk = ~size_t(0);
    for (uint32_t x = addr; x < addr + bytes; ++x) {
        const size_t chunk = x / 16;
        const int16_t copier = h.copy_in_flight[chunk];
        // A pending copy is not in the shadow until its wait, so the clock checks below could not
        // see it. Loads and stores both conflict with it.
        if (copier >= 0) copy_in_flight(b, tid, kind, x, copier, pc);
        ByteShadow &s = h.shadow[x];
        if (write) {
            // Pending wgmma reads conflict with writes only; loading an operand meanwhile is
            // allowed.
            if (h.mma_in_flight[chunk]) operand_written_in_flight(b, tid, kind, x, pc);
            check_write(b, tid, x, kind, pc);
            if (chunk != checked_chunk) {
                check_mma_reads(b, tid, x, kind, pc);
                checked_chunk = chunk;
            }
            s.write = epoch(tid, own);
            s.write_kind = kind;
            // The earlier reads can be forgotten: they were just shown to precede this write, so
            // anything ordered after the write is ordered after them too.
            s.read = 0;
            s.fences = h.fence_count[static_cast<size_t>(tid)];
        } else {
            if (!ordered_before(b, s.write, tid)) race(b, tid, kind, x, epoch_thread(s.write), s.write_kind, epoch_clock(s.write), pc);
            if (s.read & kSharedReads) {
                // Once shared, the word stays shared until the next write, and each reader updates
                // its own entry.
                h.read_clocks[s.read & ~kSharedReads][static_cast<size_t>(tid)] = own;
            } else if (ordered_before(b, s.read, tid)) {
                // The previous reader happens before this one, so the newer epoch stands for both.
                s.read = epoch(tid, own);
                s.read_kind = kind;
            } else {
                // Two unordered readers: keep both in a clock vector.
                std::vector<uint64_t> &rc = h.read_clocks.emplace_back(static_cast<size_t>(h.nthreads), 0);
                // If thread 0 read at clock 1 and thread 1 now reads at clock 1 without
                // synchronising, the vector becomes 1, 1, 0, ... and a later writer must have
                // acquired both.
                rc[static_cast<size_t>(epoch_thread(s.read))] = epoch_clock(s.read);
                rc[static_cast<size_t>(tid)] = own;
                s.read = kSharedReads | (h.read_clocks.size() - 1);
                s.read_kind = Access::kLoad;
            }
        }
    }
}

// Runs the checks of a write but leaves the shadow alone until completion. The bytes span 16 from
// addr while the in-flight mark covers one chunk, so addr is expected to be 16-byte aligned.
void hazard_copy_issue(BlockContext &b, int tid, uint32_t addr) {
    HazardState &h = b.hz;
    const size_t chunk = addr / 16;
    const int16_t copier = h.copy_in_flight[chunk];
    // This also stops a second cp.async to the same chunk before the first is waited for, even
    // from the same thread.
    if (copier >= 0) copy_in_flight(b, tid, Access::kCopy, addr, copier, nullptr);
    if (h.mma_in_flight[chunk]) operand_written_in_flight(b, tid, Access::kCopy, addr, nullptr);
    // The copy may land right away: everything before must be ordered before the issue.
    for (uint32_t x = addr; x < addr + 16; ++x) check_write(b, tid, x, Access::kCopy, nullptr);
    check_mma_reads(b, tid, addr, Access::kCopy, nullptr);
    h.copy_in_flight[chunk] = static_cast<int16_t>(tid);
    mark_dirty(h, addr, addr + 16);
}

void hazard_copy_complete(BlockContext &b, int tid, uint32_t addr) {
    HazardState &h = b.hz;
    const size_t chunk = addr / 16;
    h.copy_in_flight[chunk] = -1;
    // Readers after this point need the wait to happen before them.
    const uint64_t e = epoch(tid, row(b, tid)[tid]);
    for (uint32_t x = addr; x < addr + 16; ++x) {
        ByteShadow &s = h.shadow[x];
        s.write = e;
        s.write_kind = Access::kCopy;
        s.read = 0;
        // The fence count is taken at the wait as well, so a fence.proxy.async between issue and
        // wait does not make the copied bytes visible to a wgmma.
        s.fences = h.fence_count[static_cast<size_t>(tid)];
    }
    // The issue already found these reads ordered before the copy, so an access ordered after the
    // copy needs no separate check against them.
    for (int wg = 0; wg < h.nwarpgroups; ++wg) h.mma_read[static_cast<size_t>(wg) * h.nchunks + chunk] = 0;
}

void hazard_mma_begin(BlockContext &b, int wg, uint64_t serial, const std::vector<uint32_t> &addrs,
                      std::vector<uint32_t> &chunks_out) {
    HazardState &h = b.hz;
    chunks_out.clear();
    uint64_t *records = &h.mma_read[static_cast<size_t>(wg) * h.nchunks];
    for (uint32_t a : addrs) {
        for (uint32_t x = a; x < a + 2; ++x) {
            const size_t chunk = x / 16;
            // Counts a chunk once per wgmma however many operands share it. Addresses 1024 and
            // 1026 give one increment and one entry in chunks_out, which matches the single
            // decrement at retirement.
            if (records[chunk] != serial + 1) {
                records[chunk] = serial + 1;
                ++h.mma_in_flight[chunk];
                chunks_out.push_back(static_cast<uint32_t>(chunk));
            }
        }
        mark_dirty(h, a, a + 2);
    }
}

void hazard_mma_check(BlockContext &b, int wg, uint64_t serial, const MmaIssue &issue, const std::vector<uint32_t> &addrs) {
    HazardState &h = b.hz;
    const std::vector<uint64_t> &issue_clock = issue.clock;
    // Per writer, computed when first needed: its fences ordered before the issue.
    static thread_local std::vector<int64_t> ordered_fences;
    // -1 marks a writer whose fence count has not been worked out yet; 0 is a valid result.
    ordered_fences.assign(static_cast<size_t>(h.nthreads), -1);
    for (uint32_t a : addrs) {
        for (uint32_t x = a; x < a + 2; ++x) {
            const int16_t copier = h.copy_in_flight[x / 16];
            if (copier >= 0)
                fault(kErrorIllegalInstruction, "cp.async destination accessed in flight" + kernel_of(b) + ": wgmma #" +
                                                    std::to_string(serial) + " of warp group " + std::to_string(wg) +
                                                    " reads shared address " + hex(x) + " while the cp.async of thread " +
                                                    std::to_string(copier) + " to it is not yet covered by that thread's wait");
            const ByteShadow &s = h.shadow[x];
            // A byte with no write recorded in this block has nothing to be ordered against.
            if (!s.write) continue;
            const int u = epoch_thread(s.write);
            // An unchanged count means the writer has not fenced since the write, which no barrier
            // can make up for. Testing this first separates a missing fence from one that is
            // merely not synchronised.
            if (h.fence_count[static_cast<size_t>(u)] <= s.fences)
                fault(kErrorIllegalInstruction,
                      "generic-proxy write read by wgmma without fence.proxy.async" + kernel_of(b) + ": wgmma #" +
                          std::to_string(serial) + " of warp group " + std::to_string(wg) + " reads shared address " + hex(x) +
                          ", written by " + access_name(s.write_kind) + " of thread " + std::to_string(u) +
                          " with no fence.proxy.async by that thread since");
            int64_t &ordered = ordered_fences[static_cast<size_t>(u)];
            if (ordered < 0) ordered = fences_ordered_before(b, wg, u, issue);
            // Fences up to s.fences came before the write, so at least one more must be ordered. A
            // writer with 1 fence at its store needs 2 ordered before the issue.
            if (ordered <= static_cast<int64_t>(s.fences))
                fault(kErrorIllegalInstruction,
                      "generic-proxy write read by wgmma without fence.proxy.async" + kernel_of(b) + ": wgmma #" +
                          std::to_string(serial) + " of warp group " + std::to_string(wg) + " reads shared address " + hex(x) +
                          ", written by " + access_name(s.write_kind) + " of thread " + std::to_string(u) +
                          "; that thread's fence.proxy.async after the write is not ordered before the wgmma's issue by any "
                          "barrier (fence first, then the barrier the wgmma's threads wait at)");
            // The issue clock is the join over the issuing threads, so it is enough that one of
            // them has acquired the write.
            if (epoch_clock(s.write) > issue_clock[static_cast<size_t>(u)])
                fault(kErrorIllegalInstruction,
                      "shared-memory race" + kernel_of(b) + ": wgmma #" + std::to_string(serial) + " of warp group " +
                          std::to_string(wg) + " reads shared address " + hex(x) + ", and the " + access_name(s.write_kind) +
                          " of thread " + std::to_string(u) + " (sync epoch " + std::to_string(epoch_clock(s.write)) +
                          ") is not ordered before the wgmma by any barrier");
        }
    }
}

void hazard_mma_retire(BlockContext &b, int, uint64_t, const std::vector<uint32_t> &chunks) {
    // Expects the list from hazard_mma_begin, once per wgmma, or the unsigned counts would wrap.
    // The mma_read records stay, so later writes must still be ordered after a retiring wait.
    for (uint32_t c : chunks) --b.hz.mma_in_flight[c];
}

void hazard_mma_waited(BlockContext &b, int tid, uint64_t highest_serial) {
    auto &waits = b.hz.mma_waits[static_cast<size_t>(tid)];
    // Skipping waits that retire nothing new keeps serials strictly increasing for the binary
    // search and preserves the earliest clock. After a wait for serial 5 at clock 2, another at
    // clock 7 is ignored, and a thread that acquired clock 2 still counts as ordered.
    if (waits.empty() || waits.back().first < highest_serial) waits.emplace_back(highest_serial, row(b, tid)[tid]);
}

}  // namespace cuda_emu
