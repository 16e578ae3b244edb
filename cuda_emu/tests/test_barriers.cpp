// Named barriers, block barrier, deadlock reports and seeded interleavings.
#include <atomic>
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;

namespace {

struct HandoffParams {
    int rounds;
    int *bad;
};

// The producer/consumer pattern of a two-warp-group kernel: group 0 writes a
// buffer and arrives on barrier 7; group 1 syncs on 7, reads, and both meet at
// barrier 0 before the buffer is rewritten.
void handoff_kernel(HandoffParams p) {
    int *buf = reinterpret_cast<int *>(cuda_emu::dynamic_smem());
    const int t = static_cast<int>(tid());
    for (int r = 0; r < p.rounds; ++r) {
        cuda_emu::syncthreads();
        if (t < 128) {
            buf[t] = r * 1000 + t;
            cuda_emu::bar_arrive(7, 256);
        } else {
            cuda_emu::bar_sync(7, 256);
            if (buf[t - 128] != r * 1000 + t - 128) ++*p.bad;
        }
    }
}

TEST_F(EmuTest, ArriveSyncHandoffOrdersWritesBeforeReads) {
    for (uint64_t seed : {1u, 2u, 3u, 99u}) {
        cuda_emu::set_schedule_seed(seed);
        int bad = 0;
        cuda_emu::launch(&handoff_kernel, 2, 256, 1024, nullptr, HandoffParams{20, &bad});
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        EXPECT_EQ(bad, 0) << "seed " << seed;
    }
}

struct CountParams {
    int *order;  // order in which threads passed the barrier
    std::atomic<int> *next;
};

// Barrier 3 with a count of 64 completes once per pair of warps; a sync that
// completed early would let a thread record before its partner warp arrived.
// Each thread flags its own arrival, so the flags themselves do not race.
void count_kernel(CountParams p) {
    const int t = static_cast<int>(tid());
    int *arrived = reinterpret_cast<int *>(cuda_emu::dynamic_smem());
    arrived[t] = 0;
    cuda_emu::syncthreads();
    const int pair = t / 64;
    arrived[t] = 1;
    cuda_emu::bar_sync(3 + pair, 64);
    for (int u = 64 * pair; u < 64 * pair + 64; ++u)
        if (arrived[u] != 1) p.order[0] = -1;
    p.order[1 + p.next->fetch_add(1)] = t;
}

TEST_F(EmuTest, BarrierCompletesAtItsCountAndSeedPermutesResumeOrder) {
    auto run = [](uint64_t seed) {
        cuda_emu::set_schedule_seed(seed);
        std::vector<int> order(129, 0);
        std::atomic<int> next{0};
        cuda_emu::launch(&count_kernel, 1, 128, 1024, nullptr, CountParams{order.data(), &next});
        EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        EXPECT_EQ(order[0], 0) << "a barrier released its threads before all 64 arrived";
        return order;
    };
    EXPECT_EQ(run(5), run(5)) << "the same seed must give the same interleaving";
    EXPECT_NE(run(5), run(6)) << "different seeds should resume threads in different orders";
}

struct DeadlockParams {
    int variant;
};

void deadlock_kernel(DeadlockParams p) {
    const int t = static_cast<int>(tid());
    if (p.variant == 0) {
        if (t < 128) cuda_emu::bar_sync(7, 256);  // group 1 never arrives
    } else if (p.variant == 1) {
        if (t != 5) cuda_emu::syncthreads();     // thread 5 leaves early
    } else {
        cuda_emu::bar_sync(2, 64);
        cuda_emu::bar_sync(2, 128);              // count changes while others wait
    }
}

TEST_F(EmuTest, DeadlocksAndMisuseAreReportedNotHung) {
    const struct {
        int variant;
        cuda_emu::Error error;
        const char *report;
    } cases[] = {
        {0, cuda_emu::kErrorLaunchTimeout, "threads 0-127 wait at named barrier 7 (count 256), 128 of 256 arrived"},
        {1, cuda_emu::kErrorLaunchTimeout, "255 of 256 arrived"},
        {2, cuda_emu::kErrorIllegalInstruction, "used with count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant);
        cuda_emu::reset_device();
        cuda_emu::launch(&deadlock_kernel, 1, 256, 0, nullptr, DeadlockParams{c.variant});
        expect_launch_fails(c.error, c.report);
    }
}

}  // namespace
