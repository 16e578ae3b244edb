// Launch configuration, shared-memory limits, sticky device errors, indices and
// the approximate math instructions.
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu_test_util.h"

using namespace emu_test;

namespace {

// Launch argument shared by the kernels of these tests. It carries a plain host pointer, so a
// kernel writes straight into the test's own buffer. Null is allowed where the kernel does not
// write, or checks first as assert_kernel does.
struct Out {
    uint64_t *values;
};

// Fills slots 0 to 2 with address facts from thread 0 and gives each block one slot from 3 on for
// its indices, so the buffer needs 3 + g.x * g.y entries.
void window_kernel(Out o) {
    char *dyn = cuda_emu::dynamic_smem();
    if (tid() == 0) {
        o.values[0] = cuda_emu::cvta_to_shared(dyn);
        o.values[1] = reinterpret_cast<uintptr_t>(dyn) % 1024;
        int *a = static_cast<int *>(cuda_emu::static_smem(&o, 4096, 16));
        o.values[2] = cuda_emu::cvta_to_shared(a);
    }
    cuda_emu::syncthreads();
    const cuda_emu::Dim3 b = cuda_emu::block_idx(), g = cuda_emu::grid_dim(), t = cuda_emu::thread_idx();
    // Only thread (0, 1) reports, so a slot is filled only if the block's second dimension really
    // reaches thread_idx. With a 3x2 grid, block (2, 1) writes 200 + 10 + 1 = 211 to slot 3 + 2 +
    // 3 * 1 = 8.
    if (t.x == 0 && t.y == 1) o.values[3 + b.x + g.x * b.y] = 100 * b.x + 10 * b.y + t.y;
}

TEST_F(EmuTest, SharedWindowAndIndices) {
    std::vector<uint64_t> v(16, 0);
    // Six blocks of 64 threads with 2048 bytes of dynamic shared memory. Slots 0 to 8 are used and
    // the rest of the 16 stay zero.
    cuda_emu::launch(&window_kernel, cuda_emu::Dim3(3, 2), cuda_emu::Dim3(32, 2), 2048, nullptr, Out{v.data()});
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    EXPECT_EQ(v[0], 1024u) << "dynamic shared memory starts behind the reserved kilobyte";
    EXPECT_EQ(v[1], 0u) << "and is 1024-byte aligned in the host address space too";
    EXPECT_GE(v[2], 1024u + 2048u) << "static shared memory may not overlap the dynamic part";
    for (unsigned bx = 0; bx < 3; ++bx)
        for (unsigned by = 0; by < 2; ++by) EXPECT_EQ(v[3 + bx + 3 * by], 100 * bx + 10 * by + 1);
}

// Does nothing with its argument, so a launch of it can only report errors from the launch checks
// or from earlier device state.
void noop_kernel(Out) {}

TEST_F(EmuTest, DynamicSharedMemoryLimit) {
    // The limit is kept per kernel under its function address, so this must be the same function
    // that the launches below pass.
    const void *key = reinterpret_cast<const void *>(&noop_kernel);
    // Without the attribute the limit is 48 KiB; the error is not sticky.
    cuda_emu::launch(&noop_kernel, 1, 32, 48 * 1024 + 1, nullptr, Out{nullptr});
    // Reading the error also clears it, hence kSuccess from the second read.
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorInvalidValue);
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
    EXPECT_EQ(cuda_emu::func_set_max_dynamic_shared_memory(key, 230400), cuda_emu::kSuccess);
    // 230400 is 225 * 1024 and the limit is inclusive: exactly that much launches, one byte more
    // is refused.
    cuda_emu::launch(&noop_kernel, 1, 256, 230400, nullptr, Out{nullptr});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
    cuda_emu::launch(&noop_kernel, 1, 256, 230401, nullptr, Out{nullptr});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorInvalidValue);
    // 227 KiB is the opt-in maximum of compute capability 9.0.
    EXPECT_EQ(cuda_emu::func_set_max_dynamic_shared_memory(key, 232448), cuda_emu::kSuccess);
    EXPECT_EQ(cuda_emu::func_set_max_dynamic_shared_memory(key, 232449), cuda_emu::kErrorInvalidValue);
    // Empty grids and oversized blocks are configuration errors.
    cuda_emu::launch(&noop_kernel, cuda_emu::Dim3(0, 1, 1), 32, 0, nullptr, Out{nullptr});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorInvalidConfiguration);
    // 1025 is one more than the 1024 threads CUDA allows in a block.
    cuda_emu::launch(&noop_kernel, 1, 1025, 0, nullptr, Out{nullptr});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorInvalidConfiguration);
}

// One thread of block 1 prints and traps as a failed device assert would. It needs a grid of at
// least two blocks and blocks of at least four threads, otherwise nothing fails.
void assert_kernel(Out o) {
    if (tid() == 3 && cuda_emu::block_idx().x == 1) {
        cuda_emu::device_printf("Assertion failed (%s:%d): %s\n", "k.cu", 12, "x < 4");
        cuda_emu::trap();
    }
    if (o.values) o.values[0] = 1;
}

TEST_F(EmuTest, DeviceAssertionFailsTheLaunchAndStaysSticky) {
    uint64_t v = 0;
    // Capture has to surround the launch, and the text is fetched right after it, so the device
    // output must have been printed by the time launch returns.
    testing::internal::CaptureStdout();
    cuda_emu::launch(&assert_kernel, 2, 32, 0, nullptr, Out{&v});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Assertion failed (k.cu:12): x < 4\n"), std::string::npos) << printed;
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
    // The report gives both the linear thread number and its coordinates: thread 3 in a block of
    // 32 is (3,0,0).
    EXPECT_NE(cuda_emu::last_failure_report().find("thread 3 (3,0,0) of block (1,0,0) executed trap"), std::string::npos)
        << cuda_emu::last_failure_report();
    // Sticky: the next calls keep reporting it and nothing more runs.
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
    v = 0;
    // noop_kernel cannot fail by itself, so the error seen here is the one left by the trap.
    cuda_emu::launch(&noop_kernel, 1, 32, 0, nullptr, Out{&v});
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
    EXPECT_EQ(cuda_emu::func_set_max_dynamic_shared_memory(reinterpret_cast<const void *>(&noop_kernel), 0),
              cuda_emu::kErrorLaunchFailure);
    // Unlike a read of the error, a reset does clear the sticky state. It also keeps the failure
    // from reaching whatever runs next in this process.
    cuda_emu::reset_device();
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
}

TEST_F(EmuTest, DeviceProperties) {
    EXPECT_EQ(cuda_emu::device_properties().major, 9);
    EXPECT_EQ(cuda_emu::device_properties().minor, 0);
    EXPECT_EQ(cuda_emu::device_properties().multiProcessorCount, 132);
    cuda_emu::set_multiprocessor_count(7);
    EXPECT_EQ(cuda_emu::device_properties().multiProcessorCount, 7);
    // The override outlives the call that sets it, so the default checked above is put back.
    // EXPECT does not leave the function, so this runs even after a mismatch.
    cuda_emu::set_multiprocessor_count(132);
}

TEST(EmuMath, ApproximateExponentAndLogarithmFlushSubnormals) {
    const struct {
        float x, ex2, lg2;
    } cases[] = {
        {0.0f, 1.0f, -INFINITY},
        {-0.0f, 1.0f, -INFINITY},
        {1.0f, 2.0f, 0.0f},
        {-INFINITY, 0.0f, NAN},
        {INFINITY, INFINITY, INFINITY},
        {0x1p-130f, 1.0f, -INFINITY},  // subnormal input reads as zero
        {-127.0f, 0.0f, NAN},          // 2^-127 is subnormal: flushed
        {-126.0f, 0x1p-126f, NAN},
        {8.0f, 256.0f, 3.0f},
    };
    for (const auto &c : cases) {
        const float e = cuda_emu::ex2_approx_ftz(c.x), l = cuda_emu::lg2_approx_ftz(c.x);
        // NaN never compares equal to itself, so rows that expect it need the isnan branch.
        EXPECT_TRUE(e == c.ex2 || (std::isnan(e) && std::isnan(c.ex2))) << c.x << " -> " << e;
        EXPECT_TRUE(l == c.lg2 || (std::isnan(l) && std::isnan(c.lg2))) << c.x << " -> " << l;
    }
    // Within 2 ulp elsewhere.
    for (float x = -20.0f; x < 20.0f; x += 0.37f)
        EXPECT_NEAR(cuda_emu::ex2_approx_ftz(x), std::exp2(double(x)), 2 * std::exp2(double(x)) * 0x1p-23) << x;
}

// ex2.approx.f32 without .ftz. Each row names the fault it catches.
TEST(EmuMath, ApproximateExponentKeepsSubnormalInputsAndResults) {
    const struct {
        float x, ex2;
        const char *fault;
    } cases[] = {
        {-INFINITY, 0.0f, "-inf must give +0, not NaN from squaring an infinite half"},
        {INFINITY, INFINITY, "+inf overflows to +inf"},
        {0.0f, 1.0f, "2^0"},
        {-0.0f, 1.0f, "-0 reads as 0"},
        {0x1p-130f, 1.0f, "a subnormal input is used, 2^x rounds to 1"},
        {-0x1p-149f, 1.0f, "the smallest negative subnormal input"},
        {-126.0f, 0x1p-126f, "the smallest normal result, on the threshold itself"},
        {-127.0f, 0x1p-127f, "a subnormal result must not be flushed to zero"},
        {-140.0f, 0x1p-140f, "a deep subnormal result, exact"},
        {-149.0f, 0x1p-149f, "the smallest subnormal result"},
        {-149.5f, 0x1p-149f, "2^-149.5 rounds up to the smallest subnormal"},
        {-150.0f, 0.0f, "2^-150, half the smallest subnormal, rounds to even: zero"},
        {-151.0f, 0.0f, "below half the smallest subnormal: zero"},
        {-1000.0f, 0.0f, "far below the range: zero, not NaN"},
        {128.0f, INFINITY, "2^128 overflows"},
        {127.0f, 0x1p127f, "the largest power of two"},
    };
    for (const auto &c : cases) {
        const float e = cuda_emu::ex2_approx(c.x);
        // The sign is compared separately because 0.0f == -0.0f holds; a result of -0 for -inf
        // would pass otherwise.
        EXPECT_TRUE(e == c.ex2 && std::signbit(e) == std::signbit(c.ex2)) << c.fault << ": " << c.x << " -> " << e;
    }
    // Kept out of the table, whose check uses == and could never accept NaN.
    const float nan = cuda_emu::ex2_approx(NAN);
    EXPECT_TRUE(std::isnan(nan)) << "NaN propagates";
    // Within 2 ulp of 2^x everywhere, with the subnormal ulp of 2^-149 below
    // 2^-126: catches a flushed or a badly rounded subnormal range.
    for (float x = -152.0f; x < 20.0f; x += 0.173f) {
        const double exact = std::exp2(double(x));
        // Normal floats have 23 fraction bits, so the spacing at a value in [2^e, 2^(e+1)) is
        // 2^(e-23). For 2^0.5, about 1.41, e is 0 and the ulp is 2^-23. Below 2^-126 the spacing
        // stays at 2^-149.
        const double ulp = exact < 0x1p-126 ? 0x1p-149 : std::exp2(std::floor(std::log2(exact)) - 23);
        EXPECT_NEAR(cuda_emu::ex2_approx(x), exact, 2 * ulp) << x;
    }
}

TEST(EmuDescriptor, FieldsAndSwizzledAddressesFollowTheIsa) {
    // start 0x1420, LBO 8192, SBO 1024, 128-byte swizzle.
    const uint64_t desc = make_desc(0x1420, 8192, 1024, 1);
    const cuda_emu::SmemDescriptor d = cuda_emu::decode_smem_descriptor(desc);
    EXPECT_EQ(d.start_address, 0x1420u);
    EXPECT_EQ(d.leading_byte_offset, 8192u);
    EXPECT_EQ(d.stride_byte_offset, 1024u);
    EXPECT_EQ(d.base_offset, 0);
    EXPECT_EQ(d.swizzle, cuda_emu::Swizzle::k128B);
    EXPECT_TRUE(cuda_emu::check_smem_descriptor(d).empty());
    // K-major, 128B: chunk c of row r lies at chunk position c ^ (r % 8).
    const cuda_emu::SmemDescriptor k0 = cuda_emu::decode_smem_descriptor(make_desc(0x2000, 16, 1024, 1));
    for (int row = 0; row < 64; ++row)
        for (int k = 0; k < 16; ++k) {
            // Elements are 2 bytes, eight to a 16-byte chunk, and eight rows of 128 bytes fill one
            // 1024-byte pattern. Row 9, k 10 gives 0x2000 + 1024 + 128 + (1 ^ 1) * 16 + 2 * 2 =
            // 0x2484. The leading byte offset of 16 does not enter the address.
            const uint32_t expect = 0x2000 + 1024 * (row / 8) + 128 * (row % 8) + (((k / 8) ^ (row % 8)) * 16) + 2 * (k % 8);
            ASSERT_EQ(cuda_emu::operand_element_address(k0, cuda_emu::MmaMajor::kK, row, k), expect) << row << "," << k;
        }
    // A start inside the second row of a pattern needs a base offset: refused.
    EXPECT_FALSE(cuda_emu::check_smem_descriptor(cuda_emu::decode_smem_descriptor(make_desc(0x2080, 16, 1024, 1))).empty());
    // desc passed the same check above, so the added bit 49 alone causes the refusal.
    EXPECT_FALSE(cuda_emu::check_smem_descriptor(cuda_emu::decode_smem_descriptor(desc | (1ull << 49))).empty());
}

}  // namespace

// A launch of many blocks starts no more host threads than asked: CUDA_EMU_WORKERS
// (for one of several test processes sharing the cores), else the cores of the
// process's affinity mask (taskset, a container's CPU set); set_host_workers wins.
TEST(EmuWorkers, BoundedByTheEnvironmentAndTheAffinityMask) {
    const char *saved = std::getenv("CUDA_EMU_WORKERS");
    // Copied because setenv and unsetenv below may invalidate the pointer from getenv. Afterwards
    // saved only tells whether the variable was set at all.
    const std::string kept = saved ? saved : "";
    cpu_set_t set;
    // Stands before the first change to the environment, so an early return here leaves nothing to
    // restore.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = CPU_COUNT(&set);
    // Zero withdraws an explicit count, which would otherwise hide the environment and the
    // affinity mask.
    cuda_emu::set_host_workers(0);
    unsetenv("CUDA_EMU_WORKERS");
    EXPECT_EQ(cuda_emu::host_workers(), cores);
    // The expected count changes with each setenv, so host_workers must not keep an earlier
    // answer.
    setenv("CUDA_EMU_WORKERS", "3", 1);
    EXPECT_EQ(cuda_emu::host_workers(), 3);
    for (const char *bad : {"0", "-2", "two", ""}) {
        setenv("CUDA_EMU_WORKERS", bad, 1);
        EXPECT_EQ(cuda_emu::host_workers(), cores) << "CUDA_EMU_WORKERS=" << bad << " is not a count; the cores are";
    }
    setenv("CUDA_EMU_WORKERS", "3", 1);
    // The variable still says 3 here, so an answer of 5 shows which of the two wins.
    cuda_emu::set_host_workers(5);
    EXPECT_EQ(cuda_emu::host_workers(), 5);
    // Both settings belong to the whole process and would change the worker count of later tests
    // if left in place.
    cuda_emu::set_host_workers(0);
    if (saved) setenv("CUDA_EMU_WORKERS", kept.c_str(), 1);
    else unsetenv("CUDA_EMU_WORKERS");
}
