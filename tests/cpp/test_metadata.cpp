// The tile schedule: worked examples reproduced exactly, and over random batches
// the properties the attention and combine kernels rely on.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <random>
#include <vector>

#include "cuda_emu/runtime.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"

namespace quirl {
// Declared here so that build_schedule can launch either instance directly, without the launcher
// choosing between them.
template <bool kStaged>
void get_mla_metadata_kernel(const Mla_metadata_params params);
}

namespace {

// Nonzero and far above any split count in these tests, so a word the kernel did not write stands
// out, including a reserved word that should have become 0.
constexpr int kSentinel = 0x7eadbeef;
using Row = std::array<int, 5>;  // begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx

struct Schedule {
    std::vector<Row> rows;
    std::vector<int> num_splits;
    std::vector<int> raw;  // whole table, to check the reserved words are cleared
};

// Through the launcher, or (staged set) that instance of the kernel directly.
Schedule build_schedule(std::vector<int> seqlens, int parts, int staged = -1) {
    Schedule s;
    s.raw.assign(static_cast<size_t>(parts) * TileSchedulerMetaDataSize, kSentinel);
    s.num_splits.assign(seqlens.size() + 1, kSentinel);
    Mla_metadata_params p{};
    p.seqlens_k_ptr = seqlens.data();
    p.tile_scheduler_metadata_ptr = s.raw.data();
    p.num_splits_ptr = s.num_splits.data();
    p.batch_size = static_cast<int>(seqlens.size());
    p.block_size_n = 64;
    p.fixed_overhead_num_blocks = 5;
    p.num_sm_parts = parts;
    // The default -1 goes through the launcher, which picks the instance itself; 1 forces the
    // staged one and 0 the one walking global memory.
    if (staged < 0) get_mla_metadata_func(p, nullptr);
    else cuda_emu::launch(staged ? &quirl::get_mla_metadata_kernel<true> : &quirl::get_mla_metadata_kernel<false>, 1, 32, 0, nullptr, p);
    EXPECT_EQ(cuda_emu::get_last_error(), cuda_emu::kSuccess) << cuda_emu::last_failure_report();
    for (int r = 0; r < parts; ++r) {
        Row row;
        for (int w = 0; w < 5; ++w) row[static_cast<size_t>(w)] = s.raw[static_cast<size_t>(r * TileSchedulerMetaDataSize + w)];
        s.rows.push_back(row);
    }
    return s;
}

struct ExampleCase {
    std::vector<int> seqlens;
    int parts;
    std::vector<Row> rows;
    std::vector<int> num_splits;
};

TEST(TileSchedule, WorkedExamples) {
    // The third example by hand: four sequences of 10 blocks plus 5 overhead cost 60, a third of
    // that is 20, and 5 more make a budget of 25. Part 0 spends 15 on sequence 0 and 5 on the
    // overhead of sequence 1, leaving 5 blocks, so it cuts at key 320. Part 1 takes the other 5
    // blocks and all of sequence 2, again 25, and part 2 gets sequence 3.
    const ExampleCase cases[] = {
        {{100}, 2, {{0, 0, 0, 100, 0}, {1, 0, 0, 100, 0}}, {0, 1}},
        {{6400}, 4, {{0, 0, 0, 1728, 0}, {0, 1728, 0, 3456, 1}, {0, 3456, 0, 5184, 2}, {0, 5184, 0, 6400, 3}}, {0, 4}},
        {{640, 640, 640, 640}, 3, {{0, 0, 1, 320, 0}, {1, 320, 2, 640, 1}, {3, 0, 3, 640, 0}}, {0, 1, 3, 4, 5}},
        {{6400, 64, 1, 0, 300}, 3, {{0, 0, 0, 2816, 0}, {0, 2816, 0, 5632, 1}, {0, 5632, 4, 300, 2}}, {0, 3, 4, 5, 6, 7}},
    };
    for (const ExampleCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.seqlens) + " over " + std::to_string(c.parts) + " parts");
        const Schedule s = build_schedule(c.seqlens, c.parts);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_EQ(s.num_splits, c.num_splits);
        for (int r = 0; r < c.parts; ++r)
            for (int w = 5; w < TileSchedulerMetaDataSize; ++w)
                EXPECT_EQ(s.raw[static_cast<size_t>(r * TileSchedulerMetaDataSize + w)], 0) << "reserved word not cleared";
    }
}

// Checks, without re-running the algorithm, what the kernels need of a schedule.
void check_schedule_invariants(const std::vector<int> &seqlens, int parts, const Schedule &s) {
    const int bs = static_cast<int>(seqlens.size());
    ASSERT_EQ(s.num_splits[0], 0);
    std::vector<int> covered(static_cast<size_t>(bs), 0);  // key position reached per sequence
    std::vector<int> splits(static_cast<size_t>(bs), 0);   // spans seen per sequence
    std::vector<int> spans_in_part(static_cast<size_t>(bs), -1);
    bool idle_seen = false;
    // Where the next working part must begin, carried over from the end of the part before it. The
    // ASSERTs in this helper return from the helper only, so a caller's later trials still run.
    int expect_begin_idx = 0, expect_begin_seqlen = 0, expect_split = 0;
    for (int p = 0; p < parts; ++p) {
        const Row &r = s.rows[static_cast<size_t>(p)];
        if (r[0] >= bs) {
            idle_seen = true;
            // An idle row has begin_idx one past end_idx, so a loop from begin to end visits no
            // sequence.
            ASSERT_EQ(r, (Row{bs, 0, bs - 1, seqlens[static_cast<size_t>(bs - 1)], 0})) << "idle part " << p;
            continue;
        }
        ASSERT_FALSE(idle_seen) << "part " << p << " has work after an idle part";
        ASSERT_EQ(r[0], expect_begin_idx) << "part " << p << " does not continue part " << p - 1;
        ASSERT_EQ(r[1], expect_begin_seqlen) << "part " << p;
        ASSERT_EQ(r[4], expect_split) << "part " << p;
        ASSERT_LE(r[0], r[2]) << "part " << p;
        ASSERT_EQ(r[1] % 64, 0);
        for (int b = r[0]; b <= r[2]; ++b) {
            const int len = seqlens[static_cast<size_t>(b)];
            // Only the first and last sequences of a part can be partial; those between them are
            // taken from key 0 to their full length.
            const int start = b == r[0] ? r[1] : 0;
            const int end = b == r[2] ? r[3] : len;
            ASSERT_EQ(start, covered[static_cast<size_t>(b)]) << "sequence " << b << " not covered in order";
            ASSERT_TRUE(end == len || (end % 64 == 0 && end < len)) << "sequence " << b << " cut off a block boundary";
            // A sequence without keys still needs one span, empty as it is, because its split
            // count must be at least 1.
            ASSERT_TRUE(end > start || len == 0) << "empty span of sequence " << b << " in part " << p;
            ASSERT_NE(spans_in_part[static_cast<size_t>(b)], p) << "two spans of one sequence in part " << p;
            spans_in_part[static_cast<size_t>(b)] = p;
            // Only a part's first sequence can continue from an earlier part, so any other
            // sequence in it must be at split 0.
            ASSERT_EQ(b == r[0] ? r[4] : 0, splits[static_cast<size_t>(b)]) << "split numbers of sequence " << b;
            covered[static_cast<size_t>(b)] = end;
            ++splits[static_cast<size_t>(b)];
        }
        // In the third worked example part 0 stops at key 320 of 640, so part 1 must begin at
        // sequence 1, key 320, split 1. Part 1 ends sequence 2 at 640 of 640, so part 2 must begin
        // at sequence 3, key 0, split 0.
        const bool finished = r[3] == seqlens[static_cast<size_t>(r[2])];
        expect_begin_idx = finished ? r[2] + 1 : r[2];
        expect_begin_seqlen = finished ? 0 : r[3];
        expect_split = finished ? 0 : splits[static_cast<size_t>(r[2])];
    }
    for (int b = 0; b < bs; ++b) {
        ASSERT_EQ(covered[static_cast<size_t>(b)], seqlens[static_cast<size_t>(b)]) << "sequence " << b << " not covered";
        ASSERT_GE(splits[static_cast<size_t>(b)], 1);
        ASSERT_LE(splits[static_cast<size_t>(b)], parts);
        ASSERT_EQ(s.num_splits[static_cast<size_t>(b + 1)] - s.num_splits[static_cast<size_t>(b)], splits[static_cast<size_t>(b)]);
    }
    // The combine scratch holds batch_size + num_sm_parts split rows, so a larger total would run
    // past its end.
    ASSERT_LE(s.num_splits[static_cast<size_t>(bs)], bs + parts);
}

TEST(TileSchedule, RandomBatchesKeepTheInvariants) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        const int bs = trial % 7 == 0 ? 1 + static_cast<int>(rng() % 400) : 1 + static_cast<int>(rng() % 40);
        const int parts = 1 + static_cast<int>(rng() % 160);
        const int max_len = trial % 3 == 0 ? 300 : (trial % 3 == 1 ? 5000 : 40000);
        std::vector<int> seqlens(static_cast<size_t>(bs));
        // About a fifth of the lengths are forced to 0, which a plain draw up to 40000 would
        // hardly produce. Using the generator with a modulo, not a distribution, gives the same
        // batches on any standard library.
        for (int &l : seqlens) l = rng() % 5 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(bs) + " sequences, " + std::to_string(parts) + " parts");
        const Schedule s = build_schedule(seqlens, parts);
        check_schedule_invariants(seqlens, parts, s);
    }
}

TEST(TileSchedule, LargestBatchFillsEveryPrefixEntry) {
    // One sequence below MaxBatchSize is the largest batch for the staged walk; its prefix array
    // then has exactly MaxBatchSize entries.
    std::vector<int> seqlens(MaxBatchSize - 1);
    for (size_t i = 0; i < seqlens.size(); ++i) seqlens[i] = static_cast<int>(i % 97) * 13;
    const Schedule s = build_schedule(seqlens, 132);
    check_schedule_invariants(seqlens, 132, s);
    EXPECT_NE(s.num_splits.back(), kSentinel);
}

TEST(TileSchedule, GlobalMemoryWalkGivesTheStagedSchedule) {
    // Catches the unstaged walk (batches of MaxBatchSize or more) reading a block
    // count or writing a prefix entry off by one: on the same batches both
    // instances must give the same schedule, word for word.
    std::mt19937 rng(77);
    for (int trial = 0; trial < 60; ++trial) {
        const int bs = 1 + static_cast<int>(rng() % (trial % 4 == 0 ? 3000 : 60));
        const int parts = 1 + static_cast<int>(rng() % 160);
        std::vector<int> seqlens(static_cast<size_t>(bs));
        // Lengths run from -100 to 8899, with a quarter or so forced to 0, so both walks must also
        // agree on negative lengths.
        for (int &l : seqlens) l = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 9000) - 100;
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(bs) + " sequences, " + std::to_string(parts) + " parts");
        const Schedule staged = build_schedule(seqlens, parts, 1), global = build_schedule(seqlens, parts, 0);
        // Comparing the raw table covers the reserved words too, which the five-word rows would
        // leave out.
        EXPECT_EQ(global.raw, staged.raw);
        EXPECT_EQ(global.num_splits, staged.num_splits);
    }
}

TEST(TileSchedule, BatchesPastTheStagedLimitKeepTheInvariants) {
    // Sparse calls schedule one entry per query token: 65,536 of them, and the first past the shared copies.
    for (const int bs : {MaxBatchSize, 65536}) {
        std::vector<int> seqlens(static_cast<size_t>(bs));
        // Lengths cycle through 0, 57, up to 36 * 57 = 2052, so empty sequences recur throughout
        // the batch and most lengths end inside a block.
        for (size_t i = 0; i < seqlens.size(); ++i) seqlens[i] = static_cast<int>(i % 37) * 57;
        SCOPED_TRACE(std::to_string(bs) + " sequences");
        const Schedule s = build_schedule(seqlens, 132);
        check_schedule_invariants(seqlens, 132, s);
        EXPECT_NE(s.num_splits.back(), kSentinel);
    }
}

TEST(TileSchedule, ExactFitFinishesTheSequence) {
    // 35 + 25 blocks and two overheads over 2 parts: payload 35 + 5 = 40, exactly
    // what sequence 0 costs, so part 0 takes it whole instead of cutting it.
    const Schedule s = build_schedule({35 * 64, 25 * 64}, 2);
    EXPECT_EQ(s.rows[0], (Row{0, 0, 0, 35 * 64, 0}));
    // Sequence 1 costs 25 + 5 = 30 of the 40, so part 1 also takes it whole and neither sequence
    // has a second split.
    EXPECT_EQ(s.rows[1], (Row{1, 0, 1, 25 * 64, 0}));
    EXPECT_EQ(s.num_splits, (std::vector<int>{0, 1, 2}));
}

TEST(TileSchedule, NegativeKeyLengthsAreEmptySequences) {
    // Catches a negative length counted as negative blocks (from -127 on, the
    // ceiling truncates to -1 or less), which would shrink the total cost and
    // skew every part's budget; and an end_seqlen copied out negative.
    const Schedule empty = build_schedule({0, 700, 0, 0, 300}, 4);
    const Schedule negative = build_schedule({-1, 700, -127, INT_MIN, 300}, 4);
    EXPECT_EQ(negative.rows, empty.rows);
    EXPECT_EQ(negative.num_splits, empty.num_splits);
    const Schedule last = build_schedule({300, -5000}, 2);
    // Here the negative length belongs to the last sequence, so the row that finishes the batch
    // must show 0 as its end_seqlen.
    EXPECT_EQ(last.rows, build_schedule({300, 0}, 2).rows);
}

}  // namespace
