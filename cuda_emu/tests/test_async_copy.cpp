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

// ---- plain global loads and stores against the live allocations ----------------

namespace {

enum class GlobalUse {
    kInside,           // the allocation's first and last words, locals, the parameters: no fault
    kPastTheEnd,       // a 4-byte load of the word after the allocation
    kAcrossTheEnd,     // an 8-byte store whose second half is past the end
    kBelowTheStart,    // a 4-byte load of the word before the allocation
};

struct GlobalParams {
    GlobalUse use;
    int *buffer;  // 16 live ints inside a larger array, so a stray access stays in host memory
    int *out;     // one live int
};

void global_kernel(GlobalParams p) {
    volatile int *buffer = p.buffer;
    volatile int local[4] = {1, 2, 3, 4};  // the thread's own memory, addressed
    const int i = static_cast<int>(tid()) % 4;
    switch (p.use) {
        case GlobalUse::kInside:
            if (tid() == 0) p.out[0] = buffer[0] + buffer[15] + local[i];
            break;
        case GlobalUse::kPastTheEnd: p.out[0] = buffer[16]; break;
        case GlobalUse::kAcrossTheEnd: *reinterpret_cast<volatile int64_t *>(p.buffer + 15) = 7; break;
        case GlobalUse::kBelowTheStart: p.out[0] = buffer[-1]; break;
    }
}

TEST_F(EmuTest, PlainGlobalAccessesOutsideLiveAllocationsFault) {
    SKIP_UNLESS_PLAIN_ACCESSES_CHECKED();
    alignas(64) static int arena[48] = {};
    alignas(16) static int out[4] = {};
    int *buffer = arena + 16;
    const std::string live = "the live allocation [" + hex_address(buffer) + ", " + hex_address(buffer + 16) + ") of 64 bytes";
    const struct {
        GlobalUse use;
        const char *report;  // null: the launch must succeed
        const int *address;
        const char *fault;   // what the case would let through if the rule missed it
    } cases[] = {
        {GlobalUse::kInside, nullptr, nullptr, "the first or last word, a local or a parameter taken for a stray access"},
        {GlobalUse::kPastTheEnd, "4-byte load of global address ", buffer + 16, "a read one word past a tensor"},
        {GlobalUse::kAcrossTheEnd, "8-byte store of global address ", buffer + 15, "a store checked by its first byte only"},
        {GlobalUse::kBelowTheStart, "4-byte load of global address ", buffer - 1, "a read just before a tensor"},
    };
    const char *where[] = {"", "it begins 0 bytes past the end of ", "it runs 4 bytes past the end of ",
                           "it begins 4 bytes below the start of "};
    cuda_emu::register_allocation(buffer, 64);
    cuda_emu::register_allocation(out, sizeof(int));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        cuda_emu::reset_device();
        cuda_emu::launch(&global_kernel, 1, 32, 0, nullptr, GlobalParams{c.use, buffer, out});
        if (!c.report) {
            EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
            continue;
        }
        expect_launch_fails(cuda_emu::kErrorIllegalAddress, std::string(c.report) + hex_address(c.address));
        expect_launch_fails(cuda_emu::kErrorIllegalAddress, "outside every live allocation: " +
                                                                std::string(where[static_cast<int>(c.use)]) + live);
    }
    cuda_emu::unregister_allocation(out);
    cuda_emu::unregister_allocation(buffer);
    // With nothing registered, host memory is the device's: no checks.
    cuda_emu::reset_device();
    cuda_emu::launch(&global_kernel, 1, 32, 0, nullptr, GlobalParams{GlobalUse::kPastTheEnd, buffer, out});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
}

}  // namespace
