"""The per-tile cycle model on a fixed excerpt of both tile loops of one instance
(tests/python/sass): the steady-state path rule, the instruction classes, the control
bits, and that the replayed tile follows the barrier hand-offs between the warp groups;
on a fixed excerpt of the loop in turns (tests/python/sass/tile_loop_turns_page64.sass): the
period its rule finds without --pass; and on short hand-written sequences: the stall-count and
scoreboard rules, the shared port, the conversion rate, the L2 bound and periods named by their
passes."""

import copy
import math
import dataclasses
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tile_model as model  # noqa: E402  (the scripts are not a package)
import tile_period  # noqa: E402
import tile_replay  # noqa: E402
import tile_turns  # noqa: E402
from sass_control import attach_high_words, decode_control, encode_control  # noqa: E402
report = model.report

EXCERPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sass", "tile_loops_page64.sass")


@pytest.fixture(scope="module")
def sass():
    with open(EXCERPT) as f:
        return attach_high_words(f, report.parse_sass_line)


def addresses(ins, path, pattern):
    return [ins[i].addr for i in path if ins[i].op.startswith(pattern)]


def test_steady_state_is_the_longest_path_of_a_middle_tile(sass):
    """Warp group 1 looks up the page of the tile three ahead (LDG at 0x7da0) on every
    middle tile and the next entry's first page (0x8d60) only on an entry's last tile:
    the shortest path leaves the first out, any path through the entry's end puts the
    second in. Warp group 0's steady tile has no mask code and the rescale exponentials."""
    wg1, why = report.steady_paths(sass, 1)
    assert why == "" and "counter UR11 above its bound UR10" in wg1.frame
    assert addresses(sass, wg1.skipped, "LDG.E") == [0x7aa0, 0x7da0]  # 0x7aa0: the next key length, guarded off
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
    assert c1["shared load"] == 9 and c1["shared load (off)"] == 13


def test_replayed_tile_runs_through_both_groups(sass):
    """One tile takes at least both groups' tensor work; its critical path sums to the period
    and runs through both groups (P handed over on kSoftmaxReady, the block barrier after
    warp group 1's refill), and the page lookup's latency reaches the tile only through the
    scoreboard wait that the SASS puts before its use."""
    steps = {g: model.steady_steps(sass, g, False)[0]["skipped"] for g in (0, 1)}
    fast = model.replay_period(steps, model.TIMING, model.LAT_L1)
    assert fast.tensor == 36 * 32 + 8 * 128
    assert fast.cycles >= fast.tensor
    assert abs(sum(c.cycles for c in fast.chain) - fast.cycles) <= 1
    assert {c.group for c in fast.chain} == {0, 1}
    assert any(c.group == 1 and "lookup" in c.label for c in fast.chain)
    # The lookup of the tile three ahead issues before warp group 1 waits for the softmax: an L2
    # hit hides behind that wait, a lookup longer than the rest of the iteration lengthens the tile.
    assert model.replay_period(steps, model.TIMING, model.LAT_L2).cycles == fast.cycles
    slow = [model.replay_period(steps, model.TIMING, lat).cycles for lat in (2500, 2800)]
    assert slow[0] > fast.cycles and slow[1] == pytest.approx(slow[0] + 300, abs=30)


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


# --- control bits ---------------------------------------------------------------------------

@pytest.mark.parametrize("addr, op, stall, write, read, wait", [
    (0x7da0, "LDG.E", 1, 5, 1, ()),       # the page lookup: its result and its address registers on scoreboards
    (0x7ec0, "LDS.64", 1, 1, 1, (1,)),    # the last P load waits for the earlier loads' address reads
    (0x8be0, "VIMNMX", 2, None, None, (5,)),  # the first use of the looked-up page waits for the load
    (0x8bb0, "LDGDEPBAR", 1, 0, None, ()),  # the copy group's scoreboard
    (0x1420, "BAR.SYNC.DEFER_BLOCKING", 1, None, None, ()),
])
def test_control_bits_of_known_instructions(sass, addr, op, stall, write, read, wait):
    """Bits 41..61 of the high word, as the excerpt's instructions need them: a decoding off by a
    field would move a load's scoreboard or its consumer's wait."""
    x = next(x for x in sass if x.addr == addr)
    c = decode_control(x.control)
    assert (x.op, c.stall, c.write, c.read, c.wait) == (op, stall, write, read, wait)


def test_scoreboards_belong_to_variable_latency_instructions(sass):
    """Every instruction of the excerpt kept its high word; every load and MUFU with a result
    sets a write scoreboard for it, and no fixed-latency FP32 instruction or wgmma sets any
    (a misread field would scatter scoreboards over arithmetic)."""
    assert all(x.control is not None for x in sass)
    classes = [(tile_replay.instr_class(x.op), decode_control(x.control)) for x in sass if not x.args.startswith("RZ,")]
    variable = [c for k, c in classes if k in ("MUFU", "shared load", "global load")]
    fixed = [c for k, c in classes if k in ("FP32", "wgmma")]
    assert len(variable) > 40 and all(c.write is not None for c in variable)
    assert len(fixed) > 40 and all(c.write is None and c.read is None for c in fixed)


def program(rows, guards=None):
    """Hand-written SASS, one (text, control-bit keywords) per instruction, decoded for a one-group replay."""
    ins = [report.parse_sass_line(f"        /*{16 * i:04x}*/ {text} ;") for i, (text, _) in enumerate(rows)]
    for x, (_, bits) in zip(ins, rows):
        x.control = encode_control(**bits)
    return tile_replay.decode(ins, list(range(len(ins))), guards or [None] * len(ins))


def issue_gaps(steps, timing):
    rp = tile_replay.Replay({0: steps}, timing, model.LAT_L1)
    rp.run()
    t = [rp.records[(0, 0, k)].issue for k in range(len(steps))]
    return [b - a for a, b in zip(t, t[1:])]


UIADD = "UIADD3 UR4, UR5, 0x1, URZ"
LDS = "LDS.64 R2, [R10]"
LDS_PORT = 256 * model.SUBPARTITIONS // model.SHARED_BYTES_PER_CLK  # a warp's LDS.64, scaled to the SM
OLD = dict(model.VARIANTS)["old"]
SLOW_CONV = dict(model.VARIANTS)["off/16"]
STALL_CASES = [
    # name, timing, rows, guards, issue gaps
    ("stall counts space a warp's instructions", model.TIMING,
     [(UIADD, {"stall": 3}), (UIADD, {"stall": 5}), (UIADD, {"stall": 1})], None, [3, 5]),
    ("the old rules issue every clock", OLD,
     [(UIADD, {"stall": 3}), (UIADD, {"stall": 5}), (UIADD, {"stall": 1})], None, [1, 1]),
    ("a wait mask waits for the load's result, though the register is not read", model.TIMING,
     [(LDS, {"stall": 1, "write": 1}), (UIADD, {"stall": 1, "wait": [1]})], None, [LDS_PORT + model.LAT_SHARED]),
    ("a wait on another scoreboard does not", model.TIMING,
     [(LDS, {"stall": 1, "write": 1}), (UIADD, {"stall": 1, "wait": [2]})], None, [1]),
    ("a read scoreboard clears when the store's data left", model.TIMING,
     [("STS.64 [R10], R2", {"stall": 1, "read": 2}), (UIADD, {"stall": 1, "wait": [2]})], None, [LDS_PORT]),
    ("a predicated-off load clears its scoreboard at once", model.TIMING,
     [("@P0 " + LDS, {"stall": 1, "write": 1}), (UIADD, {"stall": 1, "wait": [1]})], [False, None], [1]),
    ("conversions at 64/clk/SM", model.TIMING,
     [("F2FP.BF16.F32.PACK_AB R1, R2, R3", {"stall": 1})] * 3, None, [model.CONV_CLK] * 2),
    ("conversions at 16/clk/SM", SLOW_CONV,
     [("F2FP.BF16.F32.PACK_AB R1, R2, R3", {"stall": 1})] * 3, None, [model.CONV_CLK_SLOW] * 2),
]


@pytest.mark.parametrize("name, timing, rows, guards, gaps", STALL_CASES, ids=[c[0] for c in STALL_CASES])
def test_issue_follows_the_control_bits(name, timing, rows, guards, gaps):
    assert issue_gaps(program(rows, guards), timing) == gaps


def test_wgmma_operands_on_the_port_delay_shared_loads():
    """A score MMA reads 4,096 operand bytes (A and B from shared memory): on the port, a load
    behind it waits its 32 clocks; off the port it does not. A register-sourced MMA reads B only."""
    rows = [("HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, !UPT, gsb0", {"stall": 1}),
            (LDS, {"stall": 1, "write": 1}), (UIADD, {"stall": 1, "wait": [1]})]
    off, on = (issue_gaps(program(rows), dict(model.VARIANTS)[v])[1] for v in ("off/64", "on/64"))
    assert on - off == 4096 // model.SHARED_BYTES_PER_CLK
    rs = program([("HGMMA.64x256x16.F32.BF16 R24, R8, gdesc[UR8], R24, gsb0", {"stall": 1})])[0]
    assert tile_replay.wgmma_shared_bytes(rs) == 256 * 16 * 2


# --- cases ------------------------------------------------------------------------------------

@pytest.mark.parametrize("label, chain, bound", [
    ("bf16 cache, 16 heads x 1 token", 2000, "HBM"),     # one query tile: HBM sees every byte it reads
    ("bf16 cache, 128 heads x 1 token", 2000, "L2"),     # two query tiles read each key tile from L2
    ("bf16 cache, 128 heads x 2 tokens", 2000, "L2"),
    ("bf16 cache, 128 heads x 2 tokens", 3200, "chain"),
])
def test_a_tile_is_bound_by_the_chain_hbm_or_l2(label, chain, bound):
    case = next(c for c in model.CASES if c.label == label)
    inst = model.Instance(report.Kernel("k"), {})
    periods = {("k", "skipped", model.lookup_latency(case.page), "off/64"): model.Period(chain, [], 2176, 0)}
    r = model.evaluate(case, inst, periods, "off/64")
    assert r.bound == bound and r.time == max(r.chain, r.hbm, r.l2)
    assert r.l2 == pytest.approx(r.hbm * math.ceil(case.heads * case.tokens / 64) * model.HBM_TBS / model.L2_TBS)


# --- periods named by their passes --------------------------------------------------------------

def instance(sass, period_spec):
    inst = model.Instance(report.Kernel("k", sass=sass), {"name": "k"})
    model.period_steps(inst, period_spec)
    return inst


def addrs(inst, kind="skipped"):
    return {g: [s.instr.addr for s in st] for g, st in inst.steps[kind].items()}


def test_named_passes_reproduce_the_loops_found_by_structure(sass):
    """Naming each group's loop (by address, or warp group 0's as the loop of the score MMAs) and
    role gives the structural paths; binding the rescale branch
    (0x4050) to fall through makes warp group 0's rescale-skipped path the one that runs it."""
    found = instance(sass, tile_period.DEFAULT)
    named = instance(sass, tile_period.spec_from_options(["0=0x1410:scores", "1=0x7940:values"], None))
    assert addrs(named) == addrs(found) and addrs(named, "run") == addrs(found, "run") and named.tiles == 1
    by_rule = instance(sass, tile_period.spec_from_options(["0=score-loop", "1=0x7940"], None))
    assert addrs(by_rule) == addrs(found)
    bound = instance(sass, tile_period.spec_from_options(["0=0x1410:scores:0x4050=through", "1=0x7940"], None))
    assert addrs(bound)[0] == addrs(found, "run")[0]


def test_a_period_of_two_passes_holds_two_tiles(sass):
    """Each group passing twice through its loop is a period of two tiles with the same cycles per
    tile; a tile count its products do not add up to, or a loop that is not there, is refused."""
    one = instance(sass, tile_period.DEFAULT)
    two = instance(sass, tile_period.spec_from_options(["0=0x1410", "0=0x1410", "1=0x7940", "1=0x7940"], None))
    assert two.tiles == 2
    p1, p2 = (model.period(i, "skipped", model.LAT_L1) for i in (one, two))
    assert p2.tiles == 2 and p2.cycles == pytest.approx(p1.cycles, rel=0.01)
    wrong = instance(sass, tile_period.spec_from_options(["0=0x1410", "1=0x7940"], 3))
    assert not wrong.steps and "make 1 tiles, not the 3" in wrong.why[0]
    missing = instance(sass, tile_period.spec_from_options(["0=0x1420", "1=0x7940"], None))
    assert not missing.steps and "no innermost loop starts at 0x1420" in missing.why[0]


@pytest.mark.parametrize("text, expected", [
    ("0=0x1410", (0, tile_period.Pass(0x1410))),
    ("1=0x7940:scores:0x7ac0=taken,0x7af0=through", (1, tile_period.Pass(0x7940, "scores", ((0x7ac0, True), (0x7af0, False))))),
    ("1=score-loop:scores", (1, tile_period.Pass(tile_period.SCORE_LOOP, "scores"))),
    ("0=1410", ValueError),
    ("0=0x1410:sideways", ValueError),
])
def test_pass_options(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            tile_period.parse_pass(text)
    else:
        assert tile_period.parse_pass(text) == expected


@pytest.mark.parametrize("barrier", ["0x7", "R4"])
def test_a_sync_waits_for_the_other_groups_arrival(barrier):
    """A barrier named by a number or, as one chosen per turn, by a register: warp group 1's sync
    passes only after warp group 0 arrived late in its iteration (a replay that let it through, or
    that could not read a register barrier, would start warp group 1 at once)."""
    g0 = program([(UIADD, {"stall": 15})] * 20 + [(f"BAR.ARV {barrier}, 0x100", {"stall": 1})])
    g1 = program([(f"BAR.SYNC.DEFER_BLOCKING {barrier}, 0x100", {"stall": 1}), (UIADD, {"stall": 1})])
    rp = tile_replay.Replay({0: g0, 1: g1}, model.TIMING, model.LAT_L1)
    rp.run()
    arrival = rp.records[(0, 0, 20)].issue
    assert arrival >= 20 * 15 and rp.records[(1, 0, 0)].issue >= arrival + model.LAT_BARRIER


def test_groups_taking_turns_make_a_two_tile_period(sass):
    """Each group scoring one tile of two and computing values for the other (today's two bodies
    in swapped order for warp group 1): the barrier generations pair up across the swapped roles,
    the period holds two tiles with one tile's tensor work each, and its critical path runs
    through both groups' score batches."""
    period_spec = tile_period.spec_from_options(["0=0x1410:scores", "0=0x7940:values", "1=0x7940:values", "1=0x1410:scores"], None)
    turns = instance(sass, period_spec)
    assert turns.tiles == 2
    p = model.period(turns, "skipped", model.LAT_L1)
    assert p.tensor == 36 * 32 + 8 * 128
    assert {c.group for c in p.chain if "64x64x16" in c.label} == {0, 1}
    assert abs(sum(c.cycles for c in p.chain) - 2 * p.cycles) <= 2


def test_instances_found_in_worker_processes_match(sass):
    """Paths found and periods replayed in forked workers come back whole (steps, paths, tile
    count, period), as found here."""
    kernels = [report.Kernel(name, sass=sass, counts={"HGMMA": 44}) for name in ("k1", "k2")]
    names = {"k1": "k1", "k2": "k2"}
    period_spec = tile_period.spec_from_options(["0=0x1410", "0=0x1410", "1=0x7940", "1=0x7940"], None)
    here, there = (model.instances(kernels, names, period_spec, jobs=j) for j in (1, 2))
    assert [addrs(i) for i in there] == [addrs(i) for i in here] and [i.tiles for i in there] == [2, 2]
    one = model.instances(kernels[:1], names)
    keys = [(0, "skipped", model.LAT_L1, v) for v in ("off/64", "on/64")]
    assert model.in_parallel(model._period_job, keys, 2, insts=one) == model.in_parallel(model._period_job, keys, 1, insts=one)


def test_the_excerpt_replay_honours_every_stall_count(sass):
    """Replaying both loops of the excerpt, each instruction of a group issues no earlier than
    its predecessor's stall count allows (taken branches later still), and the control bits
    lengthen the tile over the old rules, which issue back to back."""
    steps = {g: model.steady_steps(sass, g, False)[0]["skipped"] for g in (0, 1)}
    rp = tile_replay.Replay(steps, model.TIMING, model.LAT_L1)
    rp.run()
    gaps = []
    for g, st in steps.items():
        for it in range(model.ITERATIONS):
            for k in range(1, len(st)):
                gap = rp.records[(g, it, k)].issue - rp.records[(g, it, k - 1)].issue
                gaps.append((gap, max(1, st[k - 1].control.stall)))
    assert all(gap >= stall for gap, stall in gaps)
    assert sum(gap == stall > 1 for gap, stall in gaps) > 100  # the stall count is what spaces them
    new, old = (model.replay_period(steps, dict(model.VARIANTS)[v], model.LAT_L1).cycles for v in ("off/64", "old"))
    assert new > old


# --- the loop in turns ----------------------------------------------------------------------------

TURNS_EXCERPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sass", "tile_loop_turns_page64.sass")
# The excerpt's turn branches: 0x43c0 jumps to the scoring group's code (its group's turn), 0x8a70 to
# turn 0's score product, 0xcc90 past the hand-over of the next round's first tile (done in turn 1),
# 0x4400 to the other group's early score product of the round's second tile (turn 0).
HAND_GIVEN_TURNS = ["0=score-loop:scores:0x43c0=taken,0x8a70=taken,0xcc90=taken",
                    "0=score-loop:values:0x43c0=through,0x4400=through",
                    "1=score-loop:scores:0x43c0=through,0x4400=taken",
                    "1=score-loop:values:0x43c0=taken,0x8a70=through,0xcc90=through"]


@pytest.fixture(scope="module")
def turns_sass():
    with open(TURNS_EXCERPT) as f:
        return attach_high_words(f, report.parse_sass_line)


def test_the_loop_in_turns_is_found_by_default(turns_sass):
    """Without --pass the shared body's period is a round of two tiles whose passes per group and
    turn are the paths the hand-given branches name, rescale skipped and run: warp group 0 scores
    and hands P over in turn 0, warp group 1 issues the round's second score product in turn 0
    and hands its P over in turn 1. Its replay holds two tiles' tensor work."""
    found = instance(turns_sass, tile_period.DEFAULT)
    named = instance(turns_sass, tile_period.spec_from_options(HAND_GIVEN_TURNS, None))
    assert found.why == [] and found.tiles == named.tiles == 2
    assert addrs(found) == addrs(named) and addrs(found, "run") == addrs(named, "run")
    turns = tile_turns.turns_period(turns_sass)[0]
    assert {g: [(p.scores, p.hands_over) for p in ps] for g, ps in turns.passes.items()} == {
        0: [(36, True), (0, False)], 1: [(36, False), (0, True)]}
    p = model.period(found, "skipped", model.LAT_L1)
    assert p.tiles == 2 and p.tensor == 36 * 32 + 8 * 128


NAMED = tile_turns.turn_barriers()


@pytest.mark.parametrize("ids, choices", [
    # With both numbers the barriers the SASS names by a register take the protocol's, and only
    # the true round has every hand-off met round after round, each P taken in its tile's turn.
    (NAMED, 1),
    # Without the tile barrier's number nothing can be numbered: by counts alone, turn 0's scoring
    # pass (it waits on kTileLanded0) also fits warp group 1, and either group's passes can
    # stand in either turn.
    (tile_turns.TurnBarriers(NAMED.p_ready, None), 4),
    # Without the P barrier's as well, the groups' roles can swap (warp group 1's takes P on kPReady0).
    (tile_turns.TurnBarriers(None, None), 8),
])
def test_the_turns_rule_needs_the_barriers_named_per_turn(turns_sass, ids, choices):
    kinds, _ = tile_turns.pass_kinds(turns_sass, tile_turns.shared_loop(turns_sass))
    assert len(tile_turns.periods(kinds, ids, turns_sass)) == choices


def test_register_named_barriers_take_the_protocols_numbers(turns_sass):
    """The excerpt's round with the barriers the SASS names by a register numbered by the
    protocol (group g scores turn g's tiles: it syncs on kTileLanded0 + g for their copies and
    arrives at kPReady0 + g with their P; it takes the other's P on kPReady0 + 1 - g and hands
    its copies over on kTileLanded0 + 1 - g). A numbering that swapped any pair would leave a
    sync without its arrival."""
    kinds, _ = tile_turns.pass_kinds(turns_sass, tile_turns.shared_loop(turns_sass))
    named = tile_turns.resolved(turns_sass, kinds, NAMED)
    (found,) = tile_turns.periods(kinds, NAMED, turns_sass)
    p, t = NAMED.p_ready, NAMED.tile_landed
    ops = {g: [[(op, int(b)) for op, b in named[(k, g)] if b != "0"] for k in ks] for g, ks in found.items()}
    assert ops == {0: [[("sync", t), ("arrive", t + 1), ("arrive", p)], [("sync", p + 1)]],
                   1: [[("sync", t + 1), ("sync", p)], [("arrive", p + 1), ("arrive", t)]]}


def test_a_hand_off_carried_into_the_next_period_is_waited_for():
    """Warp group 1 hands a tile over at the end of its turn-1 pass, and warp group 0 syncs on it
    at the start of its turn-0 pass: the replay credits the period before the first one with that
    arrival (no deadlock), and from the second period on warp group 0 waits for warp group 1's
    arrival of the period before. Both barriers are named by the same register, as the loop in
    turns does, and keep apart by the numbers the protocol gives them."""
    g0 = program([("BAR.SYNC.DEFER_BLOCKING R8, 0x100", {"stall": 1}), (UIADD, {"stall": 1}),
                  ("BAR.ARV R8, 0x100", {"stall": 1})])
    g1 = program([("BAR.SYNC.DEFER_BLOCKING R8, 0x100", {"stall": 1})] + [(UIADD, {"stall": 15})] * 20
                 + [("BAR.ARV R8, 0x100", {"stall": 1})])
    g0[0].barrier, g0[2].barrier, g1[0].barrier, g1[-1].barrier = 3, 4, 4, 3
    for s in g1:
        s.turn = 1
    rp = tile_replay.Replay({0: g0, 1: g1}, model.TIMING, model.LAT_L1)
    rp.run()
    assert rp.records[(0, 0, 0)].issue <= model.LAT_BARRIER
    arrival = rp.records[(1, 0, len(g1) - 1)].issue
    assert arrival >= 20 * 15 and rp.records[(0, 1, 0)].issue >= arrival + model.LAT_BARRIER


def sass_lines(texts):
    return [report.parse_sass_line(f"        /*{16 * i:04x}*/ {t} ;") for i, t in enumerate(texts)]


SCORE = "HGMMA.64x64x16.F32 R24, R88, gdesc[UR4], R24, gsb0"
# Passes of the float8 loop in registers, in turns (every barrier named by a register): the other
# group's pass issues S^T of its next tile, takes P, and syncs once more for the stage it copies
# into; the scorer's pass reduces its column maxima on a barrier of its 128 threads, hands P over
# after its stores and then the stage.
TRANSPOSED_PASSES = [
    ("the other group's pass", ["BAR.SYNC.DEFER_BLOCKING R7, 0x80", SCORE, "BAR.SYNC.DEFER_BLOCKING R8, 0x100",
                                "BAR.SYNC.DEFER_BLOCKING R8, 0x100", "LDGSTS.E.BYPASS.128 [R21], desc[UR46][R16.64]"],
     {0: "local", 2: "p_ready", 3: "tile_landed"}),
    ("the scorer's pass", ["STS.64 [R3], R4", "BAR.SYNC.DEFER_BLOCKING R7, 0x80", "BAR.ARV R8, 0x100",
                           "BAR.SYNC.DEFER_BLOCKING R7, 0x80", "BAR.ARV R8, 0x100"],
     {1: "local", 2: "p_ready", 3: "local", 4: "tile_landed"}),
]


@pytest.mark.parametrize("name, texts, roles", TRANSPOSED_PASSES, ids=[c[0] for c in TRANSPOSED_PASSES])
@pytest.mark.parametrize("group", [0, 1])
def test_transposed_passes_take_the_protocols_numbers(name, texts, roles, group):
    """A barrier of one warp group's 128 threads is that group's own (kColumnsReduced0 + g), left out
    of the hand-offs the turns rule pairs up; a second sync after a pass took P waits for the stage
    (kTileLanded0 + g); the arrival after the stores hands P over (kPReady0 + g), the next the stage
    (kTileLanded0 + 1 - g). Numbered as the 16-bit loop's passes would be, the stage sync would take
    P a second time and leave a sync without its arrival."""
    ids = tile_turns.turn_barriers()
    assert ids.group_local is not None
    ins = sass_lines(texts)
    want = {"local": ids.group_local + group}
    for i, role in roles.items():
        op_sync = ins[i].op.startswith("BAR.SYNC")
        if role == "p_ready":
            want_i = ids.p_ready + (1 - group if op_sync else group)
        elif role == "tile_landed":
            want_i = ids.tile_landed + (group if op_sync else 1 - group)
        else:
            want_i = want["local"]
        assert tile_turns.pass_barriers(ins, group, ids)[i] == want_i, (i, role)
    assert all(not tile_turns.group_local(ins[i]) for i, r in roles.items() if r != "local")
    handed = [b for _, b in tile_turns.barriers(ins, range(len(ins)))]
    assert len(handed) == sum(r != "local" for r in roles.values())


def test_transposed_loop_is_a_shared_body():
    """The float8 loop in registers has no m64n256 value MMAs: its value product is m64n64 MMAs
    beside the 36 of S^T, and a loop with both and the copies is the loop in turns; 36 alone (a
    scoring loop of its own) is not."""
    def loop(mmas):
        return sass_lines(["LDGSTS.E.BYPASS.128 [R21], desc[UR46][R16.64]"] + [SCORE] * mmas + ["BRA 0x0"])
    assert tile_turns.shared_loop(loop(36 + 16)) == (0, 36 + 16 + 1)
    assert tile_turns.shared_loop(loop(36)) is None
