// cp.async: copied bytes are there at the draining wait, with zero fill.
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;

namespace {

struct CopyParams {
    const int *src;  // 3 groups of 4 ints (16 bytes) per thread
    int *seen;
};

void copy_kernel(CopyParams p) {
    const int t = static_cast<int>(tid());
    int *dst = reinterpret_cast<int *>(cuda_emu::dynamic_smem()) + 16 * t;
    for (int i = 0; i < 16; ++i) dst[i] = -7;
    cuda_emu::cp_async_16(dst, p.src + 12 * t);
    cuda_emu::cp_async_commit();
    cuda_emu::cp_async_16(dst + 4, p.src + 12 * t + 4);
    cuda_emu::cp_async_commit();
    cuda_emu::cp_async_16(dst + 8, p.src + 12 * t + 8, 0);  // src-size 0: zero fill
    cuda_emu::cp_async_commit();
    int *seen = p.seen + 4 * t;
    seen[0] = dst[12];  // the fourth chunk, which no copy writes
    cuda_emu::cp_async_wait(2);  // oldest group only
    seen[1] = dst[0] * 100 + 1;
    cuda_emu::cp_async_wait(0);
    seen[2] = dst[4];
    seen[3] = dst[8] + dst[11];
}

TEST_F(EmuTest, CopiesHaveLandedAtTheDrainingWait) {
    const int threads = 64;
    std::vector<int> src(12 * threads), seen(4 * threads, 1234);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int>(i) + 1;
    cuda_emu::launch(&copy_kernel, 1, threads, 16 * 4 * threads, nullptr, CopyParams{src.data(), seen.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(seen[4 * t], -7) << "a copy wrote outside its 16 bytes";
        EXPECT_EQ(seen[4 * t + 1], src[12 * t] * 100 + 1) << "wait_group 2 lands the oldest group only";
        EXPECT_EQ(seen[4 * t + 2], src[12 * t + 4]);
        EXPECT_EQ(seen[4 * t + 3], 0) << "src-size 0 fills zeros";
    }
}

struct BadCopyParams {
    int variant;
    const char *src;
};

void bad_copy_kernel(BadCopyParams p) {
    char *smem = cuda_emu::dynamic_smem();
    if (p.variant == 0) cuda_emu::cp_async_16(smem + 8, p.src);          // misaligned destination
    else if (p.variant == 1) cuda_emu::cp_async_16(smem - 1024, p.src);  // into the reserved kilobyte
    else cuda_emu::cp_async_16(smem, p.src + 4);                          // misaligned source
}

TEST_F(EmuTest, CopyAddressRules) {
    alignas(16) static const char src[64] = {};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        cuda_emu::reset_device();
        cuda_emu::launch(&bad_copy_kernel, 1, 32, 1024, nullptr, BadCopyParams{v, src});
        expect_launch_fails(cuda_emu::kErrorIllegalAddress, "cp.async");
    }
}

}  // namespace

namespace {

struct ReadParams {
    const char *src;
};

void read_kernel(ReadParams p) {
    cuda_emu::cp_async_16(cuda_emu::dynamic_smem() + 16 * tid(), p.src);
    cuda_emu::cp_async_commit();
    cuda_emu::cp_async_wait(0);
}

TEST_F(EmuTest, CopiesFromOutsideLiveAllocationsFault) {
    alignas(16) static char buffer[64] = {};
    cuda_emu::register_allocation(buffer, 32);
    cuda_emu::launch(&read_kernel, 1, 32, 1024, nullptr, ReadParams{buffer + 16});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << "the last 16 bytes of the allocation";
    cuda_emu::launch(&read_kernel, 1, 32, 1024, nullptr, ReadParams{buffer + 32});
    expect_launch_fails(cuda_emu::kErrorIllegalAddress, "outside every live allocation");
    cuda_emu::unregister_allocation(buffer);
}

// Two users of one allocation (two calls sharing a tensor) register it twice;
// it stays live until both have unregistered it.
TEST_F(EmuTest, SharedAllocationStaysLiveUntilItsLastUserUnregisters) {
    alignas(16) static char buffer[64] = {};
    alignas(16) static char other[64] = {};
    cuda_emu::register_allocation(other, 64);  // keeps the check active throughout
    cuda_emu::register_allocation(buffer, 64);
    cuda_emu::register_allocation(buffer, 64);
    cuda_emu::unregister_allocation(buffer);
    cuda_emu::launch(&read_kernel, 1, 32, 1024, nullptr, ReadParams{buffer});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << "dropped while a second user still holds it";
    cuda_emu::unregister_allocation(buffer);
    cuda_emu::launch(&read_kernel, 1, 32, 1024, nullptr, ReadParams{buffer});
    expect_launch_fails(cuda_emu::kErrorIllegalAddress, "outside every live allocation");
    cuda_emu::unregister_allocation(other);
}

}  // namespace
