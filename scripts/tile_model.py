"""Per-tile cycle model of the attention kernels, from the device build's SASS.

A MODEL, NOT A MEASUREMENT: nothing here is timed; the benchmark on a GPU stays
the measurement of record. Every figure follows from the assumptions in the
table below (ASSUMPTIONS, printed with every run) and from the compiled code.

For every attention instance in the module (a kernel with warp-group MMAs and
the two tile loops, named by its template arguments, so that new instances
appear as new rows), the steady-state iteration of each warp group's tile loop
is taken on its longest common path (resource_report.steady_paths: a middle
tile of a long entry, no mask, rescale skipped or run), its instructions are
classified, and the two iterations are replayed together, several tiles in a
row, on one SM sub-partition (each warp group has one warp on each of the four
sub-partitions, so one sub-partition with one warp of each group stands for
the SM): in-order issue of one instruction per clock shared by both warps, each
warp's next instruction no earlier than its instruction's SASS stall count allows,
the scoreboard waits of the control bits (a wait releases when the instructions
that set the scoreboard have written their result or read their sources),
register dependencies with fixed latencies, per-pipe occupancy (MUFU, FP32,
integer, conversion, uniform, memory-instruction queue, shared-memory
bandwidth), the tensor pipe shared by both groups' warp-group MMAs (each MMA
holds it for its FLOPs at the shape's rate), warp-group MMA waits, cp.async
group waits, and the named barriers between the groups (a barrier releases
when both groups have arrived for the same generation). The period between
tiles is the cycles per 64-key tile; the critical path is traced back through
what held each instruction (its operand, its pipe, a barrier, an MMA) over one
period, and printed as steps.

Two questions the model cannot settle are answered both ways, and every figure
is given for each: whether wgmma's shared-memory operand reads take the
128 B/clk port that LDS/STS use ("off"/"on"), and whether conversions (F2FP, F2I,
I2F) run at 64 or 16 per clock per SM. The previous rules (no control bits,
operands off the port, 64 conversions per clock) are replayed as "old" beside
them, so that what the control bits change stays visible.

Cases turn the period into bandwidth and FLOP rates: a case's time per tile is
the largest of the period, the HBM time of the bytes the tile brings in (key
tiles are shared through L2 by the query tiles of one sequence) and the L2 -> SM
time of the bytes every query tile reads.

Which loops make a period, and how many tiles it holds, is a PeriodSpec
(tile_period.py): by default each warp group's tile loop found by structure, or, for
the loop in turns (one body both groups run, the turn a runtime value), each group's
pass in each turn of a round of two tiles, found by the rule of tile_turns.py; with
--pass and --tiles any loop, passes chosen by the branches they take, and any number
of tiles per period.
"""

from __future__ import annotations

import argparse
import glob
import math
import multiprocessing
import os
import re
import sys
from dataclasses import dataclass, field, replace
from typing import Dict, List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resource_report as report  # noqa: E402
from sass_predicates import loop_frame, middle_tile_guards  # noqa: E402
import tile_turns  # noqa: E402
from tile_period import DEFAULT, PeriodSpec, pass_paths, period_tiles, spec_from_options  # noqa: E402
from tile_replay import Period, Step, Timing, class_counts, decode, load_barrier_names, replay_period  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------------
# Assumptions: every number the model uses. (name, value, what it means)
# ---------------------------------------------------------------------------------------------
CLOCK_GHZ = 1.83                 # SM clock under load
SMS = 132                        # multiprocessors, one attention block each (230400 bytes of shared memory)
HBM_TBS = 3.35                   # HBM bandwidth, TB/s
L2_TBS = 6.6                     # L2 -> SM read bandwidth, TB/s (uncertain)
TENSOR_FLOP_PER_CLK = {"BF16": 4096, "F16": 4096, "E4M3": 8192, "E5M2": 8192}  # dense wgmma FLOP/clk/SM by A/B type
SUBPARTITIONS = 4                # SM sub-partitions; a warp group has one warp on each
MUFU_CLK = 8                     # sub-partition clocks a warp's MUFU holds the pipe (16 results/clk/SM)
FP32_CLK = 1                     # FADD/FMUL/FFMA/HADD2/HFMA2, HADD2.F32 included (128/clk/SM)
ALU_CLK = 2                      # integer, compare, select, min/max, logic, IMAD, moves (64/clk/SM)
CONV_CLK = 2                     # F2FP/F2I/I2F conversions (64/clk/SM)
CONV_CLK_SLOW = 8                # the same at 16/clk/SM
UNIFORM_CLK = 1                  # uniform-datapath instructions
MIO_CLK = 2                      # memory-instruction queue: one LDS/STS/LDG/LDGSTS/SHFL per 2 clk per sub-partition
SHARED_BYTES_PER_CLK = 128       # shared-memory bandwidth per SM (LDS/STS data; wgmma operand reads in "on")
LAT_FIXED = 4                    # dependent-issue latency of FP32/ALU/uniform results
LAT_CONV = 6                     # conversions
LAT_MUFU = 18                    # MUFU result
LAT_SHARED = 30                  # LDS result after its data slot
LAT_SHFL = 24                    # shuffle result
LAT_CONST = 8                    # LDC
LAT_L1 = 35                      # LDG hitting L1 (a block-table line read again)
LAT_L2 = 260                     # LDG missing L1, hitting L2
LAT_BARRIER = 20                 # named barrier: release after the last arrival
LAT_MEMBAR = 30                  # MEMBAR.CTA after the warp's outstanding memory operations
LAT_FENCE = 10                   # FENCE.VIEW.ASYNC (generic -> async proxy)
LAT_WGMMA = 40                   # accumulators readable after the tensor pipe finishes a batch's last MMA
LAT_BRANCH = 2                   # extra clocks of a taken branch
LAT_COPY = 1000                  # cp.async group lands after its last copy issued (bandwidth is the case's bound)
TILE_KEYS = 64
ITERATIONS = 10                  # tiles replayed; the period is taken over the last four

ASSUMPTIONS = [
    ("clock", f"{CLOCK_GHZ} GHz", "SM clock under load"),
    ("SMs", f"{SMS}", "one attention block per SM (its 230400 bytes of shared memory)"),
    ("HBM", f"{HBM_TBS} TB/s", "bound of the bytes a tile brings from memory"),
    ("L2", f"{L2_TBS} TB/s", "L2 -> SM reads bound a tile: each query tile reads the key tile (uncertain figure)"),
    ("tensor", ", ".join(f"{k} {v}" for k, v in TENSOR_FLOP_PER_CLK.items()) + " FLOP/clk/SM",
     "wgmma m64nNk16 (16-bit) holds the pipe 2*64*N*16/4096 clk: N=64 32 clk, N=256 128 clk; both groups share it"),
    ("issue", "1 instr/clk per sub-partition", "shared by the warp of each group on it"),
    ("control bits", "stall count, scoreboards", "a warp's next instruction waits its stall count (at least 1 clk); an "
     "instruction waits for the scoreboards of its wait mask: a write scoreboard clears at the result (latencies below), "
     "a read scoreboard when the sources are read (a shared access's port slot, else the memory queue slot); the yield "
     "and reuse bits are not used; old: neither"),
    ("MUFU", f"{MUFU_CLK} clk/warp instr", "16 results/clk/SM"),
    ("FP32", f"{FP32_CLK} clk", "FADD/FMUL/FFMA/HADD2 (HADD2.F32 too) 128/clk/SM"),
    ("ALU", f"{ALU_CLK} clk", "integer, compare, select, FMNMX, IMAD, MOV 64/clk/SM"),
    ("conversions", f"{CONV_CLK} or {CONV_CLK_SLOW} clk", "F2FP (e4m3 unpack, bf16/f16 pack), F2I, I2F: 64 or 16/clk/SM, "
     "both given"),
    ("uniform", f"{UNIFORM_CLK} clk", "U* instructions"),
    ("memory queue", f"{MIO_CLK} clk", "LDS/STS/LDG/LDGSTS/SHFL/LDC issue"),
    ("shared memory", f"{SHARED_BYTES_PER_CLK} B/clk/SM", "LDS/STS data; a warp's LDS.64 is 256 B = 8 clk of its sub-partition's quarter"),
    ("wgmma operands", "off or on the port", "on: a wgmma's shared operand bytes (B, and A unless in registers) take port "
     "clocks from its start and it ends no earlier than the last (m64n64k16 SS 32 clk, m64n256k16 RS 64); both given"),
    ("cp.async data", "not on the port", "the copies' 73,728 B per 16-bit tile land outside the replay's port clocks"),
    ("latencies", f"ALU/FP32 {LAT_FIXED}, conv {LAT_CONV}, MUFU {LAT_MUFU}, LDS {LAT_SHARED}, SHFL {LAT_SHFL}, LDC {LAT_CONST}",
     "clk from issue to a dependent instruction"),
    ("loads", f"L1 hit {LAT_L1}, L2 hit {LAT_L2}", "block-table lookups: L1 when the tile's entries sit in a line already read"),
    ("barriers", f"{LAT_BARRIER} clk", "named-barrier release after the last arrival"),
    ("fences", f"MEMBAR.CTA {LAT_MEMBAR}, FENCE.VIEW.ASYNC {LAT_FENCE}", "clk"),
    ("wgmma wait", f"{LAT_WGMMA} clk", "after the tensor pipe finishes the batch"),
    ("taken branch", f"+{LAT_BRANCH} clk", ""),
    ("cp.async", f"{LAT_COPY} clk", "a copy group lands this long after its last copy (never binds: copies run two tiles ahead)"),
]

TIMING = Timing(TENSOR_FLOP_PER_CLK, SUBPARTITIONS, MUFU_CLK, FP32_CLK, ALU_CLK, CONV_CLK, UNIFORM_CLK, MIO_CLK,
                SHARED_BYTES_PER_CLK, LAT_FIXED, LAT_CONV, LAT_MUFU, LAT_SHARED, LAT_SHFL, LAT_CONST, LAT_BARRIER, LAT_MEMBAR,
                LAT_FENCE, LAT_WGMMA, LAT_BRANCH, LAT_COPY, ITERATIONS)

# The answers to the open questions, each replayed: (name, timing). The first is the headline.
VARIANTS: List[Tuple[str, Timing]] = [
    ("off/64", TIMING),
    ("on/64", replace(TIMING, operands_on_port=True)),
    ("off/16", replace(TIMING, conv_clk=CONV_CLK_SLOW)),
    ("on/16", replace(TIMING, operands_on_port=True, conv_clk=CONV_CLK_SLOW)),
    ("old", replace(TIMING, control_bits=False)),
]
VARIANT_HELP = ("off/on: wgmma operand reads off/on the shared-memory port; 64/16: conversions per clk per SM; "
                "old: the previous rules (no control bits, off, 64)")


# ---------------------------------------------------------------------------------------------
# Instances, their loops and their periods
# ---------------------------------------------------------------------------------------------
@dataclass
class Instance:
    kernel: report.Kernel
    traits: Dict[str, str]
    steps: Dict[str, Dict[int, List[Step]]] = field(default_factory=dict)  # "skipped"/"run" -> group -> steps
    paths: Dict[int, str] = field(default_factory=dict)
    why: List[str] = field(default_factory=list)
    tiles: int = 1  # tiles one period (every group's passes) holds


def template_args(demangled: str) -> List[str]:
    """Top-level template arguments of the kernel's first template argument (its traits), else of the kernel."""
    m = re.search(r"<(.*)>\s*\(", demangled)
    if not m:
        return []
    def split(text):
        out, depth, cur = [], 0, ""
        for ch in text:
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            if ch == "," and depth == 0:
                out.append(cur.strip())
                cur = ""
            else:
                cur += ch
        out.append(cur.strip())
        return out
    outer = split(m.group(1))
    inner = re.match(r"[\w:]+<(.*)>$", outer[0]) if outer else None
    return (split(inner.group(1)) if inner else []) + outer[1:]


def describe_traits(demangled: str) -> Dict[str, str]:
    """The instance's element types, page variant and mask from its name."""
    args = template_args(demangled)
    types = [a.replace("cutlass::", "").replace("quirl::", "") for a in args
             if re.search(r"_t$|float|half|bfloat|BlockScaled", a)]
    bools = [a for a in args if a in ("true", "false")]
    return {
        "element": types[0] if types else "?",
        "cache": types[1] if len(types) > 1 else (types[0] if types else "?"),
        "pages": ("page 64" if bools[0] == "true" else "any page") if bools else "?",
        "causal": bools[1] if len(bools) > 1 else "?",
        "sparse": "yes" if "sparse" in demangled.lower() else "no",
        "block_scaled": "yes" if re.search(r"block.?scal", demangled, re.I) else "no",
        "name": demangled,
    }


# The source tree whose barrier numbers the rules read (main sets it from --root).
_TREE: Dict[str, str] = {"root": ROOT}


def steady_steps(ins, group: int, cache: str) -> Tuple[Optional[Dict[str, List[Step]]], str, str]:
    """Decoded steady-state iterations (rescale skipped and run) of one warp group;
    `cache` is the converted cache format (resource_report.cache_kind), "" for none."""
    found, why = report.steady_paths(ins, group, cache)
    if found is None:
        return None, why, ""
    head, tail = found.loop
    out = {}
    for kind, path in (("skipped", found.skipped), ("run", found.run)):
        frame, _ = loop_frame(ins, head, tail, path)
        guards = middle_tile_guards(ins, path, frame)[1] if frame else [None] * len(path)
        out[kind] = decode(ins, path, guards)
    desc = (f"loop {ins[head].addr:#x}..{ins[tail].addr:#x}, {found.frame}; {len(found.skipped)} instructions "
            f"({len(found.run)} with the rescale); branches: " + branch_decisions(out["skipped"], ins[tail]))
    return out, "", desc


def branch_decisions(steps: List[Step], back_edge) -> str:
    """The conditional branches a decoded path decides, by address, as --pass names them."""
    return ", ".join(f"{s.instr.addr:#x} {'jumps' if s.taken else 'falls through'}" for s in steps
                     if s.instr.target is not None and s.instr.pred is not None and s.instr is not back_edge)


def turns_steps(inst: Instance) -> bool:
    """Fills the instance's steps with each group's passes of a round of the loop in turns
    (tile_turns), when its SASS has that loop; False when it has none."""
    k = inst.kernel
    if tile_turns.shared_loop(k.sass) is None:
        return False
    found, why = tile_turns.turns_period(k.sass, report.cache_kind(inst.traits["name"]), _TREE["root"])
    if found is None:
        inst.why.append(f"loop in turns: {why}")
        return True
    head, tail = found.loop
    ids = tile_turns.turn_barriers(_TREE["root"])
    for g, passes in found.passes.items():
        descs = []
        for t, p in enumerate(passes):
            st = decoded_pass(k.sass, p.skipped, p.run)
            for kind in ("skipped", "run"):
                named = tile_turns.pass_barriers([s.instr for s in st[kind]], g, ids)
                for i, s in enumerate(st[kind]):
                    s.turn = t
                    s.barrier = named.get(i)
                inst.steps.setdefault(kind, {}).setdefault(g, []).extend(st[kind])
            role = ("scores" if p.scores else "values") + (", hands P over" if p.hands_over else ", takes P")
            descs.append(f"turn {t} ({role}): {len(p.skipped)} instructions ({len(p.run)} with the rescale); branches: "
                         + branch_decisions(st["skipped"], k.sass[tail]))
        inst.paths[g] = f"loop in turns {k.sass[head].addr:#x}..{k.sass[tail].addr:#x}, {found.how}; " + " | ".join(descs)
    return True


def decoded_pass(ins, skipped: List[int], run: List[int]) -> Dict[str, List[Step]]:
    """A pass's paths (rescale skipped and run, each from the loop head to its back edge)
    decoded with a middle tile's guards."""
    out = {}
    for kind, path in (("skipped", skipped), ("run", run)):
        frame, _ = loop_frame(ins, path[0], path[-1], path)
        guards = middle_tile_guards(ins, path, frame)[1] if frame else [None] * len(path)
        out[kind] = decode(ins, path, guards)
    return out


def period_steps(inst: Instance, period_spec: PeriodSpec) -> None:
    """Fills the instance's steps (each group's passes, one after the other), paths and tiles;
    leaves the steps empty and says why when a pass or the tile count cannot be found."""
    k = inst.kernel
    cache = report.cache_kind(inst.traits["name"])
    index = {x.addr: i for i, x in enumerate(k.sass)}
    chosen: Dict[int, List[List[int]]] = {}
    if period_spec.passes == DEFAULT.passes and turns_steps(inst):
        if not inst.steps:
            return
        for g, st in inst.steps["skipped"].items():
            chosen[g] = [[index[s.instr.addr] for s in st]]
    for g, passes in ([] if chosen else period_spec.groups().items()):
        for p in passes:
            if p.loop is None:
                st, why, desc = steady_steps(k.sass, g, cache)
            else:
                found, why = pass_paths(k.sass, g, p, cache)
                st = decoded_pass(k.sass, found.skipped, found.run) if found is not None else None
                desc = found.desc if found is not None else ""
            if st is None:
                inst.why.append(why)
                inst.steps = {}
                return
            inst.paths[g] = (inst.paths[g] + " | " if g in inst.paths else "") + desc
            for kind in ("skipped", "run"):
                inst.steps.setdefault(kind, {}).setdefault(g, []).extend(st[kind])
            chosen.setdefault(g, []).append([index[s.instr.addr] for s in st["skipped"]])
    tiles, why = period_tiles(k.sass, chosen, period_spec.tiles)
    if not tiles:
        inst.why.append(why)
        inst.steps = {}
        return
    inst.tiles = tiles


# What the worker processes of a run read (inherited by fork, not sent).
_WORK: Dict[str, object] = {}


def _period_steps_job(i: int) -> Tuple[dict, dict, list, int]:
    inst = _WORK["insts"][i]
    period_steps(inst, _WORK["period_spec"])
    return inst.steps, inst.paths, inst.why, inst.tiles


def in_parallel(fn, items: list, jobs: int, **work) -> list:
    """fn over items in `jobs` forked processes (in this one for jobs <= 1); `work` is what fn reads from _WORK."""
    _WORK.clear()
    _WORK.update(work)
    if jobs <= 1 or len(items) <= 1:
        return [fn(x) for x in items]
    with multiprocessing.get_context("fork").Pool(min(jobs, len(items))) as pool:
        return pool.map(fn, items, chunksize=1)


def instances(kernels: List[report.Kernel], names: Dict[str, str], period_spec: PeriodSpec = DEFAULT,
              select: str = "", jobs: int = 1) -> List[Instance]:
    """Every kernel with warp-group MMAs is an attention instance; with `select`, those whose
    description (short) matches that regular expression."""
    out = [Instance(k, describe_traits(names[k.mangled])) for k in kernels if k.counts.get("HGMMA")]
    out = [i for i in out if not select or re.search(select, short(i))]
    found = in_parallel(_period_steps_job, list(range(len(out))), jobs, insts=out, period_spec=period_spec)
    for inst, (steps, paths, why, tiles) in zip(out, found):
        inst.steps, inst.paths, inst.why, inst.tiles = steps, paths, why, tiles
    return out


def period(inst: Instance, kind: str, ldg_latency: int, timing: Timing = TIMING) -> Period:
    """Cycles per tile of an instance, rescale `kind` ("skipped" or "run"): the replayed
    period over the tiles it holds."""
    p = replay_period(inst.steps[kind], timing, ldg_latency)
    p.tiles = inst.tiles
    p.cycles /= inst.tiles
    p.tensor //= inst.tiles
    p.flops //= inst.tiles
    return p


# ---------------------------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------------------------
@dataclass
class Case:
    label: str
    heads: int
    tokens: int
    row_bytes: int        # bytes of one cache row read
    select: Dict[str, str]  # instance traits the case needs
    page: int = 64        # tokens per page (block-table locality of the lookups)
    sparse_rows: int = 0  # gathered rows per query token (sparse decoding), 0 for dense
    reference: str = ""   # label of the 16-bit case a float8 case is compared with (token rate)


BF16_ROW = 576 * 2
FP8_ROW = 576
BLOCK_SCALED_ROW = 656

CASES: List[Case] = [
    Case("bf16 cache, 16 heads x 1 token", 16, 1, BF16_ROW, {"cache": "bfloat16_t", "pages": "page 64"}),
    Case("bf16 cache, 128 heads x 1 token", 128, 1, BF16_ROW, {"cache": "bfloat16_t", "pages": "page 64"}),
    Case("bf16 cache, 128 heads x 2 tokens", 128, 2, BF16_ROW, {"cache": "bfloat16_t", "pages": "page 64"}),
    Case("float8 cache, bf16 q, 16 heads", 16, 1, FP8_ROW, {"element": "bfloat16_t", "cache": "float_e4m3_t", "pages": "page 64"},
         reference="bf16 cache, 16 heads x 1 token"),
    Case("float8 cache, bf16 q, 128 heads", 128, 1, FP8_ROW, {"element": "bfloat16_t", "cache": "float_e4m3_t", "pages": "page 64"},
         reference="bf16 cache, 128 heads x 1 token"),
    Case("block-scaled float8 656-byte rows, bf16 q, 16 heads", 16, 1, BLOCK_SCALED_ROW,
         {"element": "bfloat16_t", "cache": "BlockScaledE4m3", "pages": "page 64", "block_scaled": "yes"},
         reference="bf16 cache, 16 heads x 1 token"),
    Case("block-scaled float8 656-byte rows, bf16 q, 128 heads", 128, 1, BLOCK_SCALED_ROW,
         {"element": "bfloat16_t", "cache": "BlockScaledE4m3", "pages": "page 64", "block_scaled": "yes"},
         reference="bf16 cache, 128 heads x 1 token"),
    Case("bf16 cache, 128 heads, pages of 1", 128, 1, BF16_ROW, {"cache": "bfloat16_t", "pages": "any page"}, page=1),
    Case("bf16 cache, 128 heads, pages of 16", 128, 1, BF16_ROW, {"cache": "bfloat16_t", "pages": "any page"}, page=16),
    Case("bf16 cache, 128 heads, pages of 256", 128, 1, BF16_ROW, {"cache": "bfloat16_t", "pages": "any page"}, page=256),
    # Sparse decoding: 2048 gathered rows per query token.
    Case("sparse, 16-bit rows, 16 heads", 16, 1, BF16_ROW, {"sparse": "yes", "cache": "bfloat16_t"}, page=1, sparse_rows=2048),
    Case("sparse, 16-bit rows, 128 heads", 128, 1, BF16_ROW, {"sparse": "yes", "cache": "bfloat16_t"}, page=1, sparse_rows=2048),
    Case("sparse, float8 rows, 16 heads", 16, 1, FP8_ROW, {"sparse": "yes", "cache": "float_e4m3_t", "block_scaled": "no"},
         page=1, sparse_rows=2048),
    Case("sparse, float8 rows, 128 heads", 128, 1, FP8_ROW, {"sparse": "yes", "cache": "float_e4m3_t", "block_scaled": "no"},
         page=1, sparse_rows=2048),
    Case("sparse, block-scaled float8 656-byte rows, 16 heads", 16, 1, BLOCK_SCALED_ROW, {"sparse": "yes", "block_scaled": "yes"},
         page=1, sparse_rows=2048),
    Case("sparse, block-scaled float8 656-byte rows, 128 heads", 128, 1, BLOCK_SCALED_ROW, {"sparse": "yes", "block_scaled": "yes"},
         page=1, sparse_rows=2048),
]


def lookup_latency(page: int) -> int:
    """Expected latency of a tile's block-table lookups: 4-byte entries, 64 / page of them per
    tile; a tile that starts a new 128-byte line of entries waits for L2, the others hit L1."""
    new_lines = min(1.0, (TILE_KEYS / page) * 4 / 128)
    return round(LAT_L1 + new_lines * (LAT_L2 - LAT_L1))


def pick(insts: List[Instance], case: Case) -> Tuple[Optional[Instance], str]:
    """The non-causal instance whose traits match the case, or why there is none to model."""
    want = dict(case.select)
    want.setdefault("sparse", "no")
    matches = [i for i in insts if i.traits["causal"] in ("false", "?") and all(i.traits.get(k) == v for k, v in want.items())]
    for i in matches:
        if len(i.steps.get("skipped", {})) == 2:
            return i, ""
    if matches:
        return None, "instance built, steady-state loops not found: " + "; ".join(matches[0].why)
    return None, "no such instance (not built, or not selected)"


def _period_job(key: Tuple[int, str, int, str]) -> Tuple[Optional[Period], str]:
    i, kind, lat, variant = key
    try:
        return period(_WORK["insts"][i], kind, lat, dict(VARIANTS)[variant]), ""
    except RuntimeError as e:
        return None, f"replay failed: {e}"


def replay_all(insts: List[Instance], jobs: int) -> Dict[tuple, Optional[Period]]:
    """Every period the tables print (each variant, the lookup latency of each case's pages, and
    the rescale run of the headline variant), replayed in `jobs` processes; cached_period's keys."""
    keys = []
    for i, inst in enumerate(insts):
        if len(inst.steps.get("skipped", {})) != 2:
            continue
        lats = {lookup_latency(TILE_KEYS)} | {lookup_latency(c.page) for c in CASES if pick(insts, c)[0] is inst}
        keys += [(i, "skipped", lat, v) for lat in sorted(lats) for v, _ in VARIANTS]
        keys.append((i, "run", lookup_latency(TILE_KEYS), VARIANTS[0][0]))
    periods: Dict[tuple, Optional[Period]] = {}
    for (i, kind, lat, v), (p, why) in zip(keys, in_parallel(_period_job, keys, jobs, insts=insts)):
        periods[(insts[i].kernel.mangled, kind, lat, v)] = p
        if why:
            insts[i].why.append(why)
    return periods


def cached_period(periods: Dict[tuple, Optional[Period]], inst: Instance, kind: str, lat: int,
                  variant: str = VARIANTS[0][0]) -> Optional[Period]:
    """The instance's period for lookups of latency `lat` under a variant (VARIANTS), replayed
    once; None when the two groups' barrier generations do not pair up (the replay cannot run the loops)."""
    key = (inst.kernel.mangled, kind, lat, variant)
    if key not in periods:
        try:
            periods[key] = period(inst, kind, lat, dict(VARIANTS)[variant])
        except RuntimeError as e:
            inst.why.append(f"replay failed: {e}")
            periods[key] = None
    return periods[key]


@dataclass
class CaseResult:
    case: Case
    inst: Optional[Instance]
    chain: float = 0.0
    hbm: float = 0.0
    l2: float = 0.0
    tensor: float = 0.0
    time: float = 0.0
    tbs: float = 0.0
    tflops: float = 0.0
    limit_time: float = 0.0
    limit_text: str = ""
    bound: str = ""


def evaluate(case: Case, inst: Optional[Instance], periods: Dict[tuple, Optional[Period]],
             variant: str = VARIANTS[0][0]) -> CaseResult:
    """The case's time per tile, rates and bounds from the instance's replayed period under a variant."""
    res = CaseResult(case, inst)
    p = cached_period(periods, inst, "skipped", lookup_latency(case.page), variant) if inst is not None else None
    if p is None:
        res.inst = None
        return res
    rows = case.heads * case.tokens
    m_blocks = math.ceil(rows / 64) if not case.sparse_rows else math.ceil(case.heads / 64)
    tile_bytes = TILE_KEYS * case.row_bytes
    hbm_per_clk = HBM_TBS * 1e12 / SMS / (CLOCK_GHZ * 1e9)
    l2_per_clk = L2_TBS * 1e12 / SMS / (CLOCK_GHZ * 1e9)
    res.chain = p.cycles
    res.hbm = tile_bytes / m_blocks / hbm_per_clk       # each query tile of the sequence reads the key tile; HBM sees it once
    res.l2 = tile_bytes / l2_per_clk                    # ... and every query tile reads it from L2
    res.tensor = p.tensor
    res.time, res.bound = max((res.chain, "chain"), (res.hbm, "HBM"), (res.l2, "L2"), key=lambda b: b[0])
    clk = CLOCK_GHZ * 1e9
    # Cache bytes of the sequence read per second: every SM finishes one block-tile per `time`,
    # and m_blocks block-tiles cover one key tile.
    res.tbs = tile_bytes * SMS * clk / (res.time * m_blocks) / 1e12
    useful_rows = rows if not case.sparse_rows else case.heads
    flops_per_tile_row = 2 * TILE_KEYS * (576 + 512)
    res.tflops = flops_per_tile_row * useful_rows / m_blocks * SMS * clk / res.time / 1e12
    res.limit_time, res.limit_text = max((res.hbm, "HBM"), (res.l2, "L2"), (res.tensor, "tensor"), key=lambda b: b[0])
    return res


# ---------------------------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------------------------
def find_module(args) -> Tuple[str, str]:
    """The device build's module, and the source tree it was built from."""
    if args.module:
        module = args.module
        root = args.root or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(module))))
        return module, root
    root = args.root or ROOT
    found = glob.glob(os.path.join(root, "python", "quirl", report.MODULE + "*.so"))
    if not found:
        raise SystemExit(f"no device build module {report.MODULE}*.so under {root}/python/quirl (run scripts/setup.sh with nvcc)")
    return found[0], root


def short(inst: Instance) -> str:
    t = inst.traits
    extra = (", sparse" if t["sparse"] == "yes" else "") + (", block-scaled" if t["block_scaled"] == "yes" else "")
    return f"q {t['element']}, cache {t['cache']}, {t['pages']}, causal {t['causal']}{extra}"


def print_instances(insts: List[Instance], periods: Dict[tuple, Optional[Period]], detail: bool) -> None:
    """One row per instance: instructions per period, tensor clocks and the cycles per tile of every variant."""
    lat = lookup_latency(TILE_KEYS)
    names = [v for v, _ in VARIANTS]
    print(f"\ninstances (steady-state period, lookups of 64-token pages: {lat} clk; cycles per 64-key tile, rescale "
          f"skipped, per variant; {names[0]} also with the rescale run):\n  {VARIANT_HELP}")
    print(f"  {'instance':<70} {'WG0 instr':>10} {'WG1 instr':>10} {'tensor':>7} "
          + " ".join(f"{v:>7}" for v in names) + f" {names[0] + ' run':>10}")
    for inst in insts:
        if len(inst.steps.get("skipped", {})) != 2:
            print(f"  {short(inst):<70} steady-state loops not found: {'; '.join(inst.why)}")
            continue
        ps = {v: cached_period(periods, inst, "skipped", lat, v) for v in names}
        run = cached_period(periods, inst, "run", lat, names[0])
        if None in ps.values() or run is None:
            print(f"  {short(inst):<70} {'; '.join(inst.why)}")
            continue
        n = {g: f"{len(inst.steps['skipped'][g])}/{len(inst.steps['run'][g])}" for g in (0, 1)}
        print(f"  {short(inst):<70} {n[0]:>10} {n[1]:>10} {ps[names[0]].tensor:>7} "
              + " ".join(f"{ps[v].cycles:>7.0f}" for v in names) + f" {run.cycles:>10.0f}")
        if detail:
            for g in (0, 1):
                print(f"      WG{g} path: {inst.paths[g]}")
                counts = class_counts(inst.steps["skipped"][g])
                print(f"      WG{g} classes: " + ", ".join(f"{c} {n}" for c, n in counts.items()))


def print_critical_paths(insts: List[Instance], periods: Dict[tuple, Optional[Period]], variants: List[str]) -> None:
    """The critical path of the first bfloat16 instance of each cache type (page 64, non-causal)."""
    shown = set()
    lat = lookup_latency(TILE_KEYS)
    for inst in insts:
        if len(inst.steps.get("skipped", {})) != 2 or inst.traits["causal"] != "false" or inst.traits["pages"] != "page 64":
            continue
        kind_key = (inst.traits["cache"] == inst.traits["element"], inst.traits["sparse"], inst.traits["block_scaled"])
        if kind_key in shown or inst.traits["element"] != "bfloat16_t":
            continue
        shown.add(kind_key)
        for v in variants:
            p = periods.get((inst.kernel.mangled, "skipped", lat, v))
            if p is None:
                continue
            per = f"one period = {p.tiles} tiles, " if p.tiles > 1 else ""
            print(f"\ncritical path of one tile, {short(inst)}, variant {v} (rescale skipped; {per}the critical cycle of "
                  f"the replay): {p.cycles:.0f} cycles, tensor work {p.tensor}")
            for g in (0, 1):
                print(f"  WG{g} path: {inst.paths[g]}")
            print("  a step is the stretch of one group's iteration between synchronisation points that the critical path\n"
                  "  runs through (cycles to the next step); the path changes group where a barrier or the tensor pipe made one\n"
                  "  group wait for the other; tensor busy: clocks either group's wgmma held the tensor pipe meanwhile")
            print(f"  {'cycles':>6} {'tensor busy':>11}  group  step (region between synchronisation points)")
            for c in p.chain:
                print(f"  {c.cycles:>6} {c.tensor:>11}  WG{c.group}    {c.label}")
            print(f"  {sum(c.cycles for c in p.chain):>6} {sum(c.tensor for c in p.chain):>11}  total")


def print_cases(insts: List[Instance], periods: Dict[tuple, Optional[Period]]) -> None:
    """The cases under the headline variant in full, then every variant's time, bound and rates."""
    head = VARIANTS[0][0]
    print(f"\ncases, variant {head} (non-causal, long sequences, all SMs busy; time per tile = max(chain, HBM, L2); "
          "limit = max(HBM, L2, tensor)):")
    print(f"  {'case':<56} {'chain':>6} {'HBM':>6} {'L2':>6} {'tensor':>6} {'bound':>6} {'TB/s':>6} {'TFLOPS':>7} "
          f"{'of HBM':>7} {'of limit':>9} {'limit':>7} {'vs bf16':>8}")
    results: Dict[str, CaseResult] = {}
    rows = []
    for case in CASES:
        inst, why = pick(insts, case)
        r = evaluate(case, inst, periods, head)
        results[case.label] = r
        if r.inst is None:
            print(f"  {case.label:<56} {why or '; '.join(inst.why)}")
            continue
        rows.append((case, inst))
        ratio = ""
        if case.reference and case.reference in results and results[case.reference].inst is not None:
            ratio = f"{results[case.reference].time / r.time:.2f}x"  # token rate: key tiles per second per query tile
        print(f"  {case.label:<56} {r.chain:>6.0f} {r.hbm:>6.0f} {r.l2:>6.0f} {r.tensor:>6.0f} {r.bound:>6} {r.tbs:>6.2f} "
              f"{r.tflops:>7.0f} {r.hbm / r.time:>6.0%} {r.limit_time / r.time:>8.0%} {r.limit_text:>7} {ratio:>8}")
    print("\n  chain: the replayed period (cycles per 64-key tile per SM); HBM: cycles the tile's new bytes need at "
          f"{HBM_TBS} TB/s over {SMS} SMs\n  (a key tile is shared by the query tiles of one sequence); L2: cycles every "
          f"query tile's read of the key tile needs at {L2_TBS} TB/s;\n  tensor: the tile's wgmma clocks; TB/s: cache "
          "bytes read per second; TFLOPS: useful FLOPs (real query rows, 576+512 channels);\n  of HBM: HBM time / model "
          "time; of limit: limit time / model time; vs bf16: float8 token rate over the 16-bit case's.")
    print("  pages of 1/16/256 use the any-page instance; their lookups' latency follows the block-table line reuse "
          f"(L1 {LAT_L1} or L2 {LAT_L2} clk).")
    names = [v for v, _ in VARIANTS]
    print(f"\ncases per variant: time per tile (its bound: c chain, H HBM, L L2), TFLOPS, of HBM\n  {VARIANT_HELP}")
    print(f"  {'case':<56} " + " ".join(f"{v:>20}" for v in names))
    for case, inst in rows:
        cells = []
        for v in names:
            r = evaluate(case, inst, periods, v)
            cells.append(f"{r.time:>5.0f} {r.bound[0]} {r.tflops:>4.0f} {r.hbm / r.time:>4.0%}" if r.inst else "?")
        print(f"  {case.label:<56} " + " ".join(f"{c:>20}" for c in cells))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", help="the device build's extension module (.so)")
    parser.add_argument("--root", help="a source tree whose python/quirl holds the device build (default: this one)")
    parser.add_argument("--detail", action="store_true", help="also print each instance's instruction classes and path, "
                        "and the critical paths of every variant")
    parser.add_argument("--pass", dest="passes", action="append", default=[], metavar="G=LOOP[:ROLE][:ADDR=taken|through]",
                        help="a pass of warp group G through the loop starting at address LOOP, or score-loop (the loop "
                             "holding the score MMAs), with role scores or values and the branches a turn decides, in "
                             "period order; repeat for every pass of both groups (default: each group's own tile "
                             "loop, found by structure)")
    parser.add_argument("--tiles", type=int, help="tiles one period holds (default: what its products add up to)")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("QUIRL_JOBS", "4")),
                        help="processes that find the paths and replay them (default: QUIRL_JOBS, else 4)")
    parser.add_argument("--select", default="", metavar="REGEX",
                        help="only the instances whose description matches, e.g. 'cache bfloat16_t, page 64, causal false$'")
    args = parser.parse_args()
    period_spec = spec_from_options(args.passes, args.tiles)
    module, root = find_module(args)
    load_barrier_names(root)
    _TREE["root"] = root
    kernels = report.parse(module)
    names = report.demangle([k.mangled for k in kernels])
    insts = instances(kernels, names, period_spec, args.select, args.jobs)

    print("PER-TILE CYCLE MODEL (a model from the SASS, not a measurement: the GPU benchmark is the measurement of record)")
    print(f"module: {module}")
    print("\nassumptions:")
    for name, value, what in ASSUMPTIONS:
        print(f"  {name:<14} {value:<60} {what}")
    periods = replay_all(insts, args.jobs)
    print_instances(insts, periods, args.detail)
    print_critical_paths(insts, periods, [v for v, _ in VARIANTS] if args.detail else [VARIANTS[0][0], VARIANTS[1][0]])
    print_cases(insts, periods)
    return 0


if __name__ == "__main__":
    sys.exit(main())
