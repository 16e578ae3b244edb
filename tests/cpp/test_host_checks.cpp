// The fatal checks of the launch code: exact messages on standard error, exit
// status 1; and the schedule kernel's device assertion.
#include <gtest/gtest.h>

#include <vector>

#include "cuda_emu/runtime.h"
#include "quirl_mla/platform/host_checks.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"

namespace quirl {
// Declared here so that the last test can launch the kernel directly, without the launcher's
// CUDA_CHECK, which would end the process on failure.
void get_mla_metadata_kernel(const Mla_metadata_params params);
}

namespace {

class FatalChecks : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cuda_emu::reset_device();
    }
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

TEST_F(FatalChecks, HostAssertPrintsFileLineAndCondition) {
    // The message carries the line of the HOST_ASSERT, so the EXPECT_EXIT has to stay directly
    // below this line.
    const int line = __LINE__ + 1;
    EXPECT_EXIT(HOST_ASSERT(1 + 1 == 3), ::testing::ExitedWithCode(1),
                "^Assertion failed \\(.*test_host_checks\\.cpp:" + std::to_string(line) + "\\): 1 \\+ 1 == 3\n$");
}

TEST_F(FatalChecks, CudaCheckPrintsTheRuntimeErrorString) {
    const int line = __LINE__ + 1;
    EXPECT_EXIT(CUDA_CHECK(cuda_emu::kErrorInvalidValue), ::testing::ExitedWithCode(1),
                "^CUDA error \\(.*test_host_checks\\.cpp:" + std::to_string(line) + "\\): invalid argument\n$");
}

TEST_F(FatalChecks, ScheduleLauncherRefusesTooLargeBatches) {
    // The smallest batch refused: the comparison is strict, so MaxBatchSize - 1 sequences still
    // pass it.
    std::vector<int> seqlens(MaxBatchSize, 1), rows, splits;
    Mla_metadata_params p = metadata_params(seqlens, rows, splits, 4);
    EXPECT_EXIT(get_mla_metadata_func(p, nullptr), ::testing::ExitedWithCode(1),
                "^Assertion failed \\(.*quirl_fwd_mla_metadata\\.cu:[0-9]+\\): params\\.batch_size < MaxBatchSize\n$");
}

TEST_F(FatalChecks, ScheduleWithoutPartsTripsTheDeviceAssertion) {
    std::vector<int> seqlens{100, 200}, rows, splits;
    // Two sequences have keys but there is no part to take them, so the kernel's closing
    // condition, that now_idx has reached batch_size, cannot hold.
    Mla_metadata_params p = metadata_params(seqlens, rows, splits, 0);
    // Through the launcher: the failed kernel ends the process at its CUDA_CHECK.
    EXPECT_EXIT(get_mla_metadata_func(p, nullptr), ::testing::ExitedWithCode(1),
                "CUDA error \\(.*quirl_fwd_mla_metadata\\.cu:[0-9]+\\): unspecified launch failure");
    // Directly: the assertion text comes through device printf, the error is sticky.
    testing::internal::CaptureStdout();
    // The failure leaves this process alive, so the printed text, the error state and the splits
    // can all be looked at afterwards.
    cuda_emu::launch(&quirl::get_mla_metadata_kernel, 1, 32, 0, nullptr, p);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("): now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Assertion failed ("), std::string::npos) << printed;
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure);
    // Three zeros, for two sequences plus one, are what metadata_params put there.
    EXPECT_EQ(splits, (std::vector<int>{0, 0, 0})) << "the prefix array is not copied after the trap";
}

}  // namespace
