// The kernels' hand-written swizzled offsets and MMA descriptors against the
// declared CuTe layouts and the descriptor format.
#include <gtest/gtest.h>

#include "cuda_emu/smem_descriptor.h"
#include "quirl_mla/mla_kernel_traits.h"
#include "quirl_mla/mla_mma.h"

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

}  // namespace
