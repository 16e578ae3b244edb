// The checks of the launch code: exceptions with exact messages instead of an
// ended process; and the schedule kernel's device assertion, reported as the
// runtime reports a trapped kernel, at the launcher's check and after it.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_emu/runtime.h"
#include "quirl_mla/platform/host_checks.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"

namespace quirl {
template <bool kStaged>
void get_mla_metadata_kernel(const Mla_metadata_params params);
}

namespace {

class LaunchChecks : public ::testing::Test {
protected:
    void SetUp() override { cuda_emu::reset_device(); }
    void TearDown() override { cuda_emu::reset_device(); }
};

// At least one schedule row is allocated even for no parts, so rows.data() points at real storage.
// The record holds addresses in the caller's vectors, which have to outlive it and keep their
// size.
Mla_metadata_params metadata_params(std::vector<int> &seqlens, std::vector<int> &rows, std::vector<int> &splits, int parts) {
    rows.assign(static_cast<size_t>(std::max(parts, 1)) * TileSchedulerMetaDataSize, 0);
    splits.assign(seqlens.size() + 1, 0);
    return Mla_metadata_params{seqlens.data(), rows.data(), splits.data(), static_cast<int>(seqlens.size()), 64, 5, parts};
}

// The message `call` throws, or "no exception".
std::string thrown(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(LaunchChecks, FailedChecksThrowTheirMessage) {
    // The line a serving process logs: what failed, where, and the condition or the runtime's error string.
    const auto at = [](int line) { return std::string(" (") + __FILE__ + ":" + std::to_string(line) + "): "; };
    struct Case {
        std::function<void()> check;
        std::string message;
    };
    const Case cases[] = {
        {[] { HOST_ASSERT(1 + 1 == 3); }, "Assertion failed" + at(__LINE__) + "1 + 1 == 3"},
        {[] { CUDA_CHECK(cuda_emu::kErrorInvalidValue); }, "CUDA error" + at(__LINE__) + "invalid argument"},
        {[] { CUDA_CHECK(cuda_emu::kErrorLaunchFailure); }, "CUDA error" + at(__LINE__) + "unspecified launch failure (emulator: trap)"},
        {[] { CUDA_CHECK(cuda_emu::kSuccess); HOST_ASSERT(2 > 1); }, "no exception"},
    };
    for (const Case &c : cases) EXPECT_EQ(thrown(c.check), c.message);
}

TEST_F(LaunchChecks, TrappedScheduleKernelRaisesAtTheCheckAndStaysSticky) {
    std::vector<int> seqlens{100, 200}, rows, splits;
    Mla_metadata_params p = metadata_params(seqlens, rows, splits, 0);
    // Through the launcher: the kernel traps on a schedule without parts, and the
    // launcher's check after the launch raises the runtime's error.
    testing::internal::CaptureStdout();
    const std::string first = thrown([&] { get_mla_metadata_func(p, nullptr); });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(first, std::regex("CUDA error \\(.*quirl_fwd_mla_metadata\\.cu:[0-9]+\\): unspecified launch failure.*")))
        << first;
    EXPECT_NE(printed.find("Assertion failed ("), std::string::npos) << "the device assertion prints its text: " << printed;
    EXPECT_NE(printed.find("): now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"), std::string::npos) << printed;
    EXPECT_EQ(splits, (std::vector<int>{0, 0, 0})) << "the prefix array is not copied after the trap";
    // Sticky, as a trapped context: a valid schedule now raises the same error, until the device is reset.
    Mla_metadata_params valid = metadata_params(seqlens, rows, splits, 2);
    EXPECT_NE(thrown([&] { get_mla_metadata_func(valid, nullptr); }).find("unspecified launch failure"), std::string::npos);
    cuda_emu::reset_device();
    EXPECT_EQ(thrown([&] { get_mla_metadata_func(valid, nullptr); }), "no exception");
    EXPECT_EQ(splits, (std::vector<int>{0, 1, 3})) << "the second sequence is cut in two";
    // Directly: the error is the runtime's sticky one, reported by its next query.
    testing::internal::CaptureStdout();
    cuda_emu::launch(&quirl::get_mla_metadata_kernel<true>, 1, 32, 0, nullptr, p);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
}

}  // namespace
