// wgmma.mma_async (m64nNk16, bf16/f16 inputs, f32 accumulators) with fence,
// commit_group and wait_group. All 128 threads of a warp group must issue the
// same instruction. The group reads its operands and forms the product at a
// point the seed picks between the last thread's issue and the first wait that
// covers it. Results reach the accumulator registers at the wait that covers
// their group; until then the registers hold NaN, so reading them early shows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "block_context.h"
#include "cuda_emu/smem_descriptor.h"

namespace cuda_emu {

namespace {
constexpr int kWarpGroup = 128;

// A biased exponent of 0 covers zero and subnormals, worth man * 2^-24. Otherwise the hidden bit
// is added and the value is (1024 + man) * 2^(exp - 25): 0x3c00 has exp 15 and man 0, giving 1024
// * 2^-10 = 1. Negating at the end keeps the sign of zero.
float half_to_float(uint16_t h) {
    const uint32_t sign = (h >> 15) & 1u, exp = (h >> 10) & 0x1fu, man = h & 0x3ffu;
    float v;
    if (exp == 0) v = std::ldexp(static_cast<float>(man), -24);
    else if (exp == 31) v = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else v = std::ldexp(static_cast<float>(man | 0x400u), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// Every binary16 value as a float, formed once: the operand loads convert
// thousands of elements per wgmma.
const float *half_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (uint32_t h = 0; h < 65536; ++h) t[h] = half_to_float(static_cast<uint16_t>(h));
        return t;
    }();
    return table.data();
}

float element_to_float(MmaElement type, uint16_t bits) {
    if (type == MmaElement::kF16) return half_table()[bits];
    const uint32_t w = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// Accumulator fragment: register i of thread t of the warp group.
int d_row(int t, int i) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((i >> 1) & 1); }
// Thread 37, register 6 maps to row 16 + 1 + 8 = 25 and column 8 + 2 + 0 = 10. Over 128 threads
// with N / 2 registers each, the two functions cover every cell of the 64 x N result exactly once.
int d_col(int t, int i) { return 8 * (i >> 2) + 2 * (t % 4) + (i & 1); }

const char *type_name(MmaElement e) { return e == MmaElement::kBF16 ? "bf16" : "f16"; }

std::string describe(const MmaInstruction &m) {
    return std::string("m64n") + std::to_string(m.n) + "k16." + type_name(m.type) + (m.rs ? " RS" : " SS");
}

// Only complete warp groups can issue. With 200 threads, thread 130 is in group 1, which would
// need 256 threads, so it faults before the group's state is indexed.
WarpGroupState &warpgroup_of(BlockContext &b, const ThreadState &t) {
    const int wg = t.tid / kWarpGroup;
    if ((wg + 1) * kWarpGroup > b.nthreads)
        fault(kErrorIllegalInstruction, "wgmma issued by a thread whose warp group has fewer than 128 threads");
    return b.warpgroups[static_cast<size_t>(wg)];
}

// Serials in t.mmas are consecutive, as issue appends them in order and wgmma_wait removes them
// only from the front. That lets subtraction give the index: front 5 and serial 7 give 2. The
// comparison with the front comes first because the unsigned subtraction would wrap for a serial
// already retired.
PendingMma *find_pending(ThreadState &t, uint64_t serial) {
    if (t.mmas.empty() || serial < t.mmas.front().serial) return nullptr;
    const uint64_t i = serial - t.mmas.front().serial;
    return i < t.mmas.size() ? &t.mmas[i] : nullptr;
}

// Checks a 16-bit operand element's address at issue: inside the block's
// shared memory and, when the hazard checker is off, not written by a cp.async
// that its copier has not proxy-fenced since.
void check_operand(BlockContext &b, uint32_t addr, const char *which) {
    if (addr < 1024 || addr + 2 > b.window_bytes)
        fault(kErrorIllegalAddress, std::string("wgmma operand ") + which + " reads shared address " +
                                        std::to_string(addr) + " outside the block's shared memory");
    if (b.hz.on) return;
    // Writers are tracked per 16-byte granule, so an unfenced copy to any part of bytes 1040 to
    // 1055 affects each element read from there. A negative entry means no such writer is
    // recorded.
    const int16_t writer = b.unfenced_writer[addr / 16];
    if (writer >= 0)
        fault(kErrorIllegalInstruction, std::string("wgmma operand ") + which + " reads shared address " +
                                            std::to_string(addr) + ", written by cp.async of thread " +
                                            std::to_string(writer) + " with no fence.proxy.async since");
}

// Does no range check of its own; it relies on the address having passed check_operand when the
// instruction was first issued.
float load_operand(const BlockContext &b, MmaElement type, uint32_t addr) {
    uint16_t bits;
    std::memcpy(&bits, b.window + addr, 2);
    return element_to_float(type, bits);
}

SmemDescriptor checked_descriptor(uint64_t desc, const char *which) {
    const SmemDescriptor d = decode_smem_descriptor(desc);
    const std::string why = check_smem_descriptor(d);
    if (!why.empty()) fault(kErrorIllegalInstruction, std::string("wgmma descriptor of ") + which + ": " + why);
    return d;
}

// D (64 x N) += A (64 x 16) B (16 x N), row-major. Products of 16-bit inputs
// are exact in float, so the order of this loop only changes the summation
// order, which the ISA leaves open; it is the same in every build (k outer per
// element, a separate multiply and add: no target here contracts them), so the
// wider vector units change only the speed.
__attribute__((target_clones("avx2", "default"))) void multiply_accumulate(const float *__restrict A, const float *__restrict B,
                                                                           float *__restrict D, int N) {
    for (int row = 0; row < 64; ++row) {
        float *__restrict drow = &D[static_cast<size_t>(row * N)];
        for (int k = 0; k < 16; ++k) {
            const float a = A[static_cast<size_t>(row * 16 + k)];
            const float *__restrict brow = &B[static_cast<size_t>(k * N)];
            for (int col = 0; col < N; ++col) drow[col] += a * brow[col];
        }
    }
}

void execute(BlockContext &b, int wg, MmaInstruction &m) {
    const int N = m.n;
    static thread_local std::vector<float> A, B, D;
    A.assign(64 * 16, 0.0f);
    B.assign(16 * static_cast<size_t>(N), 0.0f);
    D.assign(64 * static_cast<size_t>(N), 0.0f);

    if (m.rs) {
        // A fragment: register r of thread t holds rows 16w+g (+8 for odd r),
        // columns 2q, 2q+1 (+8 for r >= 2), the lower column in the low half.
        for (int t = 0; t < kWarpGroup; ++t) {
            const int row0 = 16 * (t / 32) + (t % 32) / 4, col0 = 2 * (t % 4);
            for (int r = 0; r < 4; ++r)
                for (int h = 0; h < 2; ++h) {
                    const auto bits = static_cast<uint16_t>(m.a_regs[t][r] >> (16 * h));
                    A[static_cast<size_t>((row0 + 8 * (r & 1)) * 16 + col0 + h + 8 * (r >> 1))] = element_to_float(m.type, bits);
                }
        }
    } else {
        for (size_t i = 0; i < 64 * 16; ++i) A[i] = load_operand(b, m.type, m.a_addr[i]);
    }
    for (size_t i = 0; i < 16 * static_cast<size_t>(N); ++i) B[i] = load_operand(b, m.type, m.b_addr[i]);

    // Gather the old accumulators of the whole group.
    for (int t = 0; t < kWarpGroup; ++t) {
        PendingMma &p = *m.slot[t];
        ThreadState &ts = b.threads[static_cast<size_t>(wg * kWarpGroup + t)];
        for (int i = 0; i < N / 2; ++i) {
            float old = 0.0f;
            if (m.scale_d) {
                old = p.old[static_cast<size_t>(i)];
                if (p.chain[static_cast<size_t>(i)] >= 0) {
                    PendingMma *src = find_pending(ts, static_cast<uint64_t>(p.chain[static_cast<size_t>(i)]));
                    old = src->result[static_cast<size_t>(p.chain_index[static_cast<size_t>(i)])];
                }
            }
            D[static_cast<size_t>(d_row(t, i) * N + d_col(t, i))] = old;
        }
    }
    multiply_accumulate(A.data(), B.data(), D.data(), N);
    for (int t = 0; t < kWarpGroup; ++t) {
        PendingMma &p = *m.slot[t];
        p.result.resize(static_cast<size_t>(N / 2));
        for (int i = 0; i < N / 2; ++i) p.result[static_cast<size_t>(i)] = D[static_cast<size_t>(d_row(t, i) * N + d_col(t, i))];
        p.executed = true;
    }
    m.executed = true;
}

// Resolves the operand addresses at the first thread's issue.
void resolve_operands(BlockContext &b, int wg, MmaInstruction &m) {
    // In the RS form A comes from registers, so there is no A descriptor to check and a_addr stays
    // empty.
    if (!m.rs) {
        const SmemDescriptor da = checked_descriptor(m.desc_a, "A");
        m.a_addr.resize(64 * 16);
        for (int row = 0; row < 64; ++row)
            for (int k = 0; k < 16; ++k) {
                const uint32_t addr = operand_element_address(da, m.major_a, row, k);
                check_operand(b, addr, "A");
                m.a_addr[static_cast<size_t>(row * 16 + k)] = addr;
            }
    }
    const SmemDescriptor db = checked_descriptor(m.desc_b, "B");
    m.b_addr.resize(16 * static_cast<size_t>(m.n));
    for (int k = 0; k < 16; ++k)
        for (int col = 0; col < m.n; ++col) {
            // The column is passed as the first index and k as the second, while the list is laid
            // out by k. With N = 32, k = 2 and column 5 land at index 69, the same layout execute
            // uses for B.
            const uint32_t addr = operand_element_address(db, m.major_b, col, k);
            check_operand(b, addr, "B");
            m.b_addr[static_cast<size_t>(k * m.n + col)] = addr;
        }
    if (b.hz.on) {
        std::vector<uint32_t> all(m.a_addr);
        all.insert(all.end(), m.b_addr.begin(), m.b_addr.end());
        hazard_mma_begin(b, wg, m.serial, all, m.chunks);
    }
}

// Wakes the warp group's threads blocked in wgmma.wait_group. A thread that
// has registered but not blocked yet (a wgmma performed at its own sync point,
// between the two) stays on the list: dropping it would lose the wake-up it is
// about to block for.
void wake_waiters(WarpGroupState &wg) {
    size_t kept = 0;
    for (size_t i = 0; i < wg.waiters.size(); ++i) {
        ThreadState *w = wg.waiters[i];
        if (w->blocked) wake(w);
        else wg.waiters[kept++] = w;
    }
    wg.waiters.resize(kept);
}

// Performs the issued, not yet performed wgmmas of the group up to `serial`, in order.
void execute_through(BlockContext &b, int wg_index, uint64_t serial) {
    WarpGroupState &wg = b.warpgroups[static_cast<size_t>(wg_index)];
    for (MmaInstruction &m : wg.issued) {
        if (m.serial > serial) break;
        if (!m.executed) execute(b, wg_index, m);
    }
    wake_waiters(wg);
}

void issue(bool rs, MmaElement type, int n, uint64_t desc_a, MmaMajor major_a, const uint32_t *a, uint64_t desc_b,
           MmaMajor major_b, float *const *d, bool scale_d) {
    const EmulatorCode in_emulator;
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    WarpGroupState &wg = warpgroup_of(b, t);
    const int rank = t.tid % kWarpGroup;
    if (n < 8 || n > 256 || n % 8 != 0) fault(kErrorIllegalInstruction, "wgmma with N = " + std::to_string(n));
    if (t.wgmma_fence_needed)
        fault(kErrorIllegalInstruction, "wgmma.mma_async without a wgmma.fence since the accumulators were last accessed");
    if (!rs && major_a != MmaMajor::kK && major_a != MmaMajor::kMN) fault(kErrorIllegalInstruction, "bad A major");

    const uint64_t serial = t.wgmma_issued++;
    const uint64_t index = serial - wg.next_serial;
    if (index == wg.instructions.size()) {
        MmaInstruction &m = wg.instructions.emplace_back();
        m.serial = serial;
        m.rs = rs;
        m.type = type;
        m.n = n;
        m.major_a = major_a;
        m.major_b = major_b;
        m.desc_a = desc_a;
        m.desc_b = desc_b;
        m.scale_d = scale_d;
        const int first = (t.tid / kWarpGroup) * kWarpGroup;
        for (int i = first; i < first + kWarpGroup; ++i)
            if (b.threads[static_cast<size_t>(i)].exited)
                fault(kErrorIllegalInstruction, "wgmma #" + std::to_string(serial) + ": thread " + std::to_string(i) +
                                                    " of the warp group has exited without issuing wgmma #" +
                                                    std::to_string(serial));
        resolve_operands(b, t.tid / kWarpGroup, m);
    }
    MmaInstruction &m = wg.instructions[index];
    if (m.rs != rs || m.type != type || m.n != n || m.major_b != major_b || (!rs && m.major_a != major_a) ||
        m.scale_d != scale_d) {
        const std::string mine = std::string("m64n") + std::to_string(n) + "k16." + type_name(type) + (rs ? " RS" : " SS");
        fault(kErrorIllegalInstruction, "warp group " + std::to_string(t.tid / kWarpGroup) + " wgmma #" + std::to_string(serial) +
                                            ": this thread issues " + mine + ", others issued " + describe(m) +
                                            " (all 128 threads must execute the same instruction)");
    }
    if ((!rs && m.desc_a != desc_a) || m.desc_b != desc_b)
        fault(kErrorIllegalInstruction, "wgmma #" + std::to_string(serial) + ": descriptors differ between the threads of the warp group");
    if (rs) std::memcpy(m.a_regs[rank], a, sizeof m.a_regs[rank]);

    if (t.spare_mmas.empty()) {
        t.mmas.emplace_back();
    } else {
        t.mmas.push_back(std::move(t.spare_mmas.back()));
        t.spare_mmas.pop_back();
    }
    PendingMma &p = t.mmas.back();
    p.serial = serial;
    p.group = -1;
    p.executed = false;
    p.result.clear();
    const auto count = static_cast<size_t>(n / 2);
    p.regs.assign(d, d + count);
    p.old.assign(count, 0.0f);
    p.chain.assign(count, -1);
    p.chain_index.assign(count, -1);
    // An accumulator still in flight from an earlier wgmma of this thread takes
    // that one's result as its input.
    // The youngest such wgmma is the one whose result it takes, at the first
    // index of that wgmma that names the register.
    for (size_t i = 0; i < count; ++i) {
        const uint64_t *writer = t.mma_writers.find(d[i]);
        const PendingMma *q = writer && *writer != serial ? find_pending(t, *writer) : nullptr;
        if (q) {
            size_t j = i < q->regs.size() && q->regs[i] == d[i] ? i : q->regs.size();
            if (j == q->regs.size())
                for (size_t k = 0; k < q->regs.size(); ++k)
                    if (q->regs[k] == d[i]) { j = k; break; }
            p.chain[i] = static_cast<int64_t>(q->serial);
            p.chain_index[i] = static_cast<int64_t>(j);
        }
        if (p.chain[i] < 0) p.old[i] = *d[i];
        *d[i] = std::numeric_limits<float>::quiet_NaN();
    }
    for (size_t i = 0; i < count; ++i) t.mma_writers.set(d[i], serial);
    m.slot[rank] = &p;
    if (b.hz.on) {
        if (m.issue_clock.empty()) m.issue_clock.assign(static_cast<size_t>(b.nthreads), 0);
        std::vector<uint64_t> &ic = m.issue_clock;
        const uint64_t *r = &b.hz.clocks[static_cast<size_t>(t.tid) * static_cast<size_t>(b.nthreads)];
        join_clocks(ic.data(), r, static_cast<size_t>(b.nthreads));
        m.issuer_clock[rank] = r[t.tid];
        m.issuer_fences[rank] = b.hz.fence_count[static_cast<size_t>(t.tid)];
    }
    if (++m.issued == kWarpGroup) {
        // Threads issue in program order, so the completed instruction is the
        // oldest. It reads its operands at a point the seed picks before the
        // wait that retires it.
        MmaInstruction &done = wg.instructions.front();
        if (b.hz.on) {
            std::vector<uint32_t> all(done.a_addr);
            all.insert(all.end(), done.b_addr.begin(), done.b_addr.end());
            hazard_mma_check(b, t.tid / kWarpGroup, done.serial, MmaIssue{done.issue_clock, done.issuer_clock, done.issuer_fences}, all);
        }
        wg.issued.push_back(std::move(wg.instructions.front()));
        wg.instructions.pop_front();
        ++wg.next_serial;
        wake_waiters(wg);
    }
}

// Retires the thread's oldest `retiring` wgmmas: their results reach the
// registers (in issue order, so the youngest writer of a register wins), except
// registers a younger, still pending wgmma writes, which keep their NaN until
// that one retires; a pending wgmma that takes a retiring one's result as its
// input keeps the value from here on.
void retire_oldest(ThreadState &t, size_t retiring) {
    static thread_local std::vector<float *> still_pending;
    still_pending.clear();
    for (size_t i = retiring; i < t.mmas.size(); ++i) still_pending.insert(still_pending.end(), t.mmas[i].regs.begin(), t.mmas[i].regs.end());
    std::sort(still_pending.begin(), still_pending.end());
    for (size_t k = 0; k < retiring; ++k) {
        const PendingMma &p = t.mmas[k];
        for (size_t i = 0; i < p.regs.size(); ++i)
            if (still_pending.empty() || !std::binary_search(still_pending.begin(), still_pending.end(), p.regs[i]))
                *p.regs[i] = p.result[i];
    }
    const auto lo = static_cast<int64_t>(t.mmas.front().serial), hi = static_cast<int64_t>(t.mmas[retiring - 1].serial);
    for (size_t k = retiring; k < t.mmas.size(); ++k) {
        PendingMma &q = t.mmas[k];
        for (size_t i = 0; i < q.chain.size(); ++i)
            if (q.chain[i] >= lo && q.chain[i] <= hi) {
                q.old[i] = t.mmas[static_cast<size_t>(q.chain[i] - lo)].result[static_cast<size_t>(q.chain_index[i])];
                q.chain[i] = -1;
            }
    }
    // The retired records keep their buffers for the thread's next wgmmas.
    for (size_t k = 0; k < retiring; ++k) {
        t.spare_mmas.push_back(std::move(t.mmas.front()));
        t.mmas.pop_front();
    }
}
}  // namespace

std::string describe_wgmma_wait(const BlockContext &b, const ThreadState &t) {
    const WarpGroupState &wg = b.warpgroups[static_cast<size_t>(t.tid / kWarpGroup)];
    // An empty list means no instruction is partly issued. Otherwise the front is the oldest one
    // that still lacks threads.
    if (wg.instructions.empty()) return "in wgmma.wait_group";
    const MmaInstruction &m = wg.instructions.front();
    return "in wgmma.wait_group for wgmma #" + std::to_string(m.serial) + " (" + describe(m) + ") of warp group " +
           std::to_string(t.tid / kWarpGroup) + ", issued by " + std::to_string(m.issued) + " of 128 threads";
}

// Performs at most one wgmma per call: the first unperformed one in the first group that has any,
// starting from a random group. The start comes from the block's generator, so the choice follows
// its state. Without pending work it does nothing, and without warp groups it returns before the
// modulo by zero.
void wgmma_progress(BlockContext &b) {
    const size_t n = b.warpgroups.size();
    if (n == 0) return;
    const size_t start = static_cast<size_t>(b.rng() % n);
    for (size_t k = 0; k < n; ++k) {
        const size_t g = (start + k) % n;
        for (const MmaInstruction &m : b.warpgroups[g].issued)
            if (!m.executed) {
                execute_through(b, static_cast<int>(g), m.serial);
                return;
            }
    }
}

// Clears the flag that issue tests; the next wgmma_wait sets it again.
void wgmma_fence() { current_thread().wgmma_fence_needed = false; }  // no memory of the emulator's touched

void wgmma_commit() {
    const EmulatorCode in_emulator;
    ThreadState &t = current_thread();
    // Entries not yet in a group get the current group number, counted from 0. The counter
    // advances even if no wgmma was added, so an empty commit still counts as a group for
    // wgmma_wait.
    for (PendingMma &p : t.mmas)
        if (p.group < 0) p.group = t.wgmma_groups_committed;
    ++t.wgmma_groups_committed;
}

void wgmma_wait(int pending_groups) {
    const EmulatorCode in_emulator;
    if (pending_groups < 0 || pending_groups > 7) fault(kErrorIllegalInstruction, "wgmma.wait_group N outside 0..7");
    BlockContext &b = current_block();
    ThreadState &t = current_thread();
    const int limit = t.wgmma_groups_committed - pending_groups;  // groups below this must be complete
    auto covered = [&](const PendingMma &p) { return p.group >= 0 && p.group < limit; };
    const int wg_index = t.tid / kWarpGroup;
    WarpGroupState &wg = b.warpgroups[static_cast<size_t>(wg_index)];
    for (;;) {
        bool done = true;
        uint64_t newest = 0;
        for (const PendingMma &p : t.mmas)
            if (covered(p) && !p.executed) {
                done = false;
                newest = p.serial;
            }
        if (done) break;
        // Issued by the whole group: performed now at the latest.
        if (newest < wg.next_serial) {
            execute_through(b, wg_index, newest);
            continue;
        }
        wg.waiters.push_back(&t);
        block_current(ThreadState::Wait::kWgmma, 0);
    }
    size_t retiring = 0;
    while (retiring < t.mmas.size() && covered(t.mmas[retiring])) ++retiring;
    if (retiring > 0) {
        const uint64_t highest = t.mmas[retiring - 1].serial;
        // The first wait that retires a wgmma ends its operand reads.
        while (!wg.issued.empty() && wg.issued.front().serial <= highest) {
            if (b.hz.on) hazard_mma_retire(b, wg_index, wg.issued.front().serial, wg.issued.front().chunks);
            wg.issued.pop_front();
        }
        if (b.hz.on) hazard_mma_waited(b, t.tid, highest);
    }
    if (retiring > 0) retire_oldest(t, retiring);
    t.wgmma_fence_needed = true;
    yield_current();
}

void wgmma_ss(MmaElement type, int n, uint64_t desc_a, MmaMajor major_a, uint64_t desc_b, MmaMajor major_b,
              float *const *d, bool scale_d) {
    issue(false, type, n, desc_a, major_a, nullptr, desc_b, major_b, d, scale_d);
}

void wgmma_rs(MmaElement type, int n, const uint32_t a[4], uint64_t desc_b, MmaMajor major_b, float *const *d,
              bool scale_d) {
    // The zero descriptor and kK are fillers: issue neither compares nor decodes them for the RS
    // form.
    issue(true, type, n, 0, MmaMajor::kK, a, desc_b, major_b, d, scale_d);
}

void wgmma_on_exit(ThreadState &t) {
    BlockContext &b = current_block();
    // This test has to come first. Once the thread has no pending entries, every wgmma it issued
    // was issued by the whole group, so an instruction left in wg.instructions is one this thread
    // never issued.
    if (!t.mmas.empty())
        fault(kErrorIllegalInstruction, "exits with " + std::to_string(t.mmas.size()) + " wgmma results not waited for");
    // A thread in an incomplete last group may have no warp group state, so the index is checked
    // against the size before use.
    if (t.tid / kWarpGroup < static_cast<int>(b.warpgroups.size())) {
        const WarpGroupState &wg = b.warpgroups[static_cast<size_t>(t.tid / kWarpGroup)];
        if (!wg.instructions.empty())
            fault(kErrorIllegalInstruction, "exits without issuing wgmma #" + std::to_string(wg.instructions.front().serial) +
                                                " that its warp group issued");
    }
}

}  // namespace cuda_emu
