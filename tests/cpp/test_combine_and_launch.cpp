// The split combine kernel against its definition, and the launch layer's
// checks, which throw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cutlass/numeric_types.h>

#include "cuda_emu/runtime.h"
#include "quirl_mla/quirl_fwd_mla_kernel.h"

namespace {

using bf16 = cutlass::bfloat16_t;
constexpr int kDv = 512;

// Split rows of `splits[b]` splits per sequence, seqlen_q rows of one head.
struct CombineFixture {
    int seqlen_q = 3;
    std::vector<int> splits;
    std::vector<int> num_splits;
    std::vector<float> lse_accum, o_accum, lse;
    std::vector<bf16> out;
    Quirl_fwd_mla_params params{};

    explicit CombineFixture(std::vector<int> splits_per_seq, unsigned seed = 1) : splits(std::move(splits_per_seq)) {
        const int b = static_cast<int>(splits.size());
        // Prefix sum of the split counts: {33, 2, 4, 1, 64} becomes {0, 33, 35, 39, 40, 104}.
        // Sequence b owns splits [num_splits[b], num_splits[b + 1]), and the last entry sizes the
        // scratch, here 104 * 3 = 312 rows.
        num_splits.assign(static_cast<size_t>(b + 1), 0);
        for (int i = 0; i < b; ++i) num_splits[static_cast<size_t>(i + 1)] = num_splits[static_cast<size_t>(i)] + splits[static_cast<size_t>(i)];
        const int rows = num_splits.back() * seqlen_q;
        std::mt19937 rng(seed);
        std::normal_distribution<float> n01;
        lse_accum.resize(static_cast<size_t>(rows));
        o_accum.resize(static_cast<size_t>(rows) * kDv);
        for (float &v : lse_accum) v = 3.0f * n01(rng);
        for (float &v : o_accum) v = n01(rng);
        // The outputs start at recognizable fill values, so a test can tell a row the kernel left
        // alone from one it wrote, even one it wrote as zeros.
        lse.assign(static_cast<size_t>(b * seqlen_q), 1234.0f);
        out.assign(static_cast<size_t>(b * seqlen_q) * kDv, bf16(-7.0f));
        params.batch_size = b;
        params.seqlen_q = seqlen_q;
        params.h = 1;
        params.d_v = kDv;
        params.num_splits_ptr = num_splits.data();
        // With 104 splits over 5 sequences this gives 99, so 5 + 99 matches the split rows
        // allocated above.
        params.num_sm_parts = num_splits.back() - b;  // the scratch holds batch_size + num_sm_parts rows
        params.softmax_lse_accum_ptr = lse_accum.data();
        params.o_accum_ptr = o_accum.data();
        params.softmax_lse_ptr = lse.data();
        params.o_ptr = out.data();
        params.o_batch_stride = int64_t(seqlen_q) * kDv;
        params.o_row_stride = kDv;
        params.o_head_stride = kDv;
        params.ngroups = 1;  // the final lse [batch, h, seqlen_q]
        params.lse_batch_stride = params.h * seqlen_q;
        params.lse_head_stride = seqlen_q;
        params.lse_token_stride = params.lse_group_stride = 1;
    }

    // Scratch rows run by sequence, then split, then query row: in the five-sequence test, split 1
    // of sequence 2 at q = 0 is row (35 + 1) * 3 = 108. o_accum uses the same row number times
    // kDv. The result is a reference, so tests can overwrite drawn values before the launch.
    float &split_lse(int b, int s, int q) { return lse_accum[static_cast<size_t>((num_splits[static_cast<size_t>(b)] + s) * seqlen_q + q)]; }

    template <int kMaxSplits>
    void launch() {
        // The grid has one block per output row, 5 * 1 * 3 = 15 in the five-sequence test.
        // kMaxSplits must be at least the largest split count of the batch, or the kernel traps.
        cuda_emu::launch(&quirl::quirl_fwd_splitkv_mla_combine_kernel<bf16, float, long, kDv, kMaxSplits>,
                         params.batch_size * params.h * seqlen_q, 128, 0, nullptr, params);
    }

    // out = sum_s exp(L_s - L) O_s and L = log sum_s exp(L_s), in double.
    void expect_merged(int b) {
        for (int q = 0; q < seqlen_q; ++q) {
            // The maximum is subtracted before exp and added back after the log. The largest term
            // is then exp(0) = 1, so the sum cannot underflow to 0 while some split has keys.
            double m = -INFINITY;
            for (int s = 0; s < splits[static_cast<size_t>(b)]; ++s) m = std::max(m, double(split_lse(b, s, q)));
            double sum = 0;
            // If all splits are -inf, subtracting m would give -inf minus -inf, a NaN. Skipping
            // the sum leaves it 0, which the next line turns into L = +inf, and the reference
            // output stays 0.
            if (!std::isinf(m))
                for (int s = 0; s < splits[static_cast<size_t>(b)]; ++s) sum += std::exp(double(split_lse(b, s, q)) - m);
            const double L = sum == 0 ? INFINITY : std::log(sum) + m;
            const float got_lse = lse[static_cast<size_t>(b * seqlen_q + q)];
            if (std::isinf(L)) EXPECT_EQ(got_lse, INFINITY);
            else EXPECT_NEAR(got_lse, L, 1e-5 * std::max(1.0, std::fabs(L))) << "sequence " << b << " row " << q;
            for (int c = 0; c < kDv; ++c) {
                double ref = 0;
                for (int s = 0; s < splits[static_cast<size_t>(b)]; ++s)
                    if (!std::isinf(L))
                        ref += std::exp(double(split_lse(b, s, q)) - L) *
                               o_accum[static_cast<size_t>((num_splits[static_cast<size_t>(b)] + s) * seqlen_q + q) * kDv + c];
                // The output is stored as bf16, whose neighbouring values just above 1 are 2^-7,
                // about 0.0078, apart; hence the 8e-3 tolerance here against 1e-5 for the float
                // lse.
                const float got = float(out[static_cast<size_t>(b * seqlen_q + q) * kDv + c]);
                ASSERT_NEAR(got, ref, 8e-3 * std::max(1.0, std::fabs(ref))) << "sequence " << b << " row " << q << " column " << c;
            }
        }
    }
};

// A trap leaves a sticky error in the emulated device. Resetting on both sides keeps one test's
// trap from surfacing as a failure in another.
class Combine : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cuda_emu::reset_device();
    }
    void TearDown() override { cuda_emu::reset_device(); }
};

TEST_F(Combine, MergesSplitsAndLeavesWholeSequencesAlone) {
    // 33 splits on the 64-split variant; a sequence whose splits all lack keys;
    // a split without keys among others; a sequence with one split.
    CombineFixture f({33, 2, 4, 1, 64});
    for (int q = 0; q < f.seqlen_q; ++q) {
        // -inf marks a split without keys. Sequence 1 loses both its splits and must give lse +inf
        // and zeros; sequence 2 loses one of four, whose weight exp(-inf) = 0 must drop out
        // without disturbing the other three.
        f.split_lse(1, 0, q) = f.split_lse(1, 1, q) = -INFINITY;
        f.split_lse(2, 1, q) = -INFINITY;
    }
    f.launch<64>();
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    // Sequence 3 is left out because it has a single split: its row keeps the fill values, which
    // would not match the merge formula.
    for (int b : {0, 1, 2, 4}) f.expect_merged(b);
    for (int q = 0; q < f.seqlen_q; ++q) {
        EXPECT_EQ(f.lse[static_cast<size_t>(3 * f.seqlen_q + q)], 1234.0f) << "a whole sequence's row is not written";
        EXPECT_EQ(float(f.out[static_cast<size_t>(3 * f.seqlen_q + q) * kDv]), -7.0f);
        // Sequence 1 is compared with zero exactly, since expect_merged alone would let leftovers
        // of up to 8e-3 pass.
        for (int c = 0; c < kDv; ++c) ASSERT_EQ(float(f.out[static_cast<size_t>(1 * f.seqlen_q + q) * kDv + c]), 0.0f);
    }
}

TEST_F(Combine, EqualSplitsWeighHalfEach) {
    CombineFixture f({2});
    for (int q = 0; q < f.seqlen_q; ++q) f.split_lse(0, 0, q) = f.split_lse(0, 1, q) = 1.5f;
    f.launch<32>();
    ASSERT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
    // log(e^1.5 + e^1.5) = log 2 + 1.5, about 2.193. The values themselves stay random, so
    // expect_merged still checks that each column is the plain average of the two splits.
    for (int q = 0; q < f.seqlen_q; ++q) EXPECT_FLOAT_EQ(f.lse[static_cast<size_t>(q)], std::log(2.0f) + 1.5f);
    f.expect_merged(0);
}

TEST_F(Combine, EveryVariantAcceptsItsBoundAndTrapsAboveIt) {
    // The split bound is a template argument, so each variant arrives as a callable, with the same
    // bound repeated as a number to build the batches: for 32, a sequence of 32 splits must merge
    // and one of 33 must trap.
    const auto run = [](auto launch_variant, int bound) {
        CombineFixture ok({bound});
        launch_variant(ok);
        EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << bound << ": " << cuda_emu::last_failure_report();
        ok.expect_merged(0);
        cuda_emu::reset_device();
        CombineFixture over({bound + 1});
        testing::internal::CaptureStdout();
        launch_variant(over);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kErrorLaunchFailure) << bound;
        EXPECT_NE(printed.find("): actual_num_splits <= kMaxSplits\n"), std::string::npos) << printed;
        EXPECT_EQ(over.lse[0], 1234.0f) << "nothing of the row is written";
        // Without this reset the next variant's launch within its bound would report this trap.
        cuda_emu::reset_device();
    };
    run([](CombineFixture &f) { f.launch<32>(); }, 32);
    run([](CombineFixture &f) { f.launch<96>(); }, 96);
    run([](CombineFixture &f) { f.launch<128>(); }, 128);
    run([](CombineFixture &f) { f.launch<160>(); }, 160);
}

// A record the launch layer accepts up to the check under test: one sequence of
// no keys, one query tile, and a schedule whose part 0 finishes that sequence
// and whose other parts get no work.
struct LaunchFixture {
    // Keys and values share one buffer because the launch layer requires k_ptr == v_ptr.
    std::vector<bf16> q = std::vector<bf16>(64 * 576), kcache = std::vector<bf16>(64 * 576), out = std::vector<bf16>(64 * kDv);
    std::vector<float> lse = std::vector<float>(64), lse_accum, o_accum;
    std::vector<int> seqlens{0}, block_table{0}, num_splits{0, 1}, schedule;
    Quirl_fwd_mla_params params{};

    explicit LaunchFixture(int parts) {
        // A zeroed row has begin and end at sequence 0, key 0, which finishes a sequence of length
        // 0. The later parts get begin_idx 1, equal to batch_size, which marks them idle.
        schedule.assign(static_cast<size_t>(parts) * TileSchedulerMetaDataSize, 0);
        for (int p = 1; p < parts; ++p) schedule[static_cast<size_t>(p) * TileSchedulerMetaDataSize] = 1;  // begin_idx = batch_size
        // One block of 64 rows for each of batch_size + num_sm_parts splits: 161 * 64 = 10304 lse
        // values for 160 parts.
        lse_accum.resize(static_cast<size_t>(1 + parts) * 64);
        o_accum.resize(static_cast<size_t>(1 + parts) * 64 * kDv);
        params.batch_size = 1;
        params.seqlen_q = 64;
        params.d = 576;
        params.d_v = kDv;
        params.h = 1;
        params.h_ratio = 1;
        params.ngroups = 64;
        params.scale_softmax = params.scale_softmax_log2 = 0.1f;
        params.seqlens_k_ptr = seqlens.data();
        params.q_ptr = q.data();
        params.k_ptr = params.v_ptr = kcache.data();
        params.o_ptr = out.data();
        params.softmax_lse_ptr = lse.data();
        params.q_batch_stride = params.k_batch_stride = params.v_batch_stride = 64 * 576;
        params.q_row_stride = params.k_row_stride = params.v_row_stride = 576;
        params.q_head_stride = params.k_head_stride = params.v_head_stride = 576;
        params.o_batch_stride = 64 * kDv;
        params.o_row_stride = params.o_head_stride = kDv;
        params.lse_batch_stride = params.lse_head_stride = params.lse_token_stride = 64;  // [1, 1, 64]: one position of 64 groups
        params.lse_group_stride = 1;
        params.block_table = block_table.data();
        params.block_table_batch_stride = 1;
        // page_block_size_log2 stays 0 here, which the 64-key page instance accepts; the row-page
        // runs compare both fields and therefore set both.
        params.page_block_size = 64;
        params.tile_scheduler_metadata_ptr = schedule.data();
        params.num_sm_parts = parts;
        params.num_splits_ptr = num_splits.data();
        params.softmax_lse_accum_ptr = lse_accum.data();
        params.o_accum_ptr = o_accum.data();
    }
};

void run_bf16(Quirl_fwd_mla_params p) { run_mha_fwd_splitkv_mla<bf16, 576>(p, nullptr); }
void run_f16(Quirl_fwd_mla_params p) { run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(p, nullptr); }
void run_row_pages(Quirl_fwd_mla_params p) { run_mha_fwd_splitkv_mla_row_pages<bf16, 576>(p, nullptr); }

// The message a failed launch-layer check throws, or "no exception".
std::string launch_failure(void (*run)(Quirl_fwd_mla_params), const Quirl_fwd_mla_params &params) {
    try {
        run(params);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(Combine, LaunchLayerChecksThrow) {
    // The path and line number are wildcards, so moving a check does not break the test, while the
    // condition text must match literally, hence the escaped dots and parentheses.
    const std::string prefix = "Assertion failed \\(.*quirl_fwd_mla_kernel\\.h:[0-9]+\\): ";
    const std::string page_rule = "is_supported_page_block_size\\(params\\.page_block_size\\) && "
                                  "params\\.page_block_size == 1 << params\\.page_block_size_log2";
    struct Case {
        const char *what;
        int parts;
        std::function<void(Quirl_fwd_mla_params &)> change;
        void (*run)(Quirl_fwd_mla_params);
        std::string message;
    };
    const auto pages = [](int page, int log2) {
        // Setting both fields lets a case break one half of the rule: 512 with 9 agrees but
        // exceeds 256, while 16 with 5 is a supported size whose log2 is wrong, as 1 << 5 is 32.
        return [=](Quirl_fwd_mla_params &p) { p.page_block_size = page, p.page_block_size_log2 = log2; };
    };
    // The kernels for any page size take powers of two up to 256 whose log2 the record holds.
    const Case cases[] = {
        {"value width", 4, [](Quirl_fwd_mla_params &p) { p.d_v = 256; }, run_bf16, prefix + "params\\.d_v == 512"},
        {"values apart from keys", 4, [](Quirl_fwd_mla_params &p) { p.v_ptr = p.o_ptr; }, run_bf16,
         prefix + "params\\.k_ptr == params\\.v_ptr"},
        {"page of 32 on the 64-key page instance", 4, pages(32, 5), run_f16, prefix + "params\\.page_block_size == Kernel_traits::kBlockN"},
        {"page of 48", 4, pages(48, 5), run_row_pages, prefix + page_rule},
        {"page of 512", 4, pages(512, 9), run_row_pages, prefix + page_rule},
        {"page of 0", 4, pages(0, 0), run_row_pages, prefix + page_rule},
        {"page of 16 with log2 5", 4, pages(16, 5), run_row_pages, prefix + page_rule},
        // The attention kernel runs first, then the combine variant is missing.
        {"161 parts", 161, [](Quirl_fwd_mla_params &) {}, run_bf16, prefix + "false"},
        {"empty grid", 4, [](Quirl_fwd_mla_params &p) { p.seqlen_q = 0; }, run_bf16,
         "CUDA error \\(.*quirl_fwd_mla_kernel\\.h:[0-9]+\\): invalid configuration argument"},
    };
    for (const Case &c : cases) {
        // Each case edits a fresh record, so the one changed property is what makes a check throw.
        LaunchFixture f(c.parts);
        c.change(f.params);
        const std::string message = launch_failure(c.run, f.params);
        // regex_match must cover the whole message, so "no exception" or the text of a different
        // check fails the case.
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << c.what << ": " << message;
        cuda_emu::reset_device();  // each case from a clean device
    }
    // And the record passes them all: an empty sequence gives +inf and zeros.
    LaunchFixture f(160);
    // 160 parts is the largest count with a combine variant, one below the failing 161-part case.
    run_bf16(f.params);
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
    f.params.page_block_size = 1;
    f.params.page_block_size_log2 = 0;
    run_row_pages(f.params);
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess);
}

}  // namespace
