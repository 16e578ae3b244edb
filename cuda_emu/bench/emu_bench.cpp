// Emulator throughput: warp-group MMA rate and the cost of one block barrier
// round. Prints a table; not a test.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cuda_emu/cuda_emu.h"

namespace {

// Packs byte quantities in 16-byte units: bits 4 to 17 of each argument fill a 14-bit field at bit
// 0, 16 or 32, so the low four bits are dropped and an sbo of 1024 is stored as 64. The 1 at bit
// 62 selects Swizzle::k128B.
uint64_t desc(uint32_t start, uint32_t lbo, uint32_t sbo) {
    return ((start & 0x3FFFF) >> 4) | (uint64_t((lbo & 0x3FFFF) >> 4) << 16) | (uint64_t((sbo & 0x3FFFF) >> 4) << 32) |
           (1ull << 62);
}

struct MmaArgs {
    int steps;
    bool rs;
};

void mma_kernel(MmaArgs a) {
    char *smem = cuda_emu::dynamic_smem();
    const uint32_t base = cuda_emu::cvta_to_shared(smem);
    // Each of the 128 threads writes every 128th word, together filling 64 KiB with pairs of bf16
    // 1.0.
    for (unsigned i = cuda_emu::thread_idx().x; i < 65536 / 4; i += 128) reinterpret_cast<uint32_t *>(smem)[i] = 0x3f803f80u;
    cuda_emu::syncthreads();
    // N/2 accumulators per thread: 128 for N = 256, 32 for N = 64. The vector must not be resized
    // later, since dp points into it.
    std::vector<float> d(a.rs ? 128 : 32, 0.0f);
    std::vector<float *> dp(d.size());
    for (size_t i = 0; i < d.size(); ++i) dp[i] = &d[i];
    const uint32_t regs[4] = {0x3f803f80u, 0x3f803f80u, 0x3f803f80u, 0x3f803f80u};
    for (int s = 0; s < a.steps; ++s) {
        cuda_emu::wgmma_fence();
        // Four k16 slices form one commit group. With scale_d true they add into the same
        // registers, so each builds on the one before.
        for (int k = 0; k < 4; ++k) {
            if (a.rs)
                cuda_emu::wgmma_rs(cuda_emu::MmaElement::kBF16, 256, regs, desc(base + 2048 * k, 8192, 1024),
                                   cuda_emu::MmaMajor::kMN, dp.data(), true);
            else
                cuda_emu::wgmma_ss(cuda_emu::MmaElement::kBF16, 64, desc(base + 32 * k, 16, 1024), cuda_emu::MmaMajor::kK,
                                   desc(base + 32768 + 32 * k, 16, 1024), cuda_emu::MmaMajor::kK, dp.data(), true);
        }
        cuda_emu::wgmma_commit();
        // Waiting down to 0 pending groups lands the results in d before the next step.
        cuda_emu::wgmma_wait(0);
    }
}

struct BarArgs {
    int rounds;
};

void barrier_kernel(BarArgs a) {
    for (int r = 0; r < a.rounds; ++r) cuda_emu::syncthreads();
}

double seconds_of(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    cuda_emu::set_host_workers(1);  // one core: the figures are per core
    // 131072 bytes exceed the default 48 KiB per block, so the limit is raised before the launch.
    cuda_emu::func_set_max_dynamic_shared_memory(reinterpret_cast<const void *>(&mma_kernel), 131072);
    std::printf("%-34s %14s %16s\n", "operation", "per call", "rate");
    for (bool rs : {false, true}) {
        const int steps = rs ? 40 : 160;
        // Both variants do equal work: 160 * 4 * 64 * 64 * 16 = 40 * 4 * 64 * 256 * 16 =
        // 41,943,040 MACs.
        const double macs = double(steps) * 4 * 64 * (rs ? 256 : 64) * 16;
        // 128 threads make one warp group. The launch is synchronous, so the time includes block
        // setup and the fill.
        const double s = seconds_of([&] { cuda_emu::launch(&mma_kernel, 1, 128, 131072, nullptr, MmaArgs{steps, rs}); });
        if (cuda_emu::get_last_error() != cuda_emu::kSuccess) {
            std::printf("launch failed: %s\n", cuda_emu::last_failure_report().c_str());
            return 1;
        }
        std::printf("%-34s %11.1f us %10.3g MAC/s\n", rs ? "wgmma m64n256k16 RS (bf16)" : "wgmma m64n64k16 SS (bf16)",
                    1e6 * s / (steps * 4), macs / s);
    }
    const int rounds = 2000;
    const double s = seconds_of([&] { cuda_emu::launch(&barrier_kernel, 1, 256, 0, nullptr, BarArgs{rounds}); });
    std::printf("%-34s %11.1f us %10.3g rounds/s\n", "__syncthreads, 256 threads", 1e6 * s / rounds, rounds / s);
    return 0;
}
