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
the SM): in-order issue of one instruction per clock shared by both warps,
register dependencies with fixed latencies, per-pipe occupancy (MUFU, FP32,
integer, conversion, uniform, memory-instruction queue, shared-memory
bandwidth), the tensor pipe shared by both groups' warp-group MMAs (each MMA
holds it for its FLOPs at the shape's rate), warp-group MMA waits, cp.async
group waits, and the named barriers between the groups (a barrier releases
when both groups have arrived for the same generation). The period between
tiles is the cycles per 64-key tile; the critical path is traced back through
what held each instruction (its operand, its pipe, a barrier, an MMA) over one
period, and printed as steps.

Cases turn the period into bandwidth and FLOP rates: a case's time per tile is
the larger of the period and the HBM time of the bytes the tile brings in (key
tiles are shared through L2 by the query tiles of one sequence). L2 traffic is
shown as a load against an assumed L2 bandwidth but does not bound the time.
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resource_report as report  # noqa: E402
from sass_predicates import loop_frame, middle_tile_guards, operands, no_destination, destination_width  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------------
# Assumptions: every number the model uses. (name, value, what it means)
# ---------------------------------------------------------------------------------------------
CLOCK_GHZ = 1.83                 # SM clock under load
SMS = 132                        # multiprocessors, one attention block each (230400 bytes of shared memory)
HBM_TBS = 3.35                   # HBM bandwidth, TB/s
L2_TBS = 6.6                     # L2 -> SM read bandwidth, TB/s (uncertain: shown as a load, not a bound)
TENSOR_FLOP_PER_CLK = {"BF16": 4096, "F16": 4096, "E4M3": 8192, "E5M2": 8192}  # dense wgmma FLOP/clk/SM by A/B type
SUBPARTITIONS = 4                # SM sub-partitions; a warp group has one warp on each
MUFU_CLK = 8                     # sub-partition clocks a warp's MUFU holds the pipe (16 results/clk/SM)
FP32_CLK = 1                     # FADD/FMUL/FFMA (128/clk/SM)
ALU_CLK = 2                      # integer, compare, select, min/max, logic, IMAD, moves (64/clk/SM)
CONV_CLK = 2                     # F2FP/F2I/I2F/HADD2.F32 conversions (64/clk/SM)
UNIFORM_CLK = 1                  # uniform-datapath instructions
MIO_CLK = 2                      # memory-instruction queue: one LDS/STS/LDG/LDGSTS/SHFL per 2 clk per sub-partition
SHARED_BYTES_PER_CLK = 128       # shared-memory bandwidth per SM (LDS/STS data; wgmma operand reads not counted)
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
    ("L2", f"{L2_TBS} TB/s", "L2 -> SM reads; uncertain, shown as a load only, not a bound"),
    ("tensor", ", ".join(f"{k} {v}" for k, v in TENSOR_FLOP_PER_CLK.items()) + " FLOP/clk/SM",
     "wgmma m64nNk16 (16-bit) holds the pipe 2*64*N*16/4096 clk: N=64 32 clk, N=256 128 clk; both groups share it"),
    ("issue", "1 instr/clk per sub-partition", "shared by the warp of each group on it"),
    ("MUFU", f"{MUFU_CLK} clk/warp instr", "16 results/clk/SM"),
    ("FP32", f"{FP32_CLK} clk", "FADD/FMUL/FFMA 128/clk/SM"),
    ("ALU", f"{ALU_CLK} clk", "integer, compare, select, FMNMX, IMAD, MOV 64/clk/SM"),
    ("conversions", f"{CONV_CLK} clk", "F2FP, F2I, I2F, HADD2.F32 64/clk/SM"),
    ("uniform", f"{UNIFORM_CLK} clk", "U* instructions"),
    ("memory queue", f"{MIO_CLK} clk", "LDS/STS/LDG/LDGSTS/SHFL/LDC issue"),
    ("shared memory", f"{SHARED_BYTES_PER_CLK} B/clk/SM", "LDS/STS data; a warp's LDS.64 is 256 B = 8 clk of its sub-partition's quarter"),
    ("latencies", f"ALU/FP32 {LAT_FIXED}, conv {LAT_CONV}, MUFU {LAT_MUFU}, LDS {LAT_SHARED}, SHFL {LAT_SHFL}, LDC {LAT_CONST}",
     "clk from issue to a dependent instruction"),
    ("loads", f"L1 hit {LAT_L1}, L2 hit {LAT_L2}", "block-table lookups: L1 when the tile's entries sit in a line already read"),
    ("barriers", f"{LAT_BARRIER} clk", "named-barrier release after the last arrival"),
    ("fences", f"MEMBAR.CTA {LAT_MEMBAR}, FENCE.VIEW.ASYNC {LAT_FENCE}", "clk"),
    ("wgmma wait", f"{LAT_WGMMA} clk", "after the tensor pipe finishes the batch"),
    ("taken branch", f"+{LAT_BRANCH} clk", ""),
    ("cp.async", f"{LAT_COPY} clk", "a copy group lands this long after its last copy (never binds: copies run two tiles ahead)"),
]

# ---------------------------------------------------------------------------------------------
# Instruction classes
# ---------------------------------------------------------------------------------------------
REG = re.compile(r"(?<![A-Za-z0-9_])(U?R\d+|U?P\d+)(\.64)?")
HGMMA_SHAPE = re.compile(r"HGMMA\.(\d+)x(\d+)x(\d+)\.F32(?:\.(BF16|F16|E4M3|E5M2|TF32))?")  # no type: F16

CLASS_ORDER = ["wgmma", "MUFU", "FP32", "ALU", "conversion", "uniform", "shared load", "shared store", "global load",
               "cp.async", "shuffle", "constant", "barrier", "fence/wait", "branch", "nop", "other"]


def instr_class(op: str) -> str:
    """The class an instruction is counted and timed in."""
    base = op.split(".")[0]
    if base == "HGMMA":
        return "wgmma"
    if base == "MUFU":
        return "MUFU"
    if base in ("FADD", "FMUL", "FFMA", "HFMA2", "HADD2", "HMUL2") and "F32" not in op.split(".")[1:]:
        return "FP32"
    if base in ("F2FP", "F2F", "I2F", "F2I", "I2FP", "HADD2"):
        return "conversion"
    if base in ("LDS", "LDSM"):
        return "shared load"
    if base in ("STS", "STSM"):
        return "shared store"
    if base in ("LDG", "LD"):
        return "global load"
    if base == "LDGSTS":
        return "cp.async"
    if base == "SHFL":
        return "shuffle"
    if base in ("LDC", "ULDC"):
        return "constant"
    if base == "BAR":
        return "barrier"
    if base in ("MEMBAR", "FENCE", "DEPBAR", "LDGDEPBAR", "WARPGROUP"):
        return "fence/wait"
    if base in ("BRA", "EXIT", "BSSY", "BSYNC"):
        return "branch"
    if base == "NOP":
        return "nop"
    if base.startswith("U") or base == "VOTEU":
        return "uniform"
    return "ALU"


def wgmma_clk(op: str) -> Tuple[int, str]:
    """Tensor-pipe clocks of one wgmma, and its shape."""
    m = HGMMA_SHAPE.match(op)
    if not m:
        raise SystemExit(f"unknown wgmma shape in {op}: expected HGMMA.MxNxK.F32.<type>")
    mm, n, k, t = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4) or "F16"
    rate = TENSOR_FLOP_PER_CLK.get(t)
    if rate is None:
        raise SystemExit(f"no tensor rate assumed for wgmma operand type {t} ({op})")
    return math.ceil(2 * mm * n * k / rate), f"{mm}x{n}x{k}.{t}"


def wgmma_flops(op: str) -> int:
    m = HGMMA_SHAPE.match(op)
    return 2 * int(m.group(1)) * int(m.group(2)) * int(m.group(3)) if m else 0


def registers(text: str) -> List[str]:
    """Registers and predicates an operand names (a .64 operand names two)."""
    out = []
    for m in REG.finditer(text):
        name = m.group(1)
        out.append(name)
        if m.group(2):
            pm = re.fullmatch(r"(U?R)(\d+)", name)
            if pm:
                out.append(f"{pm.group(1)}{int(pm.group(2)) + 1}")
    return out


def reg_range(name: str, width: int) -> List[str]:
    m = re.fullmatch(r"(U?R)(\d+)", name)
    if not m:
        return [name]
    return [f"{m.group(1)}{int(m.group(2)) + k}" for k in range(width)]


@dataclass
class Step:
    """One instruction of a path, decoded for the replay."""
    instr: object
    cls: str
    guard: Optional[bool]  # the middle tile's value of its guard (None: undecided, issued as if it ran)
    dests: List[str]
    srcs: List[str]
    taken: bool            # a branch taken on this path
    region: int = 0


def decode(ins: Sequence, path: List[int], guards: List[Optional[bool]]) -> List[Step]:
    """The path's instructions with their classes, operands and guards."""
    steps = []
    for pos, i in enumerate(path):
        x = ins[i]
        ops = operands(x.args)
        cls = instr_class(x.op)
        dests: List[str] = []
        srcs: List[str] = []
        if cls == "wgmma":
            m = HGMMA_SHAPE.match(x.op)
            acc = int(m.group(2)) // 2 if m else 0
            dests = reg_range(ops[0].split(".")[0], acc)
            if len(ops) > 1 and re.fullmatch(r"R\d+", ops[1]):
                srcs = reg_range(ops[1], 4)  # the A fragment of a register-sourced MMA
            for o in ops[1:]:
                if "desc[" in o:
                    srcs += registers(o)
        elif no_destination(x.op) or not ops:
            for o in ops:
                srcs += registers(o)
            if cls == "shared store" and ops:
                data = ops[-1]
                if re.fullmatch(r"R\d+", data):
                    srcs += reg_range(data, destination_width(x.op, data))
        else:
            d = ops[0].split(".")[0]
            dests = reg_range(d, destination_width(x.op, ops[0])) if d not in ("RZ", "URZ", "PT", "UPT") else []
            rest = ops[1:]
            if len(ops) > 1 and re.fullmatch(r"!?U?P(\d+|T)", ops[1]) and cls in ("ALU", "uniform"):
                if ops[1] not in ("PT", "UPT") and re.match(r"U?I?SETP|U?PLOP3|FSETP|VOTE", x.op):
                    dests.append(ops[1])
                if re.match(r"U?I?SETP|U?PLOP3|FSETP|VOTE", x.op):
                    rest = ops[2:]
            for o in rest:
                srcs += registers(o)
        if x.pred:
            srcs += registers(x.pred)
        taken = x.target is not None and pos + 1 < len(path) and path[pos + 1] != i + 1
        steps.append(Step(x, cls, guards[pos] if guards else None, dests, srcs, taken))
    return steps


SYNC = re.compile(r"BAR|WARPGROUP\.(ARRIVE|DEPBAR)|DEPBAR|MEMBAR")


def regions(steps: List[Step]) -> List[str]:
    """Labels of the stretches between synchronisation points, by what they hold."""
    labels = []
    current: List[Step] = []
    bounds = []
    for k, s in enumerate(steps):
        if SYNC.match(s.instr.op) and current:
            bounds.append(current)
            current = []
        current.append(s)
    bounds.append(current)
    for r, group in enumerate(bounds):
        for s in group:
            s.region = r
        labels.append(region_label(group))
    return labels


def region_label(group: List[Step]) -> str:
    ops = [s.instr.op for s in group]
    parts = []
    shapes: Dict[str, int] = {}
    for o in ops:
        if o.startswith("HGMMA"):
            shapes[wgmma_clk(o)[1]] = shapes.get(wgmma_clk(o)[1], 0) + 1
    if shapes:
        parts.append("wgmma " + ", ".join(f"{n} x {s}" for s, n in shapes.items()))
    counts = lambda rx: sum(1 for o in ops if re.match(rx, o))  # noqa: E731
    if counts(r"MUFU"):
        parts.append(f"softmax ({counts('MUFU')} MUFU)")
    if counts(r"F2FP\.F16\.E4M3"):
        parts.append(f"float8 conversion ({counts(r'F2FP.F16.E4M3')} F2FP.E4M3)")
    if counts(r"LDGSTS"):
        parts.append(f"copies ({counts('LDGSTS')} LDGSTS)")
    if counts(r"LDG\b|LDG\."):
        parts.append(f"lookup ({counts(r'LDG(?!STS|DEPBAR)')} LDG)")
    if counts(r"FMUL") >= 64 and not counts(r"MUFU"):
        parts.append("rescale")
    if counts(r"LDS") and not parts:
        parts.append(f"shared loads ({counts('LDS')})")
    first = group[0].instr.op
    head = ""
    if SYNC.match(first):
        head = sync_name(group[0]) + (": " if parts else "")
    return head + (" + ".join(parts) if parts else ("" if head else "integer/uniform work"))


BARRIER_NAMES: Dict[int, str] = {0: "block barrier"}


def load_barrier_names(root: str) -> None:
    """Barrier ids named as in the kernel's traits header (MlaBarrier), when it is there."""
    path = os.path.join(root, "quirl_mla", "kernels", "mla_kernel_traits.h")
    if not os.path.exists(path):
        return
    text = open(path).read()
    m = re.search(r"struct MlaBarrier\s*\{(.*?)\};", text, re.S)
    if m:
        for name, value in re.findall(r"static constexpr int (k\w+)\s*=\s*(\d+)", m.group(1)):
            BARRIER_NAMES[int(value)] = name


def barrier_id(s: Step) -> int:
    ops = operands(s.instr.args)
    v = ops[0] if ops else "0x0"
    return int(v, 16) if v.startswith("0x") else int(v)


def sync_name(s: Step) -> str:
    op = s.instr.op
    if op.startswith("BAR"):
        b = barrier_id(s)
        kind = "arrive" if op.startswith("BAR.ARV") else "sync"
        return f"{kind} {BARRIER_NAMES.get(b, f'barrier {b}')}"
    if op.startswith("WARPGROUP.DEPBAR"):
        return "wgmma wait"
    if op.startswith("WARPGROUP.ARRIVE"):
        return "wgmma fence"
    if op.startswith("DEPBAR"):
        return "cp.async wait"
    return op.split(".")[0].lower()


# ---------------------------------------------------------------------------------------------
# Replay of both warp groups' iterations
# ---------------------------------------------------------------------------------------------
class Pipe:
    """Clock slots a pipe is busy, and who took each."""

    def __init__(self):
        self.busy = bytearray(1 << 16)
        self.owner: Dict[int, tuple] = {}

    def free_from(self, t: int, d: int) -> int:
        while True:
            if t + d >= len(self.busy):
                self.busy.extend(bytearray(len(self.busy)))
            block = self.busy[t:t + d]
            if not any(block):
                return t
            t += max(i for i, b in enumerate(block) if b) + 1

    def take(self, t: int, d: int, who: tuple) -> None:
        self.busy[t:t + d] = b"\x01" * d
        self.owner[t + d - 1] = who

    def last_owner_before(self, t: int) -> Optional[tuple]:
        for k in range(t - 1, max(-1, t - 512), -1):
            if k in self.owner:
                return self.owner[k]
        return None


@dataclass
class Record:
    group: int
    iteration: int
    pos: int
    issue: int
    cause: str            # what set its issue clock: "order", "operand", "pipe", "barrier", "wgmma", "copy", "fence"
    after: Optional[tuple]  # the (group, iteration, pos) that held it, when another instruction did


class Replay:
    """Both warp groups running their steady-state iterations, tile after tile."""

    def __init__(self, steps: Dict[int, List[Step]], ldg_latency: int, iterations: int = ITERATIONS):
        self.steps = steps
        self.ldg_latency = ldg_latency
        self.iterations = iterations
        self.pipes: Dict[str, Pipe] = {}
        self.records: Dict[tuple, Record] = {}
        self.users = {b: {g for g, st in steps.items() for s in st if s.instr.op.startswith("BAR") and barrier_id(s) == b}
                      for b in {barrier_id(s) for st in steps.values() for s in st if s.instr.op.startswith("BAR")}}

    def pipe(self, name: str) -> Pipe:
        return self.pipes.setdefault(name, Pipe())

    def run(self) -> None:
        st = {g: {"it": 0, "pos": 0, "next": 0, "ready": {}, "writer": {}, "mma": [], "mma_last": None, "copies": [],
                  "groups": [(-10 ** 6, None), (-10 ** 6, None)], "arrivals": {}, "mem": (0, None), "last": None}
              for g in self.steps}
        arrivals: Dict[Tuple[int, int], Dict[int, Tuple[int, tuple]]] = {}  # (barrier, generation) -> group -> arrival
        while True:
            live = [g for g in st if st[g]["it"] < self.iterations]
            if not live:
                return
            progressed = False
            for g in sorted(live, key=lambda g: st[g]["next"]):
                if self.step(g, st[g], arrivals):
                    progressed = True
                    break
            if not progressed:
                raise RuntimeError("the two warp groups wait for each other: barrier generations do not match")

    def step(self, g: int, s: dict, arrivals) -> bool:
        steps = self.steps[g]
        k = steps[s["pos"]]
        me = (g, s["it"], s["pos"])
        t, cause, after = s["next"], "order", s["last"]

        def later(t2, c, a):
            nonlocal t, cause, after
            if t2 > t:
                t, cause, after = t2, c, a

        runs = k.guard is not False
        op = k.instr.op
        if runs:
            for r in k.srcs:
                if r in s["ready"] and not (k.cls == "wgmma" and r in k.dests):
                    later(s["ready"][r], "operand", s["writer"].get(r))
        # Waits on other work. A barrier generation is this group's n-th arrival at it; a
        # BAR.SYNC passes when every group using the barrier has arrived for that generation.
        if op.startswith("BAR"):
            b = barrier_id(k)
            key = (b, s["arrivals"].get(b, 0))
            gen = arrivals.setdefault(key, {})
            gen[g] = (t, me)
            if op.startswith("BAR.SYNC"):
                if set(gen) != self.users.get(b, {g}):
                    return False  # blocked until the other group arrives
                last_t, last_who = max(gen.values(), key=lambda p: p[0])
                later(last_t + LAT_BARRIER, "barrier", last_who if last_who[0] != g else after)
            s["arrivals"][b] = key[1] + 1
        if op.startswith("WARPGROUP.DEPBAR") and s["mma"]:
            done, who = max(s["mma"])
            later(done + LAT_WGMMA, "wgmma", who)
            s["mma"] = []
        if op.startswith("WARPGROUP.ARRIVE"):
            pending = [(v, s["writer"].get(r)) for r, v in s["ready"].items() if v > t]
            if pending:
                v, who = max(pending, key=lambda p: p[0])
                later(v, "operand", who)
        if op.startswith("DEPBAR") and runs:
            keep = int(operands(k.instr.args)[-1], 16)
            landed = s["groups"][: len(s["groups"]) - keep] if keep else s["groups"]
            if landed:
                v, who = max(landed, key=lambda p: p[0])
                later(v, "copy", who)
        if op.startswith("MEMBAR"):
            later(s["mem"][0] + LAT_MEMBAR, "fence", s["mem"][1])
        # Issue: one slot, and the pipe the class uses.
        pipe, hold, lat = self.timing(k, runs)
        while True:
            t0 = self.pipe("issue").free_from(t, 1)
            if t0 > t:  # an issue slot taken by the other group's warp: kept on this group's own order
                t, cause, after = t0, "issue", s["last"] if cause == "order" else after
            t1 = self.pipe(pipe).free_from(t0, hold) if pipe else t0
            if t1 == t0:
                break
            held_by = self.pipe(pipe).last_owner_before(t1)
            if pipe != "tensor" and held_by is not None and held_by[0] != g:
                held_by = s["last"]  # contention with the other warp on a sub-partition pipe: stays on this group's path
            t, cause, after = t1, "pipe", held_by
        self.pipe("issue").take(t, 1, me)
        if pipe:
            self.pipe(pipe).take(t, hold, me)
        done = t + lat
        if k.cls in ("shared load", "shared store") and runs:
            nbytes = 32 * {".128": 16, ".64": 8}.get(next((w for w in (".128", ".64") if w in op), ""), 4)
            d = max(1, nbytes * SUBPARTITIONS // SHARED_BYTES_PER_CLK)
            ts = self.pipe("shared").free_from(t, d)
            self.pipe("shared").take(ts, d, me)
            done = ts + d + (LAT_SHARED if k.cls == "shared load" else 0)
            s["mem"] = max(s["mem"], (ts + d, me))
        if k.cls == "wgmma":
            clk, _ = wgmma_clk(op)
            ts = self.pipe("tensor").free_from(t + 1, clk)
            self.pipe("tensor").take(ts, clk, me)
            s["mma"].append((ts + clk, me))
            done = ts + clk + LAT_WGMMA
        if k.cls == "cp.async" and runs:
            s["copies"].append((t, me))
        if op.startswith("LDGDEPBAR"):
            last = max(s["copies"]) if s["copies"] else (t, me)
            s["groups"].append((last[0] + LAT_COPY, last[1]))
            s["copies"] = []
        if k.cls == "global load" and runs:
            s["mem"] = max(s["mem"], (done, me))
        if runs:
            for r in k.dests:
                s["ready"][r] = done
                s["writer"][r] = me
        self.records[me] = Record(g, s["it"], s["pos"], t, cause, after)
        s["last"] = me
        s["next"] = t + 1 + (LAT_BRANCH if k.taken else 0)
        s["pos"] += 1
        if s["pos"] == len(steps):
            s["pos"] = 0
            s["it"] += 1
        return True

    def timing(self, k: Step, runs: bool) -> Tuple[Optional[str], int, int]:
        """The pipe an instruction holds, for how many clocks, and its result latency."""
        c = k.cls
        if c == "MUFU":
            return "mufu", MUFU_CLK, LAT_MUFU
        if c == "FP32":
            return "fp32", FP32_CLK, LAT_FIXED
        if c == "ALU":
            return "alu", ALU_CLK, LAT_FIXED
        if c == "conversion":
            return "conv", CONV_CLK, LAT_CONV
        if c == "uniform":
            return "uniform", UNIFORM_CLK, LAT_FIXED
        if c in ("shared load", "shared store", "cp.async"):
            return "mio", MIO_CLK, 0
        if c == "global load":
            return "mio", MIO_CLK, self.ldg_latency
        if c == "shuffle":
            return "mio", MIO_CLK, LAT_SHFL
        if c == "constant":
            return ("uniform", UNIFORM_CLK, LAT_CONST) if k.instr.op.startswith("U") else ("mio", MIO_CLK, LAT_CONST)
        if k.instr.op.startswith("FENCE"):
            return None, 1, LAT_FENCE
        return None, 1, 0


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


def describe_traits(k: report.Kernel, demangled: str) -> Dict[str, str]:
    """The instance's element types, page variant and mask from its name."""
    args = template_args(demangled)
    types = [a.replace("cutlass::", "") for a in args if re.search(r"_t$|float|half|bfloat", a)]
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


def steady_steps(ins, group: int, fp8: bool) -> Tuple[Optional[Dict[str, List[Step]]], str, str]:
    """Decoded steady-state iterations (rescale skipped and run) of one warp group."""
    found, why = report.steady_paths(ins, group, fp8)
    if found is None:
        return None, why, ""
    head, tail = found.loop
    out = {}
    for kind, path in (("skipped", found.skipped), ("run", found.run)):
        frame, _ = loop_frame(ins, head, tail, path)
        guards = middle_tile_guards(ins, path, frame)[1] if frame else [None] * len(path)
        out[kind] = decode(ins, path, guards)
    branches = []
    for s in out["skipped"]:
        x = s.instr
        if x.target is not None and x.pred is not None and x is not ins[tail]:
            branches.append(f"{x.addr:#x} {'jumps' if s.taken else 'falls through'}")
    desc = (f"loop {ins[head].addr:#x}..{ins[tail].addr:#x}, {found.frame}; {len(found.skipped)} instructions "
            f"({len(found.run)} with the rescale); branches: " + ", ".join(branches))
    return out, "", desc


def instances(kernels: List[report.Kernel], names: Dict[str, str]) -> List[Instance]:
    """Every kernel with warp-group MMAs is an attention instance."""
    out = []
    for k in kernels:
        if not k.counts.get("HGMMA"):
            continue
        inst = Instance(k, describe_traits(k, names[k.mangled]))
        fp8 = "e4m3" in inst.traits["cache"]
        for g in (0, 1):
            st, why, desc = steady_steps(k.sass, g, fp8)
            if st is None:
                inst.why.append(why)
                continue
            inst.paths[g] = desc
            for kind in ("skipped", "run"):
                inst.steps.setdefault(kind, {})[g] = st[kind]
        out.append(inst)
    return out


@dataclass
class Period:
    cycles: float
    chain: List[Tuple[int, str, int]]  # (group, step label, cycles) along the critical path of one period
    tensor: int                         # tensor-pipe clocks of one tile (both groups)
    flops: int


def period(inst: Instance, kind: str, ldg_latency: int) -> Period:
    """Cycles between tiles when both groups replay their steady iterations, and the critical path."""
    steps = inst.steps[kind]
    labels = {g: regions(st) for g, st in steps.items()}
    rp = Replay(steps, ldg_latency)
    rp.run()
    starts = [rp.records[(0, it, 0)].issue for it in range(ITERATIONS)]
    span = 4
    cyc = (starts[-1] - starts[-1 - span]) / span
    # Critical path: back from the last iteration's first instruction of warp group 0 over one period.
    chain: List[Tuple[int, str, int]] = []
    cur = (0, ITERATIONS - 1, 0)
    stop = starts[-2]
    while cur is not None and rp.records[cur].issue > stop:
        r = rp.records[cur]
        prev = r.after if r.after is not None else None
        if prev is None or prev not in rp.records:
            break
        t_prev = rp.records[prev].issue
        lab = labels[prev[0]][steps[prev[0]][prev[2]].region]
        dt = r.issue - max(t_prev, stop)
        if chain and chain[-1][0] == prev[0] and chain[-1][1] == lab:
            chain[-1] = (prev[0], lab, chain[-1][2] + dt)
        else:
            chain.append((prev[0], lab, dt))
        cur = prev
    chain.reverse()
    tensor = sum(wgmma_clk(s.instr.op)[0] for st in steps.values() for s in st if s.cls == "wgmma")
    flops = sum(wgmma_flops(s.instr.op) for st in steps.values() for s in st if s.cls == "wgmma")
    return Period(cyc, chain, tensor, flops)


def class_counts(steps: List[Step]) -> Dict[str, int]:
    out: Dict[str, int] = {}
    for s in steps:
        key = s.cls if s.guard is not False else s.cls + " (off)"
        out[key] = out.get(key, 0) + 1
    return out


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


def lookup_latency(inst: Instance, page: int) -> int:
    """Expected latency of a tile's block-table lookups: a thread's entries come from a
    line already read (L1) unless the tile starts a new 128-byte line of entries."""
    if inst.traits["pages"] == "page 64" and page == TILE_KEYS:
        entries_per_tile = 1.0
    else:
        entries_per_tile = TILE_KEYS / page if page < TILE_KEYS else TILE_KEYS / page
    lines_per_tile = entries_per_tile * 4 / 128
    miss = min(1.0, lines_per_tile) if page < TILE_KEYS else lines_per_tile
    return round(LAT_L1 + min(1.0, miss) * (LAT_L2 - LAT_L1))


def pick(insts: List[Instance], case: Case) -> Optional[Instance]:
    """The non-causal instance whose traits match the case."""
    want = dict(case.select)
    want.setdefault("sparse", "no")
    for i in insts:
        if i.traits["causal"] in ("false", "?") and all(i.traits.get(k) == v for k, v in want.items()) and "skipped" in i.steps \
                and len(i.steps["skipped"]) == 2:
            return i
    return None


@dataclass
class CaseResult:
    case: Case
    inst: Optional[Instance]
    chain: float = 0.0
    hbm: float = 0.0
    l2_load: float = 0.0
    tensor: float = 0.0
    time: float = 0.0
    tbs: float = 0.0
    tflops: float = 0.0
    limit_time: float = 0.0
    limit_text: str = ""
    bound: str = ""


def evaluate(case: Case, inst: Optional[Instance], periods: Dict[tuple, Period]) -> CaseResult:
    res = CaseResult(case, inst)
    if inst is None:
        return res
    lat = lookup_latency(inst, case.page)
    key = (inst.kernel.mangled, "skipped", lat)
    if key not in periods:
        periods[key] = period(inst, "skipped", lat)
    p = periods[key]
    rows = case.heads * case.tokens
    m_blocks = math.ceil(rows / 64) if not case.sparse_rows else math.ceil(case.heads / 64)
    tile_bytes = TILE_KEYS * case.row_bytes
    hbm_per_clk = HBM_TBS * 1e12 / SMS / (CLOCK_GHZ * 1e9)
    l2_per_clk = L2_TBS * 1e12 / SMS / (CLOCK_GHZ * 1e9)
    res.chain = p.cycles
    res.hbm = tile_bytes / m_blocks / hbm_per_clk       # each query tile of the sequence reads the key tile; HBM sees it once
    res.tensor = p.tensor
    res.time = max(res.chain, res.hbm)
    res.bound = "HBM" if res.hbm >= res.chain else "chain"
    res.l2_load = tile_bytes / l2_per_clk / res.time
    clk = CLOCK_GHZ * 1e9
    # Cache bytes of the sequence read per second: every SM finishes one block-tile per `time`,
    # and m_blocks block-tiles cover one key tile.
    res.tbs = tile_bytes * SMS * clk / (res.time * m_blocks) / 1e12
    useful_rows = rows if not case.sparse_rows else case.heads
    flops_per_tile_row = 2 * TILE_KEYS * (576 + 512)
    res.tflops = flops_per_tile_row * useful_rows / m_blocks * SMS * clk / res.time / 1e12
    res.limit_time = max(res.hbm, res.tensor)
    res.limit_text = "HBM" if res.hbm >= res.tensor else "tensor"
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", help="the device build's extension module (.so)")
    parser.add_argument("--root", help="a source tree whose python/quirl holds the device build (default: this one)")
    parser.add_argument("--detail", action="store_true", help="also print each instance's instruction classes and path")
    args = parser.parse_args()
    module, root = find_module(args)
    load_barrier_names(root)
    kernels = report.parse(module)
    names = report.demangle([k.mangled for k in kernels])
    insts = instances(kernels, names)

    print("PER-TILE CYCLE MODEL (a model from the SASS, not a measurement: the GPU benchmark is the measurement of record)")
    print(f"module: {module}")
    print("\nassumptions:")
    for name, value, what in ASSUMPTIONS:
        print(f"  {name:<14} {value:<60} {what}")

    periods: Dict[tuple, Period] = {}
    print("\ninstances (steady-state tile, page-64 lookups from L1; cycles per 64-key tile, rescale skipped / run):")
    print(f"  {'instance':<70} {'WG0 instr':>10} {'WG1 instr':>10} {'tensor':>7} {'period':>13}")
    for inst in insts:
        if len(inst.steps.get("skipped", {})) != 2:
            print(f"  {short(inst):<70} steady-state loops not found: {'; '.join(inst.why)}")
            continue
        lat = lookup_latency(inst, 64)
        ps = {}
        for kind in ("skipped", "run"):
            key = (inst.kernel.mangled, kind, lat)
            periods.setdefault(key, period(inst, kind, lat))
            ps[kind] = periods[key]
        n = {g: f"{len(inst.steps['skipped'][g])}/{len(inst.steps['run'][g])}" for g in (0, 1)}
        print(f"  {short(inst):<70} {n[0]:>10} {n[1]:>10} {ps['skipped'].tensor:>7} "
              f"{ps['skipped'].cycles:>6.0f}/{ps['run'].cycles:<6.0f}")
        if args.detail:
            for g in (0, 1):
                print(f"      WG{g} path: {inst.paths[g]}")
                counts = class_counts(inst.steps["skipped"][g])
                print(f"      WG{g} classes: " + ", ".join(f"{c} {counts[c]}" for c in CLASS_ORDER + sorted(counts) if c in counts
                                                       and not (c in CLASS_ORDER and False)) )

    # Critical path of the first instance of each cache type (page 64, non-causal).
    shown = set()
    for inst in insts:
        if len(inst.steps.get("skipped", {})) != 2 or inst.traits["causal"] != "false" or inst.traits["pages"] != "page 64":
            continue
        kind_key = (inst.traits["cache"] == inst.traits["element"], inst.traits["sparse"], inst.traits["block_scaled"])
        if kind_key in shown or inst.traits["element"] != "bfloat16_t":
            continue
        shown.add(kind_key)
        p = periods[(inst.kernel.mangled, "skipped", lookup_latency(inst, 64))]
        print(f"\ncritical path of one tile, {short(inst)} (rescale skipped): {p.cycles:.0f} cycles, tensor work {p.tensor}")
        for g in (0, 1):
            print(f"  WG{g} path: {inst.paths[g]}")
        for g, label, dt in p.chain:
            print(f"  {dt:>6}  WG{g}  {label}")

    print("\ncases (non-causal, long sequences, all SMs busy; time per tile = max(chain, HBM); limit = max(HBM, tensor)):")
    print(f"  {'case':<56} {'chain':>6} {'HBM':>6} {'tensor':>6} {'bound':>6} {'TB/s':>6} {'TFLOPS':>7} "
          f"{'of limit':>9} {'limit':>7} {'L2 load':>8} {'vs bf16':>8}")
    results: Dict[str, CaseResult] = {}
    for case in CASES:
        inst = pick(insts, case)
        r = evaluate(case, inst, periods)
        results[case.label] = r
        if inst is None:
            print(f"  {case.label:<56} instance not built")
            continue
        ratio = ""
        if case.reference and case.reference in results and results[case.reference].inst is not None:
            ref = results[case.reference]
            # Token rate: tiles of keys per second, per query tile.
            ratio = f"{ref.time / r.time:.2f}x"
        print(f"  {case.label:<56} {r.chain:>6.0f} {r.hbm:>6.0f} {r.tensor:>6.0f} {r.bound:>6} {r.tbs:>6.2f} {r.tflops:>7.0f} "
              f"{r.limit_time / r.time:>8.0%} {r.limit_text:>7} {r.l2_load:>7.0%} {ratio:>8}")
    print("\n  chain: the replayed period (cycles per 64-key tile per SM); HBM: cycles the tile's new bytes need at "
          f"{HBM_TBS} TB/s over {SMS} SMs\n  (a key tile is shared by the query tiles of one sequence); tensor: the "
          "tile's wgmma clocks; TB/s: cache bytes read per second;\n  TFLOPS: useful FLOPs (real query rows, 576+512 "
          "channels); of limit: limit time / model time; vs bf16: float8 token rate over the 16-bit case's.")
    print("  pages of 1/16/256 use the any-page instance; their lookups' latency follows the block-table line reuse "
          f"(L1 {LAT_L1} or L2 {LAT_L2} clk).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
