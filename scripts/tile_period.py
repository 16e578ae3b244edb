"""Which loop iterations of each warp group make one period of the tile model, and how
many tiles the period holds.

By default a period is one iteration of each warp group's own tile loop, found by the
loop's structure (resource_report.steady_paths: warp group 0's loop holds the score
MMAs, warp group 1's the copies and value MMAs but no score MMA), and holds the tiles
its products add up to; a loop body that both groups run, with the group's turn a
runtime value (the loop in turns), has its round of two tiles found by tile_turns.py.
Any other period, or passes chosen by hand, is a PeriodSpec: it names, for each group, the
passes through a loop that make its period (the loop by the address of its first
instruction, or as the one loop that holds the score MMAs, which names the same body
in every instance; the path by its role, with or without the score batch, and by the
branches a turn decides), and how many tiles the period holds. The period's products
must add up to that many tiles: 36 score MMAs and 16 value steps a tile
(resource_report.value_steps), over both groups.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resource_report as report  # noqa: E402

SCORE_MMAS_PER_TILE = 36
VALUE_STEPS_PER_TILE = 2 * report.VALUE_STEPS_PER_TILE  # both groups' halves of O
ROLES = ("", "scores", "values")
SCORE_LOOP = "score-loop"  # the innermost loop that holds the score MMAs


@dataclass(frozen=True)
class Pass:
    """One pass of a warp group through a tile loop."""
    loop: Union[int, str, None] = None  # address of the loop's first instruction, SCORE_LOOP, or None: the group's own
    # tile loop found by structure
    role: str = ""              # "scores": the path with the most score MMAs; "values": the fewest; "": by group
    branches: Tuple[Tuple[int, bool], ...] = ()  # (branch address, taken) this pass decides, such as the turn's


@dataclass(frozen=True)
class PeriodSpec:
    """Each warp group's passes in one period, and the tiles the period holds (None: from its products)."""
    passes: Tuple[Tuple[int, Tuple[Pass, ...]], ...]
    tiles: Optional[int] = None

    def groups(self) -> Dict[int, Tuple[Pass, ...]]:
        return dict(self.passes)


DEFAULT = PeriodSpec(((0, (Pass(),)), (1, (Pass(),))))


def parse_pass(text: str) -> Tuple[int, Pass]:
    """A --pass option, GROUP=LOOP[:ROLE][:ADDR=taken|through,...] with LOOP an address or
    score-loop, e.g. "0=0x1410:scores:0x1c10=taken" or "1=score-loop:scores"."""
    m = re.fullmatch(r"(\d+)=(0x[0-9a-fA-F]+|" + SCORE_LOOP + r")((?::[^:]*)*)", text)
    if not m:
        raise ValueError(f"--pass {text!r}: expected GROUP=LOOP[:ROLE][:ADDR=taken|through,...]")
    role, branches = "", []
    for part in filter(None, m.group(3).split(":")):
        if part in ROLES:
            role = part
            continue
        for b in part.split(","):
            bm = re.fullmatch(r"(0x[0-9a-fA-F]+)=(taken|through)", b)
            if not bm:
                raise ValueError(f"--pass {text!r}: {b!r} is neither a role {ROLES[1:]} nor ADDR=taken|through")
            branches.append((int(bm.group(1), 16), bm.group(2) == "taken"))
    loop = m.group(2) if m.group(2) == SCORE_LOOP else int(m.group(2), 16)
    return int(m.group(1)), Pass(loop, role, tuple(branches))


def spec_from_options(passes: Sequence[str], tiles: Optional[int]) -> PeriodSpec:
    """The period of the --pass options (in order per group) and --tiles; the default without passes."""
    if not passes:
        return PeriodSpec(DEFAULT.passes, tiles)
    groups: Dict[int, List[Pass]] = {}
    for text in passes:
        g, p = parse_pass(text)
        groups.setdefault(g, []).append(p)
    return PeriodSpec(tuple((g, tuple(ps)) for g, ps in sorted(groups.items())), tiles)


@dataclass
class PassPaths:
    skipped: List[int]  # instruction indices, rescale skipped (fewest FMUL)
    run: List[int]      # rescale run (most FMUL)
    desc: str


def loop_at(ins: Sequence, loop: Union[int, str]) -> Optional[Tuple[int, int]]:
    """(head, tail) indices of the innermost loop whose first instruction is at address `loop`,
    or of the one innermost loop holding score MMAs (SCORE_LOOP)."""
    loops = report.innermost_loops(list(ins))
    if loop == SCORE_LOOP:
        found = [(h, t) for h, t in loops if report.count(ins, range(h, t + 1), report.SCORE_MMA.pattern)]
        return found[0] if len(found) == 1 else None
    return next(((h, t) for h, t in loops if ins[h].addr == loop), None)


def pass_paths(ins: Sequence, group: int, p: Pass, cache: str) -> Tuple[Optional[PassPaths], str]:
    """The steady-state path of one pass, and why not when there is none."""
    if p.loop is None:
        found, why = report.steady_paths(list(ins), group, cache)
        if found is None:
            return None, why
        return PassPaths(found.skipped, found.run, f"{found.frame}"), ""
    loop = loop_at(ins, p.loop)
    name = p.loop if isinstance(p.loop, str) else f"{p.loop:#x}"
    if loop is None:
        return None, (f"warp group {group}: no single innermost loop holds score MMAs" if p.loop == SCORE_LOOP
                      else f"warp group {group}: no innermost loop starts at {name}")
    head, tail = loop
    paths, frame, how = report.middle_paths(list(ins), head, tail)
    if paths is None:
        return None, f"warp group {group}: more than {report.PATH_LIMIT} paths a middle tile can take through the loop at {name}"
    index = {x.addr: i for i, x in enumerate(ins)}
    for addr, taken in p.branches:
        i = index.get(addr)
        if i is None or ins[i].target is None:
            return None, f"warp group {group}: no branch at {addr:#x}"
        paths = [q for q in paths if i in q and ((q[q.index(i) + 1] != i + 1) if q.index(i) + 1 < len(q) else False) == taken]
    paths = [q for q in paths if not any(report.writes_minus_inf(ins[i]) for i in q)]
    if cache and paths:
        most = max(report.count(ins, q, r"F2FP\.F16\.E4M3") for q in paths)
        paths = [q for q in paths if report.count(ins, q, r"F2FP\.F16\.E4M3") == most]
    if not paths:
        return None, f"warp group {group}: no middle-tile path through the loop at {name} with these branches"
    role = p.role or ("scores" if group == 0 else "values")
    scores = {id(q): report.count(ins, q, report.SCORE_MMA.pattern) for q in paths}
    want = max(scores.values()) if role == "scores" else min(scores.values())
    paths = [q for q in paths if scores[id(q)] == want]
    if role == "scores":
        most = max(report.count(ins, q, r"MUFU\.EX2$") for q in paths)
        paths = [q for q in paths if report.count(ins, q, r"MUFU\.EX2$") == most]
    fmul = sorted({report.count(ins, q, r"FMUL") for q in paths})
    chosen = [max((q for q in paths if report.count(ins, q, r"FMUL") == f), key=len) for f in (fmul[0], fmul[-1])]
    return PassPaths(chosen[0], chosen[1], f"{role} pass, {how}"), ""


def period_tiles(ins: Sequence, paths: Dict[int, List[List[int]]], want: Optional[int]) -> Tuple[int, str]:
    """Tiles the period holds: what its score MMAs and value steps (both groups, all passes)
    add up to, which must agree with each other and with `want` when given; 0 and why not."""
    scores = sum(report.count(ins, q, report.SCORE_MMA.pattern) for ps in paths.values() for q in ps)
    values = sum(report.value_steps(list(ins), q) for ps in paths.values() for q in ps)
    if values == 0 and scores % (SCORE_MMAS_PER_TILE + report.TRANSPOSED_VALUE_MMAS) == 0:
        # Transposed products (a float8 tile in registers): O^T's m-blocks are m64n64 MMAs as well.
        values = scores // (SCORE_MMAS_PER_TILE + report.TRANSPOSED_VALUE_MMAS) * VALUE_STEPS_PER_TILE
        scores -= values // VALUE_STEPS_PER_TILE * report.TRANSPOSED_VALUE_MMAS
    tiles = scores // SCORE_MMAS_PER_TILE
    if tiles == 0 or scores != tiles * SCORE_MMAS_PER_TILE or values != tiles * VALUE_STEPS_PER_TILE:
        return 0, f"the period's {scores} score MMAs and {values} value steps are no whole number of tiles"
    if want is not None and want != tiles:
        return 0, f"the period's products make {tiles} tiles, not the {want} asked for"
    return tiles, ""
