// Shuffles, warp sync, the warp vote and the 8x8 matrix store against their definitions.
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;

namespace {

struct ShflParams {
    int *out;
};

void butterfly_kernel(ShflParams p) {
    const int l = static_cast<int>(lane());
    // All-reduce with distances 16..1: every lane ends with the warp's sum.
    int sum = l * l;
    for (int d = 16; d >= 1; d /= 2) sum += cuda_emu::shfl_xor_sync(0xffffffffu, sum, d);
    p.out[tid()] = sum;
    // Width 8: a lane reads lane ^ 4 inside its own 8-lane segment.
    p.out[64 + tid()] = cuda_emu::shfl_xor_sync(0xffffffffu, l, 4, 8);
    // Beyond the segment: an earlier segment may be read, a later one gives the own value.
    p.out[128 + tid()] = cuda_emu::shfl_xor_sync(0xffffffffu, l, 8, 8);
    // Float payloads travel bit for bit.
    const float f = cuda_emu::shfl_xor_sync(0xffffffffu, -0.0f + l * 0.25f, 1);
    std::memcpy(&p.out[192 + tid()], &f, 4);
    // Index shuffle: every lane takes lane 5's value (warp-uniform broadcast).
    p.out[256 + tid()] = cuda_emu::shfl_sync(0xffffffffu, l * 3 + 1, 5);
}

TEST_F(EmuTest, ButterflyShuffle) {
    std::vector<int> out(320, -1);
    cuda_emu::launch(&butterfly_kernel, 1, 64, 0, nullptr, ShflParams{out.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    int total = 0;
    for (int l = 0; l < 32; ++l) total += l * l;
    for (int t = 0; t < 64; ++t) {
        const int l = t % 32;
        EXPECT_EQ(out[t], total) << t;
        EXPECT_EQ(out[64 + t], l ^ 4) << t;
        EXPECT_EQ(out[128 + t], (l & 8) ? (l ^ 8) : l) << t;
        float f;
        std::memcpy(&f, &out[192 + t], 4);
        EXPECT_EQ(f, (l ^ 1) * 0.25f) << t;
        EXPECT_EQ(out[256 + t], 16) << t;
    }
}

struct MissingParams {
    int variant;
};

void missing_lane_kernel(MissingParams p) {
    const unsigned l = lane();
    if (p.variant == 0) {
        if (l == 31) return;  // exits; the others name it in their mask
        cuda_emu::shfl_xor_sync(0xffffffffu, 1, 1);
    } else if (p.variant == 1) {
        if (l == 7) cuda_emu::syncwarp();  // another collective than its warp
        else cuda_emu::shfl_xor_sync(0xffffffffu, 1, 1);
    } else if (l < 16) {
        cuda_emu::shfl_xor_sync(0x0000ffffu, 1, 16);  // lane 0 reads lane 16, outside the mask
    }
}

TEST_F(EmuTest, CollectiveWithMissingLaneIsAnError) {
    const struct {
        int variant;
        const char *report;
    } cases[] = {
        {0, "lane 31"},
        {1, "while other lanes wait in"},
        {2, "which is not in the member mask"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant);
        cuda_emu::reset_device();
        cuda_emu::launch(&missing_lane_kernel, 1, 32, 0, nullptr, MissingParams{c.variant});
        expect_launch_fails(cuda_emu::kErrorIllegalInstruction, c.report);
    }
}

struct VoteParams {
    uint32_t false_lanes;  // lanes whose predicate is false
    uint32_t mask;         // member mask; lanes outside it do not take part
    int *out;
};

void vote_kernel(VoteParams p) {
    const uint32_t l = lane();
    if (!(p.mask >> l & 1u)) return;
    p.out[tid()] = cuda_emu::vote_all_sync(p.mask, !(p.false_lanes >> l & 1u)) ? 1 : 0;
}

TEST_F(EmuTest, VoteAllIsTrueOnlyWhenEveryMemberLaneIs) {
    const struct {
        uint32_t false_lanes, mask;
        int expected;
        const char *fault;
    } cases[] = {
        {0u, 0xffffffffu, 1, "all lanes true"},
        {1u << 0, 0xffffffffu, 0, "lane 0 false: a vote that ignores the first lane"},
        {1u << 31, 0xffffffffu, 0, "lane 31 false: a vote that ignores the last lane"},
        {0xffffffffu, 0xffffffffu, 0, "all false"},
        {0xffff0000u, 0x0000ffffu, 1, "false lanes outside the mask do not count"},
        {1u << 3, 0x0000ffffu, 0, "a false lane inside a partial mask counts"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        cuda_emu::reset_device();
        std::vector<int> out(32, -1);
        cuda_emu::launch(&vote_kernel, 1, 32, 0, nullptr, VoteParams{c.false_lanes, c.mask, out.data()});
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        for (int l = 0; l < 32; ++l) EXPECT_EQ(out[static_cast<size_t>(l)], (c.mask >> l & 1u) ? c.expected : -1) << "lane " << l;
    }
}

void vote_missing_lane_kernel(MissingParams p) {
    const unsigned l = lane();
    if (p.variant == 0) {
        if (l == 5) return;  // exits while named in the mask
        cuda_emu::vote_all_sync(0xffffffffu, true);
    } else {
        if (l == 9) cuda_emu::shfl_xor_sync(0xffffffffu, 1, 1);  // another collective than its warp
        else cuda_emu::vote_all_sync(0xffffffffu, true);
    }
}

TEST_F(EmuTest, VoteWithMissingLaneIsAnError) {
    const struct {
        int variant;
        const char *report;
    } cases[] = {
        {0, "lane 5"},
        {1, "vote.sync.all.pred"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant);
        cuda_emu::reset_device();
        cuda_emu::launch(&vote_missing_lane_kernel, 1, 32, 0, nullptr, MissingParams{c.variant});
        expect_launch_fails(cuda_emu::kErrorIllegalInstruction, c.report);
    }
}

struct StmatrixParams {
    uint16_t *out;  // 4 matrices of 8x8
};

void stmatrix_kernel(StmatrixParams p) {
    const int l = static_cast<int>(lane());
    char *smem = cuda_emu::dynamic_smem();
    // Matrix i, row r stored at 128 * (8 i + r): lane L names row L % 8 of matrix L / 8.
    const uint32_t addr = cuda_emu::cvta_to_shared(smem) + 128u * static_cast<uint32_t>(l);
    uint32_t regs[4];
    for (int i = 0; i < 4; ++i) {
        // Element (row L/4, col 2(L%4) + h) of matrix i carries the value i*64 + row*8 + col.
        const int row = l / 4, col = 2 * (l % 4);
        regs[i] = static_cast<uint32_t>(i * 64 + row * 8 + col) | (static_cast<uint32_t>(i * 64 + row * 8 + col + 1) << 16);
    }
    cuda_emu::stmatrix_x4(addr, regs[0], regs[1], regs[2], regs[3]);
    cuda_emu::syncwarp();
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 8; ++c) {
            uint16_t v;
            std::memcpy(&v, smem + 128 * (8 * i + l / 4) + 2 * c, 2);
            if (l % 4 == 0) p.out[i * 64 + (l / 4) * 8 + c] = v;
        }
}

TEST_F(EmuTest, MatrixStoreLaneToAddressMapping) {
    std::vector<uint16_t> out(256, 0xffff);
    cuda_emu::launch(&stmatrix_kernel, 1, 32, 8192, nullptr, StmatrixParams{out.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    for (int i = 0; i < 256; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], i) << "matrix " << i / 64 << " element " << i % 64;
}

}  // namespace
