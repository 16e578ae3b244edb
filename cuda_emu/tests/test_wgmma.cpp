// wgmma against a plain matrix product, through 128-byte-swizzled shared
// layouts and descriptors built from the PTX canonical-layout rules.
#include <random>
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;
using cuda_emu::MmaElement;
using cuda_emu::MmaMajor;

namespace {

constexpr int kM = 64, kK = 64;  // four k16 steps over one 128-byte swizzle row
constexpr uint32_t kBOffset = 65536;  // B region, 1024-aligned, behind A
constexpr uint16_t kOneF16 = 0x3c00;

enum class Form { kSS, kRS };

struct MmaCase {
    const char *name;
    Form form;
    MmaMajor major_a, major_b;
    int n;
    MmaElement type;
    bool accumulate_into_init;  // first step with scale-d = 1 over registers preset to 0.5
};

struct MmaParams {
    MmaCase c;
    const uint16_t *A;  // [kM][kK]
    const uint16_t *B;  // [kK][n]
    float *D;           // [kM][n]
};

// Byte offset of 16-bit element (row, col) in a tile of 128-byte rows, 64
// columns per 8192-byte block, 16-byte chunks permuted by XOR with row mod 8.
uint32_t swizzled(int row, int col) {
    return 8192u * (col / 64) + 128u * row + ((static_cast<uint32_t>(col % 64) / 8) ^ (row % 8)) * 16u + 2u * (col % 8);
}

void mma_kernel(MmaParams p) {
    const int t = static_cast<int>(tid());
    char *smem = cuda_emu::dynamic_smem();
    const uint32_t base = cuda_emu::cvta_to_shared(smem);
    const int n = p.c.n;
    // K-major A: rows m, k contiguous. M-major A: rows k, m contiguous.
    for (int i = t; i < kM * kK; i += 128) {
        const int m = i / kK, k = i % kK;
        const uint32_t off = p.c.major_a == MmaMajor::kK ? swizzled(m, k) : swizzled(k, m);
        std::memcpy(smem + off, &p.A[i], 2);
    }
    for (int i = t; i < kK * n; i += 128) {
        const int k = i / n, col = i % n;
        const uint32_t off = p.c.major_b == MmaMajor::kK ? swizzled(col, k) : swizzled(k, col);
        std::memcpy(smem + kBOffset + off, &p.B[i], 2);
    }
    cuda_emu::fence_proxy_async();  // ordinary stores, read by the async proxy
    cuda_emu::syncthreads();

    std::vector<float> d(static_cast<size_t>(n / 2), p.c.accumulate_into_init ? 0.5f : 1000.0f);
    std::vector<float *> dp(d.size());
    for (size_t i = 0; i < d.size(); ++i) dp[i] = &d[i];

    cuda_emu::wgmma_fence();
    for (int kk = 0; kk < kK / 16; ++kk) {
        const bool scale_d = kk > 0 || p.c.accumulate_into_init;
        // K-major: the k16 step moves 32 bytes along the row. MN-major: 16 rows
        // of 128 bytes; LBO steps between 64-wide MN blocks, SBO between 8-row groups.
        const uint64_t desc_b = p.c.major_b == MmaMajor::kK
                                    ? make_desc(base + kBOffset + 32 * kk, 16, 1024, 1)
                                    : make_desc(base + kBOffset + 2048 * kk, 8192, 1024, 1);
        if (p.c.form == Form::kSS) {
            const uint64_t desc_a = p.c.major_a == MmaMajor::kK ? make_desc(base + 32 * kk, 16, 1024, 1)
                                                                : make_desc(base + 2048 * kk, 8192, 1024, 1);
            cuda_emu::wgmma_ss(p.c.type, n, desc_a, p.c.major_a, desc_b, p.c.major_b, dp.data(), scale_d);
        } else {
            // A fragment: a0..a7 at rows 16w+g (+8), k = 2q, 2q+1 (+8), low half first.
            const int w = t / 32, g = (t % 32) / 4, q = t % 4;
            uint32_t a[4];
            for (int r = 0; r < 4; ++r) {
                const int row = 16 * w + g + 8 * (r & 1), col = 16 * kk + 2 * q + 8 * (r >> 1);
                a[r] = static_cast<uint32_t>(p.A[row * kK + col]) | (static_cast<uint32_t>(p.A[row * kK + col + 1]) << 16);
            }
            cuda_emu::wgmma_rs(p.c.type, n, a, desc_b, p.c.major_b, dp.data(), scale_d);
        }
    }
    cuda_emu::wgmma_commit();
    cuda_emu::wgmma_wait(0);
    for (int i = 0; i < n / 2; ++i) p.D[frag_row(t, i) * n + frag_col(t, i)] = d[static_cast<size_t>(i)];
}

class WgmmaTest : public EmuTest, public ::testing::WithParamInterface<MmaCase> {};

TEST_P(WgmmaTest, MatchesPlainMatrixProduct) {
    const MmaCase c = GetParam();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(-8, 8);
    auto encode = [&](float v) { return c.type == MmaElement::kBF16 ? to_bf16(v) : to_f16(v); };
    std::vector<float> a(kM * kK), b(static_cast<size_t>(kK * c.n));
    std::vector<uint16_t> ah(a.size()), bh(b.size());
    // Halves of small integers: products and sums are exact in float.
    for (size_t i = 0; i < a.size(); ++i) ah[i] = encode(a[i] = dist(rng) * 0.5f);
    for (size_t i = 0; i < b.size(); ++i) bh[i] = encode(b[i] = dist(rng) * 0.5f);
    std::vector<float> d(static_cast<size_t>(kM * c.n), -1.0f);

    ASSERT_EQ(cuda_emu::func_set_max_dynamic_shared_memory(reinterpret_cast<const void *>(&mma_kernel), 131072), cuda_emu::kSuccess);
    cuda_emu::launch(&mma_kernel, 1, 128, 131072, nullptr, MmaParams{c, ah.data(), bh.data(), d.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();

    int wrong = 0;
    for (int m = 0; m < kM; ++m)
        for (int col = 0; col < c.n; ++col) {
            double ref = c.accumulate_into_init ? 0.5 : 0.0;
            for (int k = 0; k < kK; ++k) ref += double(a[m * kK + k]) * b[static_cast<size_t>(k * c.n + col)];
            if (d[static_cast<size_t>(m * c.n + col)] != static_cast<float>(ref) && ++wrong <= 5)
                ADD_FAILURE() << "D[" << m << "][" << col << "] = " << d[static_cast<size_t>(m * c.n + col)] << ", expected " << ref;
        }
    EXPECT_EQ(wrong, 0);
}

const MmaCase kMmaCases[] = {
    {"ss_kk_n64_bf16", Form::kSS, MmaMajor::kK, MmaMajor::kK, 64, MmaElement::kBF16, false},
    {"ss_kk_n64_f16", Form::kSS, MmaMajor::kK, MmaMajor::kK, 64, MmaElement::kF16, false},
    {"ss_mk_n64_bf16", Form::kSS, MmaMajor::kMN, MmaMajor::kK, 64, MmaElement::kBF16, true},
    {"ss_kmn_n64_f16", Form::kSS, MmaMajor::kK, MmaMajor::kMN, 64, MmaElement::kF16, true},
    {"ss_kk_n256_bf16", Form::kSS, MmaMajor::kK, MmaMajor::kK, 256, MmaElement::kBF16, true},
    {"rs_mn_n256_bf16", Form::kRS, MmaMajor::kK, MmaMajor::kMN, 256, MmaElement::kBF16, false},
    {"rs_mn_n256_f16", Form::kRS, MmaMajor::kK, MmaMajor::kMN, 256, MmaElement::kF16, true},
    {"rs_k_n64_f16", Form::kRS, MmaMajor::kK, MmaMajor::kK, 64, MmaElement::kF16, false},
    {"rs_mn_n64_bf16", Form::kRS, MmaMajor::kK, MmaMajor::kMN, 64, MmaElement::kBF16, true},
};
INSTANTIATE_TEST_SUITE_P(Forms, WgmmaTest, ::testing::ValuesIn(kMmaCases),
                         [](const ::testing::TestParamInfo<MmaCase> &i) { return std::string(i.param.name); });

// ---- rules the hardware leaves undefined, which the emulator must refuse ----

struct RuleParams {
    int variant;
    float *out;
};

void rule_kernel(RuleParams p) {
    const int t = static_cast<int>(tid());
    char *smem = cuda_emu::dynamic_smem();
    const uint32_t base = cuda_emu::cvta_to_shared(smem);
    if (p.variant == 3) {
        // Operand written by cp.async, waited for, but never proxy-fenced.
        alignas(16) static const uint16_t src[8] = {};
        for (int i = t; i < 64 * 8; i += 128) cuda_emu::cp_async_16(smem + 16 * i, src);
        cuda_emu::cp_async_commit();
        cuda_emu::cp_async_wait(0);
    } else {
        for (int i = t; i < 8192; i += 128) smem[i] = 0;
        // Ordinary stores reach the async proxy only through fence.proxy.async.
        if (p.variant != 5) cuda_emu::fence_proxy_async();
        if (p.variant == 6) {
            // stmatrix rows into the operand after the fence, and no fence after them.
            cuda_emu::syncthreads();
            if (t < 32) cuda_emu::stmatrix_x4(base + 16 * static_cast<uint32_t>(t), 0, 0, 0, 0);
        }
    }
    cuda_emu::syncthreads();
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    const uint64_t desc = make_desc(base, 16, 1024, 1);
    if (p.variant != 1) cuda_emu::wgmma_fence();  // variant 1: no fence
    // Variant 2: warp 3 issues another shape than warps 0 to 2.
    const int n = (p.variant == 2 && t >= 96) ? 32 : 64;
    cuda_emu::wgmma_ss(MmaElement::kBF16, n, desc, MmaMajor::kK, desc, MmaMajor::kK, dp, false);
    cuda_emu::wgmma_commit();
    if (p.variant == 4) {
        p.out[t] = d[0];  // read before the wait: must not be the result
    }
    if (p.variant == 7 && t == 0) smem[0] = 1;  // an operand byte, before the wait
    cuda_emu::wgmma_wait(0);
    if (p.variant == 8 && t == 0) smem[0] = 1;  // after this thread's wait: retired
    if (p.variant == 4) p.out[128 + t] = d[0];
}

struct RuleCase {
    int variant;
    cuda_emu::Error error;
    const char *report;
    bool needs_plain_accesses = false;  // the broken rule involves ordinary stores
};

TEST_F(EmuTest, WgmmaRulesAreEnforced) {
    const RuleCase cases[] = {
        {1, cuda_emu::kErrorIllegalInstruction, "without a wgmma.fence"},
        {2, cuda_emu::kErrorIllegalInstruction, "all 128 threads must execute the same instruction"},
        {3, cuda_emu::kErrorIllegalInstruction, "no fence.proxy.async"},
        {5, cuda_emu::kErrorIllegalInstruction, "generic-proxy write read by wgmma without fence.proxy.async", true},
        {6, cuda_emu::kErrorIllegalInstruction, "written by stmatrix store of thread"},
        {7, cuda_emu::kErrorIllegalInstruction, "wgmma operand written in flight", true},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.variant);
        if (c.needs_plain_accesses && !kPlainAccessesChecked) continue;
        cuda_emu::reset_device();
        cuda_emu::launch(&rule_kernel, 1, 128, 16384, nullptr, RuleParams{c.variant, nullptr});
        expect_launch_fails(c.error, c.report);
    }
}

TEST_F(EmuTest, OperandWrittenAfterTheRetiringWaitIsNoHazard) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        cuda_emu::set_schedule_seed(seed);
        cuda_emu::launch(&rule_kernel, 1, 128, 16384, nullptr, RuleParams{8, nullptr});
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    }
}

TEST_F(EmuTest, AccumulatorsReadBeforeTheWaitAreNotTheResult) {
    std::vector<float> out(256, -1.0f);
    cuda_emu::launch(&rule_kernel, 1, 128, 16384, nullptr, RuleParams{4, out.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    for (int t = 0; t < 128; ++t) {
        EXPECT_TRUE(std::isnan(out[static_cast<size_t>(t)])) << t;
        EXPECT_EQ(out[static_cast<size_t>(128 + t)], 0.0f) << t;
    }
}

void partial_warpgroup_kernel(RuleParams) {
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    cuda_emu::wgmma_fence();
    if (tid() < 96) {  // warp 3 never issues
        const uint64_t desc = make_desc(1024, 16, 1024, 1);
        cuda_emu::wgmma_ss(MmaElement::kBF16, 64, desc, MmaMajor::kK, desc, MmaMajor::kK, dp, false);
        cuda_emu::wgmma_commit();
        cuda_emu::wgmma_wait(0);
    }
}

TEST_F(EmuTest, WgmmaMissingWarpIsReported) {
    cuda_emu::launch(&partial_warpgroup_kernel, 1, 128, 16384, nullptr, RuleParams{0, nullptr});
    expect_launch_fails(cuda_emu::kErrorIllegalInstruction, "without issuing wgmma #0");
}

// A register-A pipeline: each thread issues one RS wgmma per batch and, from
// the third batch on, waits until at most one batch is pending before it
// rewrites the registers of the batch before last. Threads run ahead of each
// other (the schedule's seed), so a thread often waits for a batch the rest of
// its group has not issued yet while the emulator performs an older one.
// Catches a lost wake-up: a waiter dropped from the group's list by a batch
// performed between its registration and its blocking, which then sleeps
// through the issue it waits for (a deadlock report).
void rs_pipeline_kernel(float *out) {
    const int t = static_cast<int>(tid());
    char *smem = cuda_emu::dynamic_smem();
    const uint32_t base = cuda_emu::cvta_to_shared(smem);
    for (int i = t; i < 2048; i += 128) std::memcpy(smem + 2 * i, &kOneF16, 2);  // B: 16 x 64 ones, K-major
    cuda_emu::fence_proxy_async();
    cuda_emu::syncthreads();
    constexpr int kBatches = 12;
    float d[32];
    float *dp[32];
    for (int i = 0; i < 32; ++i) dp[i] = &d[i];
    uint32_t a[2][4];
    const uint64_t desc_b = make_desc(base, 16, 1024, 1);
    for (int batch = 0; batch < kBatches; ++batch) {
        if (batch >= 2) cuda_emu::wgmma_wait(1);
        for (uint32_t &r : a[batch % 2]) r = static_cast<uint32_t>(kOneF16) | static_cast<uint32_t>(kOneF16) << 16;
        cuda_emu::wgmma_fence();
        cuda_emu::wgmma_rs(MmaElement::kF16, 64, a[batch % 2], desc_b, MmaMajor::kK, dp, batch > 0);
        cuda_emu::wgmma_commit();
    }
    cuda_emu::wgmma_wait(0);
    out[t] = d[0];
}

TEST_F(EmuTest, RegisterPipelineWaitsWakeUp) {
    std::vector<float> out(128, 0.0f);
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        cuda_emu::reset_device();
        cuda_emu::set_schedule_seed(seed);
        cuda_emu::launch(&rs_pipeline_kernel, 1, 128, 16384, nullptr, out.data());
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << "seed " << seed << ": " << cuda_emu::last_failure_report();
        for (int t = 0; t < 128; ++t) ASSERT_EQ(out[static_cast<size_t>(t)], 12.0f * 16.0f) << "seed " << seed << " thread " << t;
    }
}

}  // namespace
