"""The steady-state period of the tile loop in turns, found from the loop's own paths.

In the loop in turns (turns_entry) both warp groups run one loop body: an iteration
handles one key tile, and the group whose turn it is (the tile index's parity within
the entry; warp group t in turn t) scores it and hands P over, while the other group
takes P and issues its half of the value product. A round of two tiles, turn 0 and
turn 1, is the steady state. Which path through the body each group takes in each turn
depends on the group and the turn, runtime values, so it is chosen by this rule:

A pass is a path a middle tile can take through the loop (resource_report.middle_paths:
the guards the loop counter decides, the copy and lookup ahead running), without mask
code, with half of a tile's value product (resource_report.VALUE_STEPS_PER_TILE value
steps: each group accumulates its 256 value channels of every tile) and either no
score MMA or one tile's 36. Passes with the same score MMAs, the same shared stores or
none, and the same barrier operations in the same order are one kind. A period is one
kind for each (group, turn), and it must:

  1. score each tile once: each group's two passes hold one tile's 36 score MMAs;
  2. hand P over once per tile: each group stores to shared memory (P, the rescale
     factors, the row statistics of the tile it scored) in exactly one of its passes, and
     warp group 0 scores in turn 0 (which names the turns of the round);
  3. balance its hand-offs: over the round, each group arrives at named barriers as
     often as the other syncs on them (every hand-off, P on kPReady or a tile's copies
     on kTileLanded, is one group arriving and the other waiting);
  4. agree with the barriers it names by a constant (MlaBarrier): the group of turn u
     scores turn u's tiles, so it arrives at kPReady0 + u with their P and the other
     group syncs there, and it waits for their copies on kTileLanded0 + u, so a sync on
     that is its own (the other group arrives there, a turn ahead when it hands over
     the next round's tile).

The float8 loop read into registers (fp8_register_entry) runs in turns too, with
transposed products: its value MMAs are m64n64 as its score MMAs are, so a pass's
score MMAs are those beyond the value product's 16 (resource_report.TRANSPOSED_VALUE_MMAS
over both groups), and the group of turn t issues S^T of its next tile in the other
group's turn: its pass that hands P over is the one without score MMAs. Rule 2 then
reads "warp group 0 hands P over in turn 0", which names the turns of the same round.
A barrier of one warp group's threads (the count 128: the column reduction's,
MlaBarrier::columns_reduced) is no hand-off: the rules leave it out, and the replay
gives each group's its own number (kColumnsReduced0 + g). A block-scaled tile in
registers also has its scorer store the tile's prepared scales into the stage ahead of
the score MMAs (prepare_scales, before the group's barrier that hands them to S^T):
a pass hands P over when it stores to shared memory after its first score MMA, or at
all when it has none.

The period is found when exactly one choice of kinds meets these; else none is
guessed, and the number of choices is the reason. The rule reads only what the loop's
protocol fixes (the table above turns_entry in mla_kernel_traits.h): the products,
the hand-over of P through shared memory, the pairing of barrier arrivals with waits
and the barrier numbers of MlaBarrier. Branch addresses, register names and the order
of the code, which change with every build, are not used; where the compiler names a
barrier by a register, rule 4 has nothing to check and the others must single the
period out, or it is refused. Of each chosen kind the pass is the
longest path with the fewest FMUL (rescale skipped) and the longest with the most
(rescale run); a scoring kind's paths are first those with the most MUFU.EX2.
"""

from __future__ import annotations

import itertools
import os
import re
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resource_report as report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TURNS = 2
SCORE_MMAS_PER_TILE = 36
TRANSPOSED_VALUES = report.TRANSPOSED_VALUE_MMAS // TURNS  # a group's m64n64 MMAs of O^T per tile
TRAITS = os.path.join("quirl_mla", "kernels", "mla_kernel_traits.h")


@dataclass(frozen=True)
class TurnBarriers:
    """The first of each per-turn barrier pair (turn t's is this plus t), from MlaBarrier, and
    the first of the per-group barriers of one warp group's threads (group g's is this plus g)."""
    p_ready: Optional[int]
    tile_landed: Optional[int]
    group_local: Optional[int] = None


def turn_barriers(root: str = ROOT) -> TurnBarriers:
    """MlaBarrier::kPReady0, kTileLanded0 and kColumnsReduced0 of the source tree (None where not found)."""
    try:
        with open(os.path.join(root, TRAITS)) as f:
            text = f.read()
    except OSError:
        text = ""
    found = [re.search(rf"static constexpr int {name}\s*=\s*(\d+)", text)
             for name in ("kPReady0", "kTileLanded0", "kColumnsReduced0")]
    return TurnBarriers(*(int(m.group(1)) if m else None for m in found))


GROUP_THREADS = 128  # a barrier of this many threads is one warp group's own


def group_local(x) -> bool:
    """A barrier operation of one warp group's threads only (its count operand): no hand-off."""
    ops = [o.strip() for o in x.args.split(",")]
    return len(ops) > 1 and re.fullmatch(r"0x[0-9a-f]+|\d+", ops[1]) is not None and int(ops[1], 0) == GROUP_THREADS


@dataclass
class TurnPass:
    skipped: List[int]  # instruction indices, rescale skipped (fewest FMUL)
    run: List[int]      # rescale run (most FMUL)
    scores: int         # score MMAs
    hands_over: bool    # stores P (and the factors and statistics) to shared memory


@dataclass
class TurnsPeriod:
    loop: Tuple[int, int]
    passes: Dict[int, List[TurnPass]]  # warp group -> its pass in turn 0, turn 1
    how: str                           # how a middle tile's guards were decided


def shared_loop(ins: Sequence) -> Optional[Tuple[int, int]]:
    """The loop in turns: the one innermost loop holding score MMAs, which also holds the value
    MMAs and the copies (a body both groups run; resource_report.shared_body)."""
    ins = list(ins)
    scoring = [(h, t) for h, t in report.innermost_loops(ins) if report.count(ins, range(h, t + 1), report.SCORE_MMA.pattern)]
    if len(scoring) == 1 and report.shared_body(ins, *scoring[0]):
        return scoring[0]
    return None


def barriers(ins: Sequence, path: Sequence[int]) -> Tuple[Tuple[str, str], ...]:
    """The path's barrier operations in order: (arrive or sync, the barrier's number or register)."""
    out = []
    for i in path:
        x = ins[i]
        if x.op.startswith("BAR") and not group_local(x):
            out.append(("arrive" if x.op.startswith("BAR.ARV") else "sync", x.args.split(",")[0].strip()))
    return tuple(out)


def hand_offs(kind: tuple) -> Tuple[int, int]:
    """(arrivals, syncs) at named barriers (not the block barrier 0) of a kind."""
    named = [k for k, b in kind[2] if b not in ("0", "0x0")]
    return named.count("arrive"), named.count("sync")


def named_turn(barrier: str, base: Optional[int]) -> Optional[int]:
    """The turn a barrier named by a constant belongs to, when it is one of the pair at `base`."""
    if base is None or not re.fullmatch(r"0x[0-9a-f]+|\d+", barrier):
        return None
    t = int(barrier, 0) - base
    return t if 0 <= t < TURNS else None


def names_agree(kind: tuple, group: int, ids: TurnBarriers) -> bool:
    """Rule 4 for a kind as one of group `group`'s passes."""
    for op, b in kind[2]:
        p_turn = named_turn(b, ids.p_ready)
        if p_turn is not None and (p_turn == group) != (op == "arrive"):
            return False
        if op == "sync" and named_turn(b, ids.tile_landed) not in (None, group):
            return False
    return True


def choose(ins: Sequence, paths: List[List[int]], scoring: bool) -> Tuple[List[int], List[int]]:
    """The longest path with the fewest FMUL and the longest with the most, of one kind."""
    if scoring:
        most = max(report.count(ins, p, r"MUFU\.EX2$") for p in paths)
        paths = [p for p in paths if report.count(ins, p, r"MUFU\.EX2$") == most]
    fmul = sorted({report.count(ins, p, r"FMUL") for p in paths})
    return tuple(max((p for p in paths if report.count(ins, p, r"FMUL") == f), key=len) for f in (fmul[0], fmul[-1]))


def constant_or_name(args: str):
    """A barrier operation's first operand: its number when a constant, else the register."""
    v = args.split(",")[0].strip()
    return int(v, 0) if re.fullmatch(r"0x[0-9a-f]+|\d+", v) else v


def resolved(ins: Sequence, kinds: Dict[tuple, list], ids: TurnBarriers) -> Dict[Tuple[tuple, int], List[Tuple[str, str]]]:
    """Each kind's barrier operations as group g's pass, with the numbers pass_barriers gives
    the ones named by a register: (kind, group) -> [(arrive or sync, number)]."""
    out = {}
    for k, paths in kinds.items():
        instrs = [ins[i] for i in paths[0]]
        for g in range(TURNS):
            named = pass_barriers(instrs, g, ids)
            out[(k, g)] = [("arrive" if x.op.startswith("BAR.ARV") else "sync", str(named.get(i, constant_or_name(x.args))))
                           for i, x in enumerate(instrs) if x.op.startswith("BAR") and not group_local(x)]
    return out


def rounds_pair_up(ops: Dict[int, List[List[Tuple[str, str]]]], rounds: int = 3) -> bool:
    """Whether the groups' barrier operations (per group, per turn) run round after round
    without either waiting for good: every sync on a named barrier is met by the other
    group's arrival of the same generation (an arrival whose sync comes in an earlier turn
    is taken by the next round's sync, as the replay does), and each named barrier is one
    group's arrivals and the other's syncs, as many of each."""
    by = {}
    for g, turns in ops.items():
        for t, seq in enumerate(turns):
            for op, b in seq:
                if b != "0":
                    by.setdefault(b, {}).setdefault(g, {}).setdefault(op, []).append(t)
    carried = set()
    for b, groups in by.items():
        roles = {g: set(v) for g, v in groups.items()}
        arriving = [g for g, r in roles.items() if r == {"arrive"}]
        syncing = [g for g, r in roles.items() if r == {"sync"}]
        if len(arriving) != 1 or len(syncing) != 1 or len(groups[arriving[0]]["arrive"]) != len(groups[syncing[0]]["sync"]):
            return False
        if min(groups[syncing[0]]["sync"]) < min(groups[arriving[0]]["arrive"]):
            carried.add(b)
    seqs = {g: [o for _ in range(rounds) for seq in turns for o in seq if o[1] != "0"] for g, turns in ops.items()}
    pos = {g: 0 for g in seqs}
    arrived = {(b, g): 0 for b in by for g in seqs}
    synced = {(b, g): 0 for b in by for g in seqs}
    for b in carried:
        for g in seqs:
            if by[b].get(g, {}).get("arrive"):
                arrived[(b, g)] = 1
    while any(pos[g] < len(seqs[g]) for g in seqs):
        moved = False
        for g in seqs:
            while pos[g] < len(seqs[g]):
                op, b = seqs[g][pos[g]]
                if op == "sync":
                    other = next(o for o in seqs if o != g)
                    if arrived[(b, other)] <= synced[(b, g)]:
                        break
                    synced[(b, g)] += 1
                else:
                    arrived[(b, g)] += 1
                pos[g] += 1
                moved = True
        if not moved:
            return False
    return True


def periods(kinds: Dict[tuple, list], ids: TurnBarriers, ins: Optional[Sequence] = None) -> List[Dict[int, List[tuple]]]:
    """Every choice of kinds, per warp group its turn 0 and turn 1 kind, that meets the rule.
    With the loop's instructions, the barriers named by a register take the numbers of the
    protocol (pass_barriers) and the hand-offs must pair up round after round."""
    named = resolved(ins, kinds, ids) if ins is not None and ids.p_ready is not None and ids.tile_landed is not None else None
    found = []
    for g0t0, g0t1, g1t0, g1t1 in itertools.product(kinds, repeat=4):
        groups = {0: [g0t0, g0t1], 1: [g1t0, g1t1]}
        if any(sum(k[0] for k in ks) != SCORE_MMAS_PER_TILE for ks in groups.values()):
            continue  # 1. each group scores one tile of the round
        if not g0t0[1] or any(sum(k[1] for k in ks) != 1 for ks in groups.values()):
            continue  # 2. each group hands its tile's P over once; warp group 0 hands P over in turn 0
        arrivals = {g: sum(hand_offs(k)[0] for k in ks) for g, ks in groups.items()}
        syncs = {g: sum(hand_offs(k)[1] for k in ks) for g, ks in groups.items()}
        if arrivals[0] != syncs[1] or arrivals[1] != syncs[0]:
            continue  # 3. every hand-off one group's arrival and the other's wait
        if not all(names_agree(k, g, ids) for g, ks in groups.items() for k in ks):
            continue  # 4. the barriers named by a constant
        if named is not None and not rounds_pair_up({g: [named[(k, g)] for k in ks] for g, ks in groups.items()}):
            continue  # 3. with the protocol's numbers, every hand-off met round after round
        if named is not None and any(op == "sync" and b == str(ids.p_ready + 1 - g) and t != 1 - g
                                     for g, ks in groups.items() for t, k in enumerate(ks) for op, b in named[(k, g)]):
            continue  # 4. a tile's P V is in the tile's own turn: the other group takes P there
        found.append(groups)
    return found


def hands_over(ins: Sequence, path: Sequence[int], scores: int) -> bool:
    """Whether a pass with `scores` score MMAs stores to shared memory where P is handed
    over: anywhere in a pass without score MMAs, else after its first (the stores ahead of
    them prepare the stage the score MMAs read: a block-scaled tile's scales)."""
    first = next((n for n, i in enumerate(path) if report.SCORE_MMA.search(ins[i].op)), 0) if scores else 0
    return report.count(ins, path[first:], r"STS") > 0


def pass_kinds(ins: Sequence, loop: Tuple[int, int], cache: str = "") -> Tuple[Optional[Dict[tuple, list]], str]:
    """The candidate passes through the loop in turns by kind: (score MMAs, stores to shared
    memory or not, barrier operations) -> paths; None and why when the paths are too many."""
    ins = list(ins)
    head, tail = loop
    paths, _, how = report.middle_paths(ins, head, tail)
    if paths is None:
        return None, f"more than {report.PATH_LIMIT} paths a middle tile can take through the loop in turns"
    transposed = cache in report.REGISTER_CACHES
    if cache and paths and not transposed:  # a converted tile; in registers, conversions come with the products
        most = max(report.count(ins, p, r"F2FP\.F16\.E4M3") for p in paths)
        paths = [p for p in paths if report.count(ins, p, r"F2FP\.F16\.E4M3") == most]
    kinds: Dict[tuple, list] = {}
    for p in paths:
        scores = report.count(ins, p, report.SCORE_MMA.pattern)
        if transposed:
            scores -= TRANSPOSED_VALUES  # the value product's m64n64 MMAs; one value product per pass
        elif report.value_steps(ins, p) != report.VALUE_STEPS_PER_TILE:
            continue
        if scores not in (0, SCORE_MMAS_PER_TILE) or any(report.writes_minus_inf(ins[i]) for i in p):
            continue
        kinds.setdefault((scores, hands_over(ins, p, scores), barriers(ins, p)), []).append(p)
    return kinds, how


def pass_barriers(instrs: Sequence, group: int, ids: TurnBarriers) -> Dict[int, int]:
    """The barrier number of each named-barrier operation of one of group `group`'s passes
    (position in `instrs` -> number) where the SASS names it by a register, from the
    protocol: group g scores the tiles of turn g. A sync ahead of the pass's score MMAs
    waits for the copies of the tile it scores (kTileLanded0 + g); the first other sync takes
    the other group's P (kPReady0 + 1 - g), and a sync after that waits for the stage the
    group copies its next tile into (kTileLanded0 + g: in the float8 loop in registers the
    other group hands the stage over once it read it, and the copier waits in the softmax of
    the pass that hands P over, ahead of its first MMA, so the first rule gives that sync the
    same number); the first arrival after the pass's shared stores
    hands this group's P over (kPReady0 + g); any other arrival hands this group's copies of
    a tile to that tile's scorer, the other group (kTileLanded0 + 1 - g). Barriers named by
    a constant keep their number; none is given when MlaBarrier was not found."""
    out: Dict[int, int] = {}
    if ids.group_local is not None:
        for i, x in enumerate(instrs):
            if x.op.startswith("BAR") and group_local(x) and re.fullmatch(r"U?R\d+", x.args.split(",")[0].strip()):
                out[i] = ids.group_local + group
    if ids.p_ready is None or ids.tile_landed is None:
        return out
    first_score = next((i for i, x in enumerate(instrs) if report.SCORE_MMA.search(x.op)), -1)
    stored, p_handed, p_taken = False, False, False
    for i, x in enumerate(instrs):
        if x.op.startswith("STS"):
            stored = True
        if not x.op.startswith("BAR") or group_local(x):
            continue
        named_by = x.args.split(",")[0].strip()
        if not re.fullmatch(r"U?R\d+", named_by):
            continue
        if x.op.startswith("BAR.ARV"):
            if stored and not p_handed:
                out[i], p_handed = ids.p_ready + group, True
            else:
                out[i] = ids.tile_landed + (TURNS - 1 - group)
        elif i < first_score or p_taken:
            out[i] = ids.tile_landed + group
        else:
            out[i], p_taken = ids.p_ready + (TURNS - 1 - group), True
    return out


def turns_period(ins: Sequence, cache: str = "", root: str = ROOT) -> Tuple[Optional[TurnsPeriod], str]:
    """Each warp group's passes of one round of the loop in turns (the module's rule), and why
    not when the rule singles out none."""
    ins = list(ins)
    loop = shared_loop(ins)
    if loop is None:
        return None, "no loop body with score MMAs, value MMAs and copies"
    kinds, how = pass_kinds(ins, loop, cache)
    if kinds is None:
        return None, how
    found = periods(kinds, turn_barriers(root), ins)
    if len(found) != 1:
        return None, (f"{len(found)} choices of passes per group and turn meet the turns rule "
                      f"({len(kinds)} kinds of middle-tile path)")
    passes = {}
    for g, ks in found[0].items():
        # The pass with the softmax: the scoring one, or in registers the one that hands P over.
        transposed = cache in report.REGISTER_CACHES
        passes[g] = [TurnPass(*choose(ins, kinds[k], k[0] > 0 or (transposed and k[1])), k[0], k[1]) for k in ks]
    return TurnsPeriod(loop, passes, how), ""
