// The kernels' hand-written swizzled offsets and MMA descriptors against the
// declared CuTe layouts and the descriptor format, and the tile math's reading
// of the accumulator fragments by row (row maximum, output rescale).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cuda_emu/runtime.h"
#include "quirl_mla/kernels/mla_softmax.h"

#include "cuda_emu/smem_descriptor.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_mma.h"

namespace {

using Traits = Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;

TEST(SwizzledLayouts, OffsetsEqualTheDeclaredLayouts) {
    typename Traits::SmemLayoutTile tile;
    typename Traits::SmemLayoutO staging;
    for (int row = 0; row < 64; ++row) {
        for (int col = 0; col < 576; ++col) ASSERT_EQ(quirl::SwizzledTile::offset(row, col), tile(row, col)) << row << "," << col;
        for (int col = 0; col < 512; ++col) ASSERT_EQ(quirl::SwizzledTile::offset(row, col), staging(row, col)) << row << "," << col;
    }
    // In bytes: chunk c of row r of a 64-channel block at chunk position c ^ (r % 8).
    EXPECT_EQ(2 * quirl::SwizzledTile::offset(3, 70), 8192 + 128 * 3 + ((0 ^ 3) * 16) + 2 * 6);
}

TEST(SwizzledLayouts, DescriptorsDescribeTheTiles) {
    // K-major Q/K operand at a k16 step inside channel block 2.
    const uint64_t k_major = quirl::advance_desc(quirl::make_smem_desc_sw128(1024 + 73728, 16, 1024), 2 * 8192 + 3 * 32);
    const cuda_emu::SmemDescriptor d = cuda_emu::decode_smem_descriptor(k_major);
    EXPECT_EQ(d.start_address, 1024u + 73728 + 2 * 8192 + 96);
    EXPECT_EQ(d.stride_byte_offset, 1024u);
    EXPECT_EQ(d.swizzle, cuda_emu::Swizzle::k128B);
    EXPECT_EQ(d.base_offset, 0);
    EXPECT_TRUE(cuda_emu::check_smem_descriptor(d).empty());
    // Element (n, k) of the operand is channel 2 * 64 + 48 + k of key row n.
    for (int n = 0; n < 64; ++n)
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(cuda_emu::operand_element_address(d, cuda_emu::MmaMajor::kK, n, k),
                      1024u + 73728 + 2 * quirl::SwizzledTile::offset(n, 2 * 64 + 48 + k));
    // N-major value operand of warp group 1 at key step 2: channel 256 + n of key row 32 + k.
    const uint64_t mn_major = quirl::advance_desc(quirl::make_smem_desc_sw128(1024 + 4 * 8192, 8192, 1024), 2 * 16 * 128);
    const cuda_emu::SmemDescriptor v = cuda_emu::decode_smem_descriptor(mn_major);
    for (int n = 0; n < 256; ++n)
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(cuda_emu::operand_element_address(v, cuda_emu::MmaMajor::kMN, n, k),
                      1024u + 2 * quirl::SwizzledTile::offset(32 + k, 256 + n));
}

// Register i of S lies in row half (i >> 1) & 1 (quirl::s_row_half).
TEST(TileMath, ThreadRowMaxReadsEveryRegisterOfItsRowAndNoOther) {
    for (int r = 0; r < 2; ++r)
        for (int hot = 0; hot < 32; ++hot) {
            // Catches a tree that drops a register, or reads the other row's.
            float s[32];
            for (int i = 0; i < 32; ++i) s[i] = float(i % 7) - 3.0f;
            s[hot] = 100.0f;
            const float expected = quirl::s_row_half(hot) == r ? 100.0f : 3.0f;
            ASSERT_EQ(quirl::thread_row_max(s, r), expected) << "row half " << r << ", large value in register " << hot;
        }
    const struct {
        float fill, special;
        int at;
        float expected;
        const char *fault;
    } cases[] = {
        {-INFINITY, -INFINITY, 0, -INFINITY, "a fully masked row stays -inf"},
        {-INFINITY, -5.0f, 9, -5.0f, "one key left among masked ones"},
        {1.0f, NAN, 4, 1.0f, "a NaN operand is ignored, as fmaxf does"},
        {-2.0f, INFINITY, 13, INFINITY, "+inf wins"},
    };
    for (const auto &c : cases) {
        float s[32];
        for (float &v : s) v = c.fill;
        s[c.at] = c.special;
        EXPECT_EQ(quirl::thread_row_max(s, quirl::s_row_half(c.at)), c.expected) << c.fault;
    }
}

struct RescaleParams {
    const float *scale;  // two per lane
    float *o;            // 128 per lane
};

void rescale_kernel(RescaleParams p) {
    const int lane = static_cast<int>(cuda_emu::thread_idx().x);
    float o[128];
    std::memcpy(o, p.o + 128 * lane, sizeof o);
    const float scale[2] = {p.scale[2 * lane], p.scale[2 * lane + 1]};
    quirl::rescale_output(o, scale);
    std::memcpy(p.o + 128 * lane, o, sizeof o);
}

TEST(TileMath, OutputRescaleIsSkippedOnlyWhenEveryFactorOfTheWarpIsOne) {
    const struct {
        int lane, row_half;
        float factor;
        const char *fault;
    } cases[] = {
        {-1, 0, 1.0f, "all factors 1: skipped, and skipping is exact"},
        {0, 0, 0.5f, "lane 0's row r0 rescaled: a vote that ignores lane 0"},
        {31, 1, 0.25f, "lane 31's row r1 rescaled: a vote on row r0's factor only"},
        {17, 1, 0.0f, "a row fully masked so far with keys now: factor 0"},
        {6, 0, std::nextafter(1.0f, 2.0f), "a factor just above 1 is not 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<float> scale(64, 1.0f), o(32 * 128);
        for (size_t i = 0; i < o.size(); ++i) o[i] = float(int(i % 251) - 125) * 0.37f;
        o[5] = -0.0f;
        if (c.lane >= 0) scale[static_cast<size_t>(2 * c.lane + c.row_half)] = c.factor;
        std::vector<float> before = o;
        cuda_emu::reset_device();
        cuda_emu::launch(&rescale_kernel, 1, 32, 0, nullptr, RescaleParams{scale.data(), o.data()});
        ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
        for (int lane = 0; lane < 32; ++lane)
            for (int i = 0; i < 128; ++i) {
                // Register 4 j + 2 r + h belongs to row half r.
                const size_t k = static_cast<size_t>(128 * lane + i);
                const float expected = before[k] * scale[static_cast<size_t>(2 * lane + ((i >> 1) & 1))];
                ASSERT_EQ(std::memcmp(&o[k], &expected, 4), 0) << "lane " << lane << " register " << i << ": " << o[k] << " vs " << expected;
            }
    }
}

}  // namespace
