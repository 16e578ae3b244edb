"""The per-tile cycle model on a fixed excerpt of both tile loops of one instance
(tests/python/sass): the steady-state path rule, the instruction classes, and that
the replayed tile follows the barrier hand-offs between the warp groups."""

import copy
import dataclasses
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tile_model as model  # noqa: E402  (the scripts are not a package)
report = model.report

EXCERPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sass", "tile_loops_page64.sass")


@pytest.fixture(scope="module")
def sass():
    with open(EXCERPT) as f:
        return [x for x in (report.parse_sass_line(line) for line in f) if x is not None]


def addresses(ins, path, pattern):
    return [ins[i].addr for i in path if ins[i].op.startswith(pattern)]


def test_steady_state_is_the_longest_path_of_a_middle_tile(sass):
    """Warp group 1 looks up the page of the tile three ahead (LDG at 0x8730) on every
    middle tile and the next entry's first page (0x8920) only on an entry's last tile:
    the shortest path leaves the first out, any path through the entry's end puts the
    second in. Warp group 0's steady tile has no mask code and the rescale exponentials."""
    wg1, why = report.steady_paths(sass, 1)
    assert why == "" and "counter UR11 above its bound UR10" in wg1.frame
    assert addresses(sass, wg1.skipped, "LDG.E") == [0x7720, 0x8730]  # 0x7720: the next key length, guarded off
    assert len(addresses(sass, wg1.skipped, "LDGSTS")) == 36
    assert len(wg1.run) > len(wg1.skipped)  # the rescale of channels 256..511
    wg0, why = report.steady_paths(sass, 0)
    assert why == ""
    assert not any(report.writes_minus_inf(sass[i]) for i in wg0.skipped)
    assert len(addresses(sass, wg0.skipped, "MUFU.EX2")) == 34  # 32 probabilities and 2 rescale factors
    assert report.steady_state(sass, 1) == (f"{len(wg1.skipped)}/{len(wg1.run)}", "")


def test_instruction_classes_of_the_steady_iteration(sass):
    """Both groups' products by shape, the copies, the lookup and the loads a middle tile
    issues with its guard off (the next entry's key length, the dummy shared loads)."""
    steps = {g: model.steady_steps(sass, g, False)[0]["skipped"] for g in (0, 1)}
    c0, c1 = model.class_counts(steps[0]), model.class_counts(steps[1])
    assert c0["wgmma 64x64x16.BF16"] == 36 and c0["wgmma 64x256x16.BF16"] == 4 and c0["MUFU"] == 34
    assert c0["shared store"] == 9 and c0["barrier"] == 3  # P, the rescale factors; block, kSoftmaxReady, kStageFree
    assert c1["wgmma 64x256x16.BF16"] == 4 and "wgmma 64x64x16.BF16" not in c1
    assert c1["cp.async"] == 36 and c1["global load"] == 1 and c1["global load (off)"] == 1
    assert c1["shared load"] == 9 and c1["shared load (off)"] == 7


def test_replayed_tile_runs_through_both_groups(sass):
    """One tile takes at least both groups' tensor work; its critical path sums to the period
    and runs through both groups (P handed over on kSoftmaxReady, the block barrier after
    warp group 1's refill), so the page check that waits for its load lengthens the tile."""
    steps = {g: model.steady_steps(sass, g, False)[0]["skipped"] for g in (0, 1)}
    fast = model.replay_period(steps, model.TIMING, model.LAT_L1)
    assert fast.tensor == 36 * 32 + 8 * 128
    assert fast.cycles >= fast.tensor
    assert abs(sum(c.cycles for c in fast.chain) - fast.cycles) <= 1
    assert {c.group for c in fast.chain} == {0, 1}
    assert any(c.group == 1 and "lookup" in c.label for c in fast.chain)
    slow = model.replay_period(steps, model.TIMING, model.LAT_L1 + 300)
    assert slow.cycles == pytest.approx(fast.cycles + 300, abs=30)


def test_next_score_batch_before_the_softmax_shortens_the_tile(sass):
    """The same loops with warp group 0 issuing the next tile's score batch before this
    tile's softmax (two tiles per iteration, score registers renamed by tile parity, the wait
    after the batch leaving it in flight) hide the softmax behind tensor work; a replay whose
    wait covered every batch in flight would keep the tile as long."""
    steps = {g: model.steady_steps(sass, g, False)[0]["skipped"] for g in (0, 1)}
    scores = {f"R{r}": f"R{r + 248}" for r in range(152, 184)}

    def tile(renamed_scores):
        out = []
        for s in steps[0]:
            s = copy.copy(s)
            if s.instr.op.startswith("HGMMA.64x64") == renamed_scores:
                s.dests = [scores.get(r, r) for r in s.dests]
                s.srcs = [scores.get(r, r) for r in s.srcs]
            out.append(s)
        wait = next(i for i, s in enumerate(out) if s.instr.op.startswith("WARPGROUP.DEPBAR"))
        out[wait] = copy.copy(out[wait])
        out[wait].instr = dataclasses.replace(out[wait].instr, args="gsb0, 0x1")
        return out

    serial = model.replay_period(steps, model.TIMING, model.LAT_L1)
    pipelined = model.replay_period({0: tile(True) + tile(False), 1: steps[1] + steps[1]}, model.TIMING, model.LAT_L1)
    softmax = next(c.cycles for c in serial.chain if "softmax" in c.label)
    assert pipelined.cycles / 2 < serial.cycles - softmax / 2
