"""Resource report of the device build, from the compiled sm_90a code itself.

For every kernel of the extension: registers per thread, stack and local memory
(spills live there), static shared memory and, for the attention kernels, the
dynamic shared memory the launch asks for, plus the instruction mix that shows
the code is what the design needs (warp-group MMA, asynchronous copies, no
spill loads or stores). Exits non-zero when an attention kernel breaks its
budget: more than 255 registers, any spill or local memory, dynamic shared
memory other than its plan's (212992 bytes for a per-tensor float8 cache read
into registers, 228352 for a block-scaled one, 232448 for a cache in the query's
type, whose plan adds the row statistics of the loop in turns),
no HGMMA or no LDGSTS instructions, or warp-group MMAs not issued in their
batches, or code for warps that may have diverged. A batch of MMAs opens with
one WARPGROUP.ARRIVE; a float8 kernel in registers has 52 (MMA_BATCHES_REGISTERS),
the loop in turns five (its scorer's S and P V, and the other
group's S of the next tile, its P V beside that S and its P V alone). When ptxas serialises them
(warning C7510, which any call such as printf in the kernel causes) every HGMMA
gets its own ARRIVE and DEPBAR. WARPSYNC and ENDCOLLECTIVE appear where the
compiler cannot prove a warp converged (a branch to a check's trap taken by
some threads only), and come with the MMAs' descriptors moved out of uniform
registers.

The float8-cache instances also list their conversion code: F2FP.F16.E4M3
(cvt.rn.f16x2.e4m3x2, one per pair of channels), HADD2.F32 (cvt.f32.f16) and the
16-byte shared loads around them, where the products' register fragments are
formed. The block-scaled float8 instances (BlockScaledE4m3, bfloat16 only) also
multiply each value by its prepared group scale there, and take the rope
channels as they are.

A second table gives each attention kernel's instruction mix: MUFU.EX2, BAR,
FMUL and all instructions (NOP padding not counted), and the instructions one
iteration of each warp group's tile loop issues (predicated-off ones count:
they issue). A tile loop is an innermost loop of the SASS (a backward branch
with no other backward branch inside): warp group 0's holds the 64x64 score
MMAs, warp group 1's the cp.async copies (LDGSTS) and the 64x256 value MMAs
but no score MMA. Every path from the loop head to its back edge is followed;
the loop in turns (a cache in the query's type) is one body for both groups,
which holds the score and value MMAs and the copies; each group's iterations of
a round of two tiles are then two paths through it, one per turn, chosen by the
rule of scripts/tile_turns.py, and given as "turn 0 + turn 1".
The steady-state iteration is the longest path a tile in the middle of a long
entry takes (sass_predicates: the back edge compares the tile index with a
bound the loop keeps, and a middle tile is far from it and from every other
value the loop keeps, so the copy and page lookup of tiles ahead run and the
entry's last-tile work does not), with one whole score batch (warp group 0) or
one tile copy (warp group 1) and one value batch, for warp group 0 with the
most MUFU.EX2 (the first tile has no rescale exponentials), and without mask
code (no -inf written into a score). Paths that differ in their FMUL count are
the rescale skipped (fewest FMUL) or run (most FMUL); both are given as
"skipped/run" when they differ. "?" means the loop or the path could not be
singled out, and the reason is printed. scripts/tile_model.py replays these
iterations as a per-tile cycle model.
"""

from __future__ import annotations

import argparse
import ctypes
import glob
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sass_control import HIGH_WORD  # noqa: E402
from sass_predicates import Frame, first_loop_path, loop_frame, middle_tile_paths  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "_quirl_mla_m2kq9vz4tr7bx"
ATTENTION_SMEM_TURNS = 232448    # a cache in the query's type: those bytes and the row statistics of the loop in turns
ATTENTION_SMEM_REGISTERS = 212992  # a float8 cache read into registers: three byte stages, no converted tile
ATTENTION_SMEM_BLOCK_REGISTERS = 228352  # the same for the block-scaled cache, whose stages hold rope channels and scales too
ATTENTION_KERNELS = 25


@dataclass
class Kernel:
    mangled: str
    name: str = ""
    reg: int = 0
    stack: int = 0
    shared: int = 0
    local: int = 0
    counts: Dict[str, int] = field(default_factory=dict)
    dynamic_smem: int = 0
    sass: List["Instr"] = field(default_factory=list)


@dataclass
class Instr:
    addr: int
    pred: Optional[str]
    op: str               # the opcode with its modifiers, e.g. HGMMA.64x64x16.F32.BF16
    target: Optional[int]  # branch target address
    args: str = ""         # the operands as printed, e.g. "R24, gdesc[UR4], R24"
    control: Optional[int] = None  # the high 64-bit word of its encoding (control bits), when printed


SCORE_MMA = re.compile(r"HGMMA\.64x64x16")
VALUE_MMA = re.compile(r"HGMMA\.64x(?:256|128)x16")
VALUE_MMA_HALF = re.compile(r"HGMMA\.64x128x16")


VALUE_STEPS_PER_TILE = 8


def value_steps(ins: List["Instr"], path) -> int:
    """The value MMAs of a path in m64n128 steps, an m64n256 counting two: a
    tile's value product is VALUE_STEPS_PER_TILE whether it runs as four m64n256
    steps or as two batches of 128 channels (eight m64n128 steps)."""
    half = count(ins, path, VALUE_MMA_HALF.pattern)
    return 2 * (count(ins, path, VALUE_MMA.pattern) - half) + half


PATH_LIMIT = 4096


def parse_sass_line(line: str) -> Optional[Instr]:
    m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(.*?)\s*;", line)
    if not m:
        return None
    text = m.group(2).strip()
    pm = re.match(r"(@!?U?P\w+)\s+(.*)", text)
    pred, body = (pm.group(1), pm.group(2)) if pm else (None, text)
    op, _, args = body.partition(" ")
    bm = re.match(r"BRA(?:\.\w+)*\s+(?:U?P\w+,\s*)?0x([0-9a-f]+)", body)
    return Instr(int(m.group(1), 16), pred, op, int(bm.group(1), 16) if bm else None, args.strip())


def innermost_loops(ins: List[Instr]) -> List[Tuple[int, int]]:
    """(first, last) instruction indices of every loop without a loop inside."""
    index = {x.addr: i for i, x in enumerate(ins)}
    back = [(index[x.target], i) for i, x in enumerate(ins) if x.target is not None and x.target <= x.addr and x.target in index]
    return [(h, t) for h, t in back if not any(h <= h2 and t2 <= t and (h2, t2) != (h, t) for h2, t2 in back)]


# Instructions a path rule never counts: integer and uniform arithmetic, moves, compares.
UNCOUNTED = re.compile(r"(?!HGMMA|MUFU|F[A-Z0-9]|H[A-Z0-9]|I2F|LD|ST|RED|ATOM|BAR|MEMBAR|FENCE|DEPBAR|WARPGROUP|BRA|EXIT|CALL|"
                       r"RET|SHFL|VOTE|S2R|CS2R|NOP|BSSY|BSYNC|WARPSYNC|ENDCOLLECTIVE|ERRBAR|CCTL|BPT)[A-Z]")


def uncounted(x: Instr) -> bool:
    """Plain integer work: a branch around nothing else is followed on its longer side only
    (sass_predicates.middle_tile_paths), as the longest-path rules would pick it."""
    return bool(UNCOUNTED.match(x.op)) and not writes_minus_inf(x)


def middle_paths(ins: List[Instr], head: int, tail: int) -> Tuple[Optional[List[List[int]]], Optional[Frame], str]:
    """The paths a middle tile can take through the loop [head, tail] (None when there are more
    than PATH_LIMIT), the loop's frame and how its guards were decided."""
    first = first_loop_path(ins, head, tail)
    frame, why_not = loop_frame(ins, head, tail, first) if first else (None, "no path reaches the back edge")
    paths = middle_tile_paths(ins, head, tail, frame, PATH_LIMIT, uncounted)
    how = f"middle tile: {frame.describe()}" if frame is not None else f"no middle-tile guards ({why_not})"
    return paths, frame, how


def count(ins: List[Instr], indices, pattern: str) -> int:
    rx = re.compile(pattern)
    return sum(1 for i in indices if rx.match(ins[i].op))


# A block-scaled tile converted in shared memory (the loop of a copying and a
# scoring group, which the excerpts of earlier builds hold): per row pass eight
# value pieces, the scales and two rope chunks; four value blocks converted by
# each warp group (eight cvt.rn.f16x2.e4m3x2 per 16-byte piece and row pass).
# A float8 tile read into registers (SharedStorageMLAFp8Registers): half the 16-byte copies of a 16-bit tile,
# and every value converted where a product takes it: warp group 0 the keys of S^T
# (144 cvt a tile) and its 256 value channels (64), warp group 1 its 256 (64). Its
# products are all m64n64k16 (S^T, and O^T as four m-blocks per group).
# A block-scaled tile read into registers: the block-scaled copies (eight value
# pieces, two rope chunks and the scales a row pass), and warp group 0's keys
# of S^T without the rope block, which is bfloat16 already (128 cvt a tile).
FP8_REGISTERS = "float_e4m3_t registers"
FP8_BLOCK_REGISTERS = "BlockScaledE4m3 registers"
REGISTER_CACHES = (FP8_REGISTERS, FP8_BLOCK_REGISTERS)
FP8_REGISTERS_STORAGE = "SharedStorageMLAFp8Registers"
FP8_TILE_COPIES = {"BlockScaledE4m3": 22, FP8_REGISTERS: 18, FP8_BLOCK_REGISTERS: 22}
FP8_TILE_CONVERSIONS = {"BlockScaledE4m3": {0: 64, 1: 64}, FP8_REGISTERS: {0: 208, 1: 64},
                        FP8_BLOCK_REGISTERS: {0: 192, 1: 64}}
CONVERTED_CACHES = tuple(c for c in FP8_TILE_COPIES if c not in REGISTER_CACHES)
# m64n64k16 MMAs a tile's transposed value product adds (both groups' four m-blocks, four k16 steps).
TRANSPOSED_VALUE_MMAS = 32


def shared_body(ins: List[Instr], head: int, tail: int) -> bool:
    """Whether a loop holding score MMAs is the loop in turns, one body for both groups: it
    holds the copies and the value MMAs too (m64n256 or m64n128, or for transposed products
    m64n64 MMAs beyond the 36 of S^T)."""
    loop = range(head, tail + 1)
    return count(ins, loop, r"LDGSTS") > 0 and (count(ins, loop, VALUE_MMA.pattern) > 0
                                                 or count(ins, loop, SCORE_MMA.pattern) > 36)


def cache_kind(name: str) -> str:
    """The converted cache format an attention kernel's name holds, or "" for a cache in the query's type."""
    if FP8_REGISTERS_STORAGE in name:
        return FP8_BLOCK_REGISTERS if "BlockScaledE4m3" in name else FP8_REGISTERS
    return next((c for c in CONVERTED_CACHES if c in name), "")


MINUS_INF = re.compile(r"(?:^|[\s,])-INF(?:[\s,]|$)|0xff800000")


def writes_minus_inf(x: Instr) -> bool:
    """Mask code: an instruction that selects or moves -inf into a score (comparisons with -inf are not)."""
    return bool(re.match(r"(FSEL|SEL|MOV|IMAD\.MOV|UMOV)", x.op)) and bool(MINUS_INF.search(x.args))


def whole_tiles(work: int, values: int, per_tile: int) -> int:
    """Tiles an iteration handles when it holds `work` score MMAs or copies (per_tile of them
    a tile) and `values` value steps (value_steps, VALUE_STEPS_PER_TILE a tile) for the same
    number of tiles; 0 otherwise."""
    tiles = values // VALUE_STEPS_PER_TILE
    return tiles if tiles > 0 and values == VALUE_STEPS_PER_TILE * tiles and work == per_tile * tiles else 0


@dataclass
class SteadyPaths:
    loop: Tuple[int, int]
    skipped: List[int]  # instruction indices of the steady-state iteration, rescale skipped (fewest FMUL)
    run: List[int]      # the same with the rescale run (most FMUL); equal to skipped without a rescale branch
    frame: str          # how a middle tile's guards were decided, or why they were not


def steady_paths(ins: List[Instr], group: int, cache: str = "") -> Tuple[Optional[SteadyPaths], str]:
    """The steady-state iteration of warp group `group`'s tile loop, and why not when it cannot be found.

    Of the paths through the loop: those a tile in the middle of a long entry can
    take (guards that compare the tile index with the loop's bound, or with any
    value the loop keeps, decided as for such a tile: the copy and lookup ahead
    run, the entry's last-tile work does not), with one whole tile's products
    (and copies or conversions), the most MUFU.EX2 for warp group 0 (the first
    tile has no rescale exponentials), and no mask code (no -inf written into a
    score). Of these, the longest with the fewest FMUL (rescale skipped) and the
    longest with the most (rescale run). For a float8 cache (`cache` one of
    CONVERTED_CACHES) the iteration includes the group's conversion of the next tile."""
    def holds(h, t, pattern):
        return count(ins, range(h, t + 1), pattern) > 0
    scoring = [(h, t) for h, t in innermost_loops(ins) if holds(h, t, SCORE_MMA.pattern)]
    if len(scoring) == 1 and shared_body(ins, *scoring[0]):
        # One body with both products and the copies, run by both groups: the iteration depends on the turn.
        return None, f"warp group {group}: the loop in turns, whose iterations tile_turns.turns_period finds per turn"
    transposed = cache in REGISTER_CACHES  # both groups' value MMAs are m64n64 too; only warp group 1's loop copies
    if transposed:
        scoring = [(h, t) for h, t in scoring if not holds(h, t, r"LDGSTS")]
    if group == 0:
        loops = scoring
    elif transposed:
        loops = [(h, t) for h, t in innermost_loops(ins) if holds(h, t, r"LDGSTS") and holds(h, t, SCORE_MMA.pattern)]
    else:
        loops = [(h, t) for h, t in innermost_loops(ins)
                 if holds(h, t, r"LDGSTS") and holds(h, t, VALUE_MMA.pattern) and not holds(h, t, SCORE_MMA.pattern)]
    if len(loops) != 1:
        return None, f"warp group {group}: {len(loops)} candidate tile loops"
    head, tail = loops[0]
    paths, _, how = middle_paths(ins, head, tail)
    if paths is None:
        return None, f"warp group {group}: more than {PATH_LIMIT} paths a middle tile can take through the tile loop"
    if cache and paths:
        # The conversion of the next tile runs on every tile but the entry's last.
        most = max(count(ins, p, r"F2FP\.F16\.E4M3") for p in paths)
        paths = [p for p in paths if count(ins, p, r"F2FP\.F16\.E4M3") == most]
        tiles = 1 if transposed else max(1, value_steps(ins, paths[0]) // VALUE_STEPS_PER_TILE)
        if most != FP8_TILE_CONVERSIONS[cache][group] * tiles:
            return None, (f"warp group {group}: {most} e4m3 conversions on the steady path, expected "
                          f"{FP8_TILE_CONVERSIONS[cache][group] * tiles}")
    if transposed:
        # One tile: warp group 0 S^T and its four m-blocks of O^T, warp group 1 its m-blocks and the copies.
        own = TRANSPOSED_VALUE_MMAS // 2
        full = [p for p in paths if count(ins, p, SCORE_MMA.pattern) == (36 + own if group == 0 else own)
                and (group == 0 or count(ins, p, r"LDGSTS") == FP8_TILE_COPIES[cache])]
        if full and group == 0:
            most = max(count(ins, p, r"MUFU\.EX2$") for p in full)
            full = [p for p in full if count(ins, p, r"MUFU\.EX2$") == most]
    elif group == 0:
        full = [p for p in paths if whole_tiles(count(ins, p, SCORE_MMA.pattern), value_steps(ins, p), 36)]
        if full:
            most = max(count(ins, p, r"MUFU\.EX2$") for p in full)
            full = [p for p in full if count(ins, p, r"MUFU\.EX2$") == most]
    else:
        copies = FP8_TILE_COPIES[cache] if cache else 36
        full = [p for p in paths if whole_tiles(count(ins, p, r"LDGSTS"), value_steps(ins, p), copies)]
    full = [p for p in full if not any(writes_minus_inf(ins[i]) for i in p)]
    if not full:
        return None, f"warp group {group}: no path with a whole tile's products"
    fmul = sorted({count(ins, p, r"FMUL") for p in full})
    chosen = [max((p for p in full if count(ins, p, r"FMUL") == f), key=len) for f in (fmul[0], fmul[-1])]
    return SteadyPaths(loops[0], chosen[0], chosen[1], how), ""


def steady_state(ins: List[Instr], group: int, cache: str = "") -> Tuple[str, str]:
    """Instructions of one steady-state iteration (steady_paths) of warp group `group`'s
    tile loop as "skipped/run" (or one number), and why not when it cannot be found; for the
    loop in turns the group's passes in turn 0 and turn 1 (tile_turns) as "a+b/c+d"."""
    import tile_turns  # it reads this module's path rules

    if tile_turns.shared_loop(ins) is not None:
        turns, why = tile_turns.turns_period(ins, cache, ROOT)
        if turns is None:
            return "?", f"warp group {group}, loop in turns: {why}"
        passes = turns.passes[group]
        skipped, run = ("+".join(str(len(getattr(p, kind))) for p in passes) for kind in ("skipped", "run"))
        return (skipped if skipped == run else f"{skipped}/{run}"), ""
    found, why = steady_paths(ins, group, cache)
    if found is None:
        return "?", why
    lengths = [len(found.skipped), len(found.run)]
    return (str(lengths[0]) if lengths[0] == lengths[1] else f"{lengths[0]}/{lengths[1]}"), ""


def cuobjdump() -> str:
    import nvidia

    for base in nvidia.__path__:
        for path in glob.glob(os.path.join(base, "*", "bin", "cuobjdump")):
            return path
    raise SystemExit("cuobjdump not found: install nvidia-cuda-cuobjdump (scripts/setup.sh does)")


def demangle(names: List[str]) -> Dict[str, str]:
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def short_name(demangled: str) -> str:
    s = demangled.replace("cutlass::", "").replace("Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, ", "traits<")
    s = re.sub(r", quirl::SharedStorageMLA(?:Fp8(?:Blockwise)?)?<.*?> >", "", s)
    # The key source: one 64-token page per key tile, any page size with a lookup
    # per row, or the cache slots of indices (sparse decoding).
    s = re.sub(r"(_t|BlockScaledE4m3), true, quirl::BlockTableKeys>", r"\1, page 64>", s)
    s = re.sub(r"(_t|BlockScaledE4m3), false, quirl::BlockTableKeys>", r"\1, any page>", s)
    s = re.sub(r"(_t|BlockScaledE4m3), false, quirl::SparseSlotKeys>", r"\1, sparse slots>", s)
    s = re.sub(r"\(Quirl_fwd_mla_params\)|\(Mla_metadata_params\)", "", s)
    return s.replace("quirl::", "")


def parse(binary: str) -> List[Kernel]:
    tool = cuobjdump()
    res = subprocess.run([tool, "-res-usage", binary], capture_output=True, text=True, check=True).stdout
    kernels: Dict[str, Kernel] = {}
    current = None
    for line in res.splitlines():
        m = re.search(r"Function (\S+):", line)
        if m:
            current = kernels.setdefault(m.group(1), Kernel(m.group(1)))
            continue
        m = re.search(r"REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)
        if m and current is not None:
            current.reg, current.stack, current.shared, current.local = map(int, m.groups())
    env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ.get("PATH", ""))  # cuobjdump runs nvdisasm
    sass = subprocess.run([tool, "-sass", binary], capture_output=True, text=True, check=True, env=env).stdout
    current = None
    for line in sass.splitlines():
        m = re.search(r"Function : (\S+)", line)
        if m:
            current = kernels.setdefault(m.group(1), Kernel(m.group(1)))
            continue
        instr = parse_sass_line(line)
        high = HIGH_WORD.match(line) if instr is None else None
        if high and current is not None and current.sass and current.sass[-1].control is None:
            current.sass[-1].control = int(high.group(1), 16)  # the line after an instruction: its upper word
        if instr is not None and current is not None:
            current.sass.append(instr)
            op = instr.op
            for tag in ("HGMMA", "LDGSTS", "STL", "LDL", "STSM", "BAR", "MUFU", "WARPGROUP.ARRIVE", "WARPSYNC", "ENDCOLLECTIVE"):
                if op.startswith(tag):
                    current.counts[tag] = current.counts.get(tag, 0) + 1
            for tag, prefix in (("E4M3", "F2FP.F16.E4M3"), ("HADD2.F32", "HADD2.F32"), ("LDS.128", "LDS.128"), ("STS.128", "STS.128")):
                full = line.split("*/", 1)[1] if "*/" in line else ""
                if re.search(r"(?:^|\s)" + re.escape(prefix) + r"(?:\.|\s)", full):
                    current.counts[tag] = current.counts.get(tag, 0) + 1
            for tag in ("MUFU.EX2", "FMUL"):  # the opcode itself, with or without modifiers
                if op == tag or op.startswith(tag + "."):
                    current.counts[tag] = current.counts.get(tag, 0) + 1
            if op != "NOP":
                current.counts["all"] = current.counts.get("all", 0) + 1
    names = demangle(list(kernels))
    for k in kernels.values():
        k.name = short_name(names[k.mangled])
    return sorted(kernels.values(), key=lambda k: k.name)


def dynamic_smem(binary: str) -> Dict[str, int]:
    import torch  # noqa: F401  (the extension links PyTorch's libraries)

    lib = ctypes.CDLL(binary)
    # Float8-cache instances first: their names hold the query type as well.
    return {
        # Block-scaled in registers before the other register instances: its name holds both.
        FP8_REGISTERS_STORAGE + "<traits<bfloat16_t, 512, BlockScaledE4m3":
            {"bfloat16_t": lib.quirl_attention_dynamic_smem_bytes_fp8_blockwise_registers_bf16()},
        FP8_REGISTERS_STORAGE: {"bfloat16_t": lib.quirl_attention_dynamic_smem_bytes_fp8_registers_bf16(),
                                "half_t": lib.quirl_attention_dynamic_smem_bytes_fp8_registers_fp16()},
        "": {"bfloat16_t": lib.quirl_attention_dynamic_smem_bytes_bf16(), "half_t": lib.quirl_attention_dynamic_smem_bytes_fp16()},
    }


MMA_BATCHES_TURNS = 5  # the loop in turns
MMA_BATCHES_REGISTERS = 52  # float8 in registers, in turns: S^T in 18 batches of two k16 steps (twice: the entry's first tile, and the loop), O^T in 8 (twice: the scorer's path and the other group's)


SAME_TYPE_CACHE = re.compile(r"traits<(\w+), 512, \1[,>]")


def runs_in_turns(name: str) -> bool:
    """An attention kernel whose cache is in the query's type runs the tile loop in turns
    (quirl::runs_in_turns), whatever its pages or key source."""
    return bool(SAME_TYPE_CACHE.search(name))


def attention_budget_failures(k: Kernel) -> List[str]:
    """What an attention kernel breaks of its budget, one text per rule."""
    failures = []
    spill = k.counts.get("STL", 0) + k.counts.get("LDL", 0)
    if k.reg > 255:
        failures.append(f"{k.name}: {k.reg} registers")
    if k.stack or k.local or spill:
        failures.append(f"{k.name}: local memory (stack {k.stack}, local {k.local}, {spill} spill instructions)")
    turns = runs_in_turns(k.name)
    if not turns and FP8_REGISTERS_STORAGE not in k.name:
        failures.append(f"{k.name}: a float8 kernel without the register loop's storage ({FP8_REGISTERS_STORAGE})")
    register_smem = ATTENTION_SMEM_BLOCK_REGISTERS if "BlockScaledE4m3" in k.name else ATTENTION_SMEM_REGISTERS
    smem_budget = ATTENTION_SMEM_TURNS if turns else register_smem
    if k.dynamic_smem != smem_budget:
        failures.append(f"{k.name}: {k.dynamic_smem} bytes of dynamic shared memory, expected {smem_budget}")
    for op in ("HGMMA", "LDGSTS"):
        if not k.counts.get(op):
            failures.append(f"{k.name}: no {op} instruction")
    mmas, batches = k.counts.get("HGMMA", 0), k.counts.get("WARPGROUP.ARRIVE", 0)
    batch_budget = MMA_BATCHES_TURNS if turns else MMA_BATCHES_REGISTERS
    if mmas and batches != batch_budget:
        failures.append(f"{k.name}: {mmas} HGMMA in {batches} batches (WARPGROUP.ARRIVE), expected {batch_budget}: ptxas "
                        "serialised warp-group MMAs (a call such as printf in the kernel?)")
    divergence = k.counts.get("WARPSYNC", 0) + k.counts.get("ENDCOLLECTIVE", 0)
    if divergence:
        failures.append(f"{k.name}: {divergence} WARPSYNC/ENDCOLLECTIVE: the compiler could not prove a warp converged "
                        "(a branch to a check's trap taken by some threads only?)")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=None, help="the device build's extension module")
    args = parser.parse_args()
    binary = args.binary or next(iter(glob.glob(os.path.join(ROOT, "python", "quirl", MODULE + "*.so"))), None)
    if binary is None:
        print("no device build found (nvcc missing?): nothing to report", file=sys.stderr)
        return 1
    kernels = parse(binary)
    smem = dynamic_smem(binary)
    failures = []
    print(f"{'kernel':<92} {'regs':>5} {'stack':>6} {'local':>6} {'static smem':>12} {'dyn smem':>9} "
          f"{'HGMMA':>6} {'batches':>7} {'LDGSTS':>7} {'STSM':>5} {'STL+LDL':>8} {'E4M3':>5} {'HADD2.F32':>9} {'LDS.128':>7} "
          f"{'STS.128':>7}")
    for k in kernels:
        attention = "splitkv_mla_kernel" in k.name
        if attention:
            by_type = next(v for cache, v in smem.items() if cache in k.name)
            k.dynamic_smem = next(v for t, v in by_type.items() if t in k.name.split("float_e4m3_t")[0])
        spill = k.counts.get("STL", 0) + k.counts.get("LDL", 0)
        print(f"{k.name:<92} {k.reg:>5} {k.stack:>6} {k.local:>6} {k.shared:>12} {k.dynamic_smem if attention else '-':>9} "
              f"{k.counts.get('HGMMA', 0):>6} {k.counts.get('WARPGROUP.ARRIVE', 0):>7} {k.counts.get('LDGSTS', 0):>7} "
              f"{k.counts.get('STSM', 0):>5} {spill:>8} "
              f"{k.counts.get('E4M3', 0):>5} {k.counts.get('HADD2.F32', 0):>9} {k.counts.get('LDS.128', 0):>7} {k.counts.get('STS.128', 0):>7}")
        if attention:
            failures += attention_budget_failures(k)
    print()
    print(f"{'attention kernel: instruction mix':<92} {'MUFU.EX2':>8} {'BAR':>5} {'FMUL':>6} {'all':>7} "
          f"{'loop WG0':>16} {'loop WG1':>16}")
    for k in kernels:
        if "splitkv_mla_kernel" not in k.name:
            continue
        loop0, why0 = steady_state(k.sass, 0, cache_kind(k.name))
        loop1, why1 = steady_state(k.sass, 1, cache_kind(k.name))
        print(f"{k.name:<92} {k.counts.get('MUFU.EX2', 0):>8} {k.counts.get('BAR', 0):>5} {k.counts.get('FMUL', 0):>6} "
              f"{k.counts.get('all', 0):>7} {loop0:>16} {loop1:>16}")
        for why in (why0, why1):
            if why:
                print(f"  steady-state loop not found: {why}")
    print("loop WG0 / WG1: instructions of one steady-state tile iteration of each warp group; "
          "a/b = rescale skipped / run; a+b: the loop in turns, the group's iterations in turn 0 and turn 1")
    attention_count = sum("splitkv_mla_kernel" in k.name for k in kernels)
    # bfloat16 and float16, causal and not, with a cache in the query's type or in float8 e4m3,
    # and bfloat16 with the block-scaled float8 cache, for 64-token pages or any page size;
    # and the sparse instances of each cache format (slots of indices, not causal).
    if attention_count != ATTENTION_KERNELS:
        failures.append(f"expected {ATTENTION_KERNELS} attention kernels, found {attention_count}")
    for k in kernels:
        if cache_kind(k.name) and "splitkv_mla_kernel" in k.name and not k.counts.get("E4M3"):
            failures.append(f"{k.name}: no e4m3 conversion instruction")
    for f in failures:
        print("BUDGET EXCEEDED: " + f, file=sys.stderr)
    print(f"resource report: {len(kernels)} kernels, {attention_count} attention kernels, "
          + ("all within budget" if not failures else f"{len(failures)} budget failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
