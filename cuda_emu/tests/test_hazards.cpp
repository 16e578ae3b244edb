// The hazard checker: every rule has a kernel that breaks it (the launch must
// fail with the rule's name) and the correct variant (it must pass), and the
// asynchronous units really do act at seeded points before their waits.
#include <set>
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;
using cuda_emu::MmaElement;
using cuda_emu::MmaMajor;

namespace {

constexpr const char *kPass = nullptr;
constexpr const char *kRace = "shared-memory race";
constexpr const char *kCopyInFlight = "cp.async destination accessed in flight";

// ---- plain loads and stores between threads ------------------------------------

enum class Order {
    kNone,                 // thread 0 stores, thread 32 loads, nothing between
    kSyncthreads,          // __syncthreads between
    kArriveThenSync,       // the writers arrive on barrier 1, the readers sync on it
    kSyncThenArriveRead,   // the syncing side writes after the barrier, the arriving side reads: no acquire
    kStoreAfterArrive,     // the writer arrives, then stores: the barrier releases only what came before
    kLoadBeforeSync,       // the writer stores and arrives; the reader loads before its sync
    kSyncwarp,             // lane 0 stores, bar.warp.sync, lane 1 loads
    kShuffleOnly,          // a shuffle between: no memory ordering
    kReadersThenWrite,     // many unordered readers, then a write ordered after only one of them
    kReadersThenBarrier,   // the same readers, a barrier, then the write
};

struct PlainParams {
    Order order;
    int *out;
};

void plain_kernel(PlainParams p) {
    const int t = static_cast<int>(tid());
    volatile int *cell = reinterpret_cast<int *>(cuda_emu::dynamic_smem());
    if (t == 0) cell[1] = 5;
    cuda_emu::syncthreads();
    switch (p.order) {
        case Order::kNone:
        case Order::kSyncthreads:
            if (t == 0) cell[0] = 1;
            if (p.order == Order::kSyncthreads) cuda_emu::syncthreads();
            cuda_emu::syncwarp();  // a sync point, which orders nothing across warps
            if (t == 32) p.out[0] = cell[0];
            break;
        case Order::kArriveThenSync:
            if (t < 128) {
                if (t == 0) cell[0] = 1;
                cuda_emu::bar_arrive(1, 256);
            } else {
                cuda_emu::bar_sync(1, 256);
                if (t == 200) p.out[0] = cell[0];
            }
            break;
        case Order::kStoreAfterArrive:
        case Order::kLoadBeforeSync:
            if (t < 128) {
                if (t == 0 && p.order == Order::kLoadBeforeSync) cell[0] = 1;
                cuda_emu::bar_arrive(1, 256);
                if (t == 0 && p.order == Order::kStoreAfterArrive) cell[0] = 1;
            } else {
                int v = 0;
                if (t == 200 && p.order == Order::kLoadBeforeSync) v = cell[0];
                cuda_emu::bar_sync(1, 256);
                if (t == 200 && p.order == Order::kStoreAfterArrive) v = cell[0];
                if (t == 200) p.out[0] = v;
            }
            break;
        case Order::kSyncThenArriveRead:
            if (t < 128) {
                cuda_emu::bar_arrive(1, 256);
                cuda_emu::syncwarp();
                if (t == 0) p.out[0] = cell[0];
            } else {
                cuda_emu::bar_sync(1, 256);
                if (t == 200) cell[0] = 1;
            }
            break;
        case Order::kSyncwarp:
        case Order::kShuffleOnly:
            if (t == 0) cell[0] = 1;
            if (p.order == Order::kSyncwarp) cuda_emu::syncwarp();
            else cuda_emu::shfl_xor_sync(0xffffffffu, 0, 1);
            if (t == 1) p.out[0] = cell[0];
            break;
        case Order::kReadersThenWrite:
        case Order::kReadersThenBarrier:
            p.out[t + 1] = cell[1];
            if (p.order == Order::kReadersThenBarrier) cuda_emu::syncthreads();
            else cuda_emu::syncwarp();
            if (t == 0) cell[1] = 6;  // warp 0 is ordered after its own lanes' reads only
            break;
    }
}

TEST_F(EmuTest, PlainAccessesOrderedOnlyByBarriersAndWarpSync) {
    SKIP_UNLESS_PLAIN_ACCESSES_CHECKED();
    const struct {
        Order order;
        const char *report;
        const char *fault;  // what the case would let through if the checker missed it
    } cases[] = {
        {Order::kNone, kRace, "a store and a load of two warps with no barrier between"},
        {Order::kSyncthreads, kPass, "__syncthreads not ordering the block"},
        {Order::kArriveThenSync, kPass, "bar.arrive not releasing the arriving thread's stores"},
        {Order::kSyncThenArriveRead, kRace, "bar.arrive treated as acquiring"},
        {Order::kStoreAfterArrive, kRace, "bar.arrive releasing the arriving thread's later stores"},
        {Order::kLoadBeforeSync, kRace, "bar.sync acquiring for the syncing thread's earlier loads"},
        {Order::kSyncwarp, kPass, "bar.warp.sync not ordering its lanes"},
        {Order::kShuffleOnly, kRace, "a shuffle treated as a memory barrier"},
        {Order::kReadersThenWrite, kRace, "a write checked against the last reader only"},
        {Order::kReadersThenBarrier, kPass, "concurrent reads reported as a race"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        for (uint64_t seed : {1u, 2u}) {
            for (bool registered : {false, true}) {
                SCOPED_TRACE(registered ? "output registered as an allocation" : "no allocation registered");
                cuda_emu::reset_device();
                cuda_emu::set_schedule_seed(seed);
                std::vector<int> out(257, 0);
                LiveAllocations live(registered ? LiveAllocations{{out.data(), out.size() * sizeof(int)}} : LiveAllocations{});
                cuda_emu::launch(&plain_kernel, 1, 256, 1024, nullptr, PlainParams{c.order, out.data()});
                if (c.report) {
                    expect_launch_fails(cuda_emu::kErrorIllegalInstruction, c.report);
                    EXPECT_NE(cuda_emu::last_failure_report().find("shared address 0x40"), std::string::npos)
                        << "the report names the address: " << cuda_emu::last_failure_report();
                } else {
                    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
                }
            }
        }
    }
}

TEST_F(EmuTest, RaceReportNamesBothThreadsAndAccesses) {
    SKIP_UNLESS_PLAIN_ACCESSES_CHECKED();
    std::vector<int> out(257, 0);
    cuda_emu::launch(&plain_kernel, 1, 256, 1024, nullptr, PlainParams{Order::kNone, out.data()});
    const std::string r = cuda_emu::last_failure_report();
    EXPECT_NE(r.find("load of shared address 0x400 by thread 32"), std::string::npos) << r;
    EXPECT_NE(r.find("the store of thread 0"), std::string::npos) << r;
    EXPECT_NE(r.find("sync epoch"), std::string::npos) << r;
}

// ---- cp.async: a write by the copier at any time from issue to its wait --------

enum class CopyUse {
    kReadBeforeWait,     // the copier reads its destination before the wait
    kOtherNoBarrier,     // the copier waits; another warp reads with no barrier
    kOtherAfterBarrier,  // the copier waits, __syncthreads, another warp reads
    kCopyOverRead,       // another warp reads the bytes, the copy is issued with no barrier between
};

struct CopyUseParams {
    CopyUse use;
    const int *src;
    int *out;
};

void copy_use_kernel(CopyUseParams p) {
    const int t = static_cast<int>(tid());
    int *smem = reinterpret_cast<int *>(cuda_emu::dynamic_smem());
    if (p.use == CopyUse::kCopyOverRead) {
        if (t == 0) smem[0] = 3;
        cuda_emu::syncthreads();
        if (t == 32) p.out[0] = smem[0];
        cuda_emu::syncwarp();
    }
    if (t == 0) {
        cuda_emu::cp_async_16(smem, p.src);
        cuda_emu::cp_async_commit();
        if (p.use == CopyUse::kReadBeforeWait) p.out[0] = smem[0];
        cuda_emu::cp_async_wait(0);
    }
    if (p.use == CopyUse::kOtherAfterBarrier) cuda_emu::syncthreads();
    else cuda_emu::syncwarp();
    if (t == 32 && p.use != CopyUse::kCopyOverRead) p.out[0] = smem[0];
}

TEST_F(EmuTest, CopyDestinationsAreWrittenFromIssueToWait) {
    SKIP_UNLESS_PLAIN_ACCESSES_CHECKED();
    alignas(16) static const int src[4] = {11, 12, 13, 14};
    const struct {
        CopyUse use;
        const char *report;
        const char *fault;
    } cases[] = {
        {CopyUse::kReadBeforeWait, kCopyInFlight, "the destination read before the copy is complete"},
        {CopyUse::kOtherNoBarrier, kRace, "the copier's wait treated as publishing to other threads"},
        {CopyUse::kOtherAfterBarrier, kPass, "wait then barrier not publishing the copy"},
        {CopyUse::kCopyOverRead, kRace, "a copy issued over bytes another thread still reads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        for (uint64_t seed : {1u, 2u}) {
            for (bool registered : {false, true}) {
                SCOPED_TRACE(registered ? "buffers registered as allocations" : "no allocation registered");
                cuda_emu::reset_device();
                cuda_emu::set_schedule_seed(seed);
                int out = 0;
                LiveAllocations live(registered ? LiveAllocations{{src, sizeof src}, {&out, sizeof out}} : LiveAllocations{});
                cuda_emu::launch(&copy_use_kernel, 1, 64, 1024, nullptr, CopyUseParams{c.use, src, &out});
                if (c.report) {
                    expect_launch_fails(cuda_emu::kErrorIllegalInstruction, c.report);
                } else {
                    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
                    EXPECT_EQ(out, 11);
                }
            }
        }
    }
}

// ---- the copy of the next tile issued before the loop-top barrier ------------
// Both warp groups multiply from one shared stage; warp group 1 then copies the
// next tile into it. Issued before the barrier, the copy may land while warp
// group 0's wgmma still reads the stage (a write-after-read race).

constexpr int kTileBytes = 64 * 128;  // 64 rows of 64 bf16, 128-byte swizzle

struct StageParams {
    bool copy_before_barrier;
    const uint16_t *tiles;  // two tiles of 64 x 64 bf16
    float *out;
};

void stage_kernel(StageParams p) {
    const int t = static_cast<int>(tid());
    const int group = t / 128, rank = t % 128;
    char *smem = cuda_emu::dynamic_smem();
    const uint64_t desc = make_desc(cuda_emu::cvta_to_shared(smem), 16, 1024, 1);
    auto copy_tile = [&](int tile) {
        const char *src = reinterpret_cast<const char *>(p.tiles) + tile * kTileBytes;
        for (int i = 0; i < 4; ++i) cuda_emu::cp_async_16(smem + 16 * (4 * rank + i), src + 16 * (4 * rank + i));
        cuda_emu::cp_async_commit();
    };
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    auto multiply = [&]() {
        cuda_emu::wgmma_fence();
        cuda_emu::wgmma_ss(MmaElement::kBF16, 64, desc, MmaMajor::kK, desc, MmaMajor::kK, dp, false);
        cuda_emu::wgmma_commit();
        cuda_emu::wgmma_wait(0);
    };
    if (group == 1) {
        copy_tile(0);
        cuda_emu::cp_async_wait(0);
        cuda_emu::fence_proxy_async();
    }
    cuda_emu::syncthreads();
    multiply();
    if (p.copy_before_barrier && group == 1) copy_tile(1);
    cuda_emu::syncthreads();  // the loop-top barrier: both groups are done with the stage
    if (!p.copy_before_barrier && group == 1) copy_tile(1);
    if (group == 1) {
        cuda_emu::cp_async_wait(0);
        cuda_emu::fence_proxy_async();
    }
    cuda_emu::syncthreads();
    multiply();
    p.out[t] = d[0];
}

TEST_F(EmuTest, CopyIntoAStageBeforeTheBarrierIsAWriteAfterReadRace) {
    std::vector<uint16_t> tiles(2 * 64 * 64);
    for (size_t i = 0; i < tiles.size(); ++i) tiles[i] = to_bf16(i < 64 * 64 ? 1.0f : 0.5f);
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "copy before the barrier" : "copy after the barrier");
        for (uint64_t seed : {1u, 2u, 3u, 4u}) {
            cuda_emu::reset_device();
            cuda_emu::set_schedule_seed(seed);
            std::vector<float> out(256, -1.0f);
            cuda_emu::launch(&stage_kernel, 1, 256, 16384, nullptr, StageParams{early, tiles.data(), out.data()});
            if (early) {
                // In flight or already retired, the read is not ordered before the copy.
                EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorIllegalInstruction);
                const std::string r = cuda_emu::last_failure_report();
                EXPECT_NE(r.find("cp.async write of shared address"), std::string::npos) << r;
                EXPECT_NE(r.find("wgmma #0 of warp group 0"), std::string::npos) << r;
            } else {
                ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
                for (int i = 0; i < 256; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 16 * 0.25f) << i;
            }
        }
    }
}

// ---- the proxy fence must happen before the wgmma, not merely exist ------------
// Warp group 1 copies the operand tile; warp group 0 multiplies it. The copier's
// fence.proxy.async must be ordered before the wgmma's issue: fenced after the
// barrier that publishes the tile, it may come after the wgmma has read it.

enum class FenceAt {
    kBeforeTheBarrier,      // copy, wait, fence, barrier, wgmma
    kAfterTheBarrier,       // copy, wait, barrier, fence, wgmma
    kAfterThenBarrierAgain, // copy, wait, barrier, fence, a second barrier, wgmma
};

struct FenceParams {
    FenceAt at;
    const uint16_t *tile;  // 64 x 64 bf16
    float *out;
};

void fence_order_kernel(FenceParams p) {
    const int t = static_cast<int>(tid());
    const int group = t / 128, rank = t % 128;
    char *smem = cuda_emu::dynamic_smem();
    if (group == 1) {
        for (int i = 0; i < 4; ++i) {
            const int chunk = 4 * rank + i;
            cuda_emu::cp_async_16(smem + 16 * chunk, reinterpret_cast<const char *>(p.tile) + 16 * chunk);
        }
        cuda_emu::cp_async_commit();
        cuda_emu::cp_async_wait(0);
        if (p.at == FenceAt::kBeforeTheBarrier) cuda_emu::fence_proxy_async();
    }
    cuda_emu::syncthreads();
    if (group == 1 && p.at != FenceAt::kBeforeTheBarrier) cuda_emu::fence_proxy_async();
    if (p.at == FenceAt::kAfterThenBarrierAgain) cuda_emu::syncthreads();
    if (group != 0) return;
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    const uint64_t desc = make_desc(cuda_emu::cvta_to_shared(smem), 16, 1024, 1);
    cuda_emu::wgmma_fence();
    cuda_emu::wgmma_ss(MmaElement::kBF16, 64, desc, MmaMajor::kK, desc, MmaMajor::kK, dp, false);
    cuda_emu::wgmma_commit();
    cuda_emu::wgmma_wait(0);
    p.out[t] = d[0];
}

TEST_F(EmuTest, ProxyFenceMustBeOrderedBeforeTheWgmmaIssue) {
    std::vector<uint16_t> tile(64 * 64, to_bf16(1.0f));
    const struct {
        FenceAt at;
        bool fails;
        const char *fault;  // what the case would let through if the rule missed it
    } cases[] = {
        {FenceAt::kBeforeTheBarrier, false, "the fence before the barrier refused"},
        {FenceAt::kAfterTheBarrier, true, "a fence counted when the wgmma is checked, not ordered before its issue"},
        {FenceAt::kAfterThenBarrierAgain, false, "a fence ordered by a later barrier refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Every seed: the count-based rule passed the late fence under the seeds that ran the fence first.
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            cuda_emu::reset_device();
            cuda_emu::set_schedule_seed(seed);
            std::vector<float> out(128, -1.0f);
            cuda_emu::launch(&fence_order_kernel, 1, 256, 16384, nullptr, FenceParams{c.at, tile.data(), out.data()});
            if (c.fails) {
                expect_launch_fails(cuda_emu::kErrorIllegalInstruction,
                                    "fence.proxy.async after the write is not ordered before the wgmma's issue");
            } else {
                ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
                EXPECT_EQ(out[0], 16.0f);
            }
        }
    }
}

// ---- seeded timing of the asynchronous units (checks off: values show it) ----

struct LandingParams {
    const int *src;
    int *seen;
};

void landing_kernel(LandingParams p) {
    const int t = static_cast<int>(tid());
    volatile int *dst = reinterpret_cast<int *>(cuda_emu::dynamic_smem()) + 4 * t;
    dst[0] = -1;
    cuda_emu::cp_async_16(const_cast<int *>(dst), p.src);
    cuda_emu::cp_async_commit();
    for (int i = 0; i < 4; ++i) cuda_emu::syncwarp();  // sync points before the wait
    p.seen[t] = dst[0];
    cuda_emu::cp_async_wait(0);
}

TEST_F(EmuTest, CopiesLandAtASeededPointBeforeTheirWait) {
    alignas(16) static const int src[4] = {9, 9, 9, 9};
    cuda_emu::set_hazard_checks(false);
    int early = 0, late = 0;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        cuda_emu::set_schedule_seed(seed);
        std::vector<int> seen(64, 0);
        cuda_emu::launch(&landing_kernel, 1, 64, 1024, nullptr, LandingParams{src, seen.data()});
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        for (int v : seen) (v == 9 ? early : late) += 1;
    }
    cuda_emu::set_hazard_checks(true);
    EXPECT_GT(early, 0) << "copies only ever land at their own wait";
    EXPECT_GT(late, 0) << "copies land at once, not between issue and wait";
}

void operand_timing_kernel(float *out) {
    const int t = static_cast<int>(tid());
    uint16_t *smem = reinterpret_cast<uint16_t *>(cuda_emu::dynamic_smem());
    for (int i = t; i < 64 * 64; i += 128) smem[i] = to_bf16(1.0f);
    cuda_emu::fence_proxy_async();
    cuda_emu::syncthreads();
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    const uint64_t desc = make_desc(cuda_emu::cvta_to_shared(smem), 16, 1024, 1);
    cuda_emu::wgmma_fence();
    cuda_emu::wgmma_ss(MmaElement::kBF16, 64, desc, MmaMajor::kK, desc, MmaMajor::kK, dp, false);
    cuda_emu::wgmma_commit();
    cuda_emu::syncthreads();  // every thread has issued
    for (int i = 0; i < 64 * 64; ++i) smem[i] = 0;  // overwrites the operands before the wait
    cuda_emu::wgmma_wait(0);
    out[t] = d[0];
}

TEST_F(EmuTest, WgmmaReadsItsOperandsAtASeededPointBeforeTheWait) {
    cuda_emu::set_hazard_checks(false);
    std::set<float> results;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        cuda_emu::set_schedule_seed(seed);
        std::vector<float> out(128, -1.0f);
        cuda_emu::launch(&operand_timing_kernel, 1, 128, 16384, nullptr, out.data());
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        results.insert(out[0]);
    }
    cuda_emu::set_hazard_checks(true);
    EXPECT_TRUE(results.count(16.0f)) << "operands never read before the overwrite";
    EXPECT_GT(results.size(), 1u) << "operands always read at the same point";
}

TEST_F(EmuTest, OperandOverwriteBeforeTheWaitIsReported) {
    SKIP_UNLESS_PLAIN_ACCESSES_CHECKED();
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "output registered as an allocation" : "no allocation registered");
        cuda_emu::reset_device();
        std::vector<float> out(128, -1.0f);
        LiveAllocations live(registered ? LiveAllocations{{out.data(), out.size() * sizeof(float)}} : LiveAllocations{});
        cuda_emu::launch(&operand_timing_kernel, 1, 128, 16384, nullptr, out.data());
        expect_launch_fails(cuda_emu::kErrorIllegalInstruction, "wgmma operand written in flight");
    }
}

}  // namespace
