"""The replay behind the per-tile cycle model (tile_model.py): instruction classes, the
decoded steady-state paths of both warp groups, and both groups running them tile after
tile on one SM sub-partition with their barriers, the shared tensor pipe and per-pipe
rates, and the critical path traced back through what held each instruction.

Every number comes from the Timing record the caller gives (tile_model.py's table of
assumptions); nothing here is a measurement.
"""

from __future__ import annotations

import math
import os
import re
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sass_control import Control, decode_control  # noqa: E402
from sass_predicates import destination_width, no_destination, operands  # noqa: E402


@dataclass(frozen=True)
class Timing:
    """Rates and latencies of the replay (see tile_model.ASSUMPTIONS)."""
    tensor_flop_per_clk: Dict[str, int]
    subpartitions: int
    mufu_clk: int
    fp32_clk: int
    alu_clk: int
    conv_clk: int
    uniform_clk: int
    mio_clk: int
    shared_bytes_per_clk: int
    lat_fixed: int
    lat_conv: int
    lat_mufu: int
    lat_shared: int
    lat_shfl: int
    lat_const: int
    lat_barrier: int
    lat_membar: int
    lat_fence: int
    lat_wgmma: int
    lat_branch: int
    lat_copy: int
    iterations: int
    control_bits: bool = True     # issue after the SASS's stall counts and scoreboard waits
    operands_on_port: bool = False  # wgmma shared-memory operand reads take the shared-memory port too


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
    if base in ("FADD", "FMUL", "FFMA", "HFMA2", "HADD2", "HMUL2"):
        return "FP32"  # HADD2.F32 (a half to float) runs on the FMA pipe as well
    if base in ("F2FP", "F2F", "I2F", "F2I", "I2FP"):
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


def wgmma_shape(op: str) -> Tuple[int, int, int, str]:
    """M, N, K and the operand type of a wgmma (no type suffix: float16)."""
    m = HGMMA_SHAPE.match(op)
    if not m:
        raise SystemExit(f"unknown wgmma shape in {op}: expected HGMMA.MxNxK.F32[.type]")
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4) or "F16"


def shape_name(op: str) -> str:
    mm, n, k, t = wgmma_shape(op)
    return f"{mm}x{n}x{k}.{t}"


def wgmma_clk(op: str, T: Timing) -> int:
    """Tensor-pipe clocks of one wgmma: its FLOPs at the operand type's rate."""
    mm, n, k, t = wgmma_shape(op)
    rate = T.tensor_flop_per_clk.get(t)
    if rate is None:
        raise SystemExit(f"no tensor rate assumed for wgmma operand type {t} ({op})")
    return math.ceil(2 * mm * n * k / rate)


ELEMENT_BYTES = {"BF16": 2, "F16": 2, "E4M3": 1, "E5M2": 1, "TF32": 4}


def wgmma_shared_bytes(k: "Step") -> int:
    """Bytes a wgmma reads from shared memory: B always, A unless it comes from registers."""
    mm, n, kk, t = wgmma_shape(k.instr.op)
    ops = operands(k.instr.args)
    a_in_registers = len(ops) > 1 and re.fullmatch(r"R\d+", ops[1]) is not None
    return (n + (0 if a_in_registers else mm)) * kk * ELEMENT_BYTES[t]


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
    control: Optional[Control] = None  # its control bits, when the SASS printed them
    barrier: Optional[int] = None  # a barrier named by a register: the number the loop's protocol gives it
    turn: int = 0                  # the pass of the period it belongs to (the loop in turns: its turn)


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
        ctrl = decode_control(x.control) if getattr(x, "control", None) is not None else None
        steps.append(Step(x, cls, guards[pos] if guards else None, dests, srcs, taken, control=ctrl))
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
    ops = [s.instr.op for s in group if s.guard is not False]
    parts = []
    shapes: Dict[str, int] = {}
    for o in ops:
        if o.startswith("HGMMA"):
            shapes[shape_name(o)] = shapes.get(shape_name(o), 0) + 1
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
        found = re.findall(r"static constexpr int (k\w+)\s*=\s*(\d+)", m.group(1))
        for name, value in found:
            if name.endswith("0"):  # the first of a pair (+ turn or + group): the second is named after it
                BARRIER_NAMES.setdefault(int(value) + 1, f"{name} + 1")
        for name, value in found:
            BARRIER_NAMES[int(value)] = name


def barrier_id(s: Step) -> Union[int, str]:
    """The barrier's number, or the register that holds it (a barrier chosen at run time, such
    as one per turn: all barriers named by that register pair up as one, arrival by arrival)."""
    if s.barrier is not None:
        return s.barrier
    ops = operands(s.instr.args)
    v = ops[0] if ops else "0x0"
    if re.fullmatch(r"U?R\d+", v):
        return v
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
        return "wgmma batch"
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

    def free_slots(self, t: int, n: int) -> List[int]:
        """The first n free clocks from t (not necessarily adjacent)."""
        out: List[int] = []
        while len(out) < n:
            if t >= len(self.busy):
                self.busy.extend(bytearray(len(self.busy)))
            if not self.busy[t]:
                out.append(t)
            t += 1
        return out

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


def carried_hand_offs(steps: Dict[int, List[Step]]) -> List[Tuple[Union[int, str], int]]:
    """(barrier, group) of every hand-off across periods: one group only arrives at the
    barrier, the other only syncs on it, and the sync's pass comes before the arrival's, so
    that an arrival is taken by the next period's sync (in the loop in turns, a group hands
    the next round's first tile over in the round's last turn)."""
    ops: Dict[Union[int, str], Dict[int, Dict[str, int]]] = {}
    for g, st in steps.items():
        for s in st:
            if s.instr.op.startswith("BAR"):
                kind = "arrive" if s.instr.op.startswith("BAR.ARV") else "sync"
                first = ops.setdefault(barrier_id(s), {}).setdefault(g, {})
                first.setdefault(kind, s.turn)
    carried = []
    for b, by_group in ops.items():
        arriving = [g for g, k in by_group.items() if set(k) == {"arrive"}]
        syncing = [g for g, k in by_group.items() if set(k) == {"sync"}]
        if len(arriving) == 1 and len(syncing) == 1 and by_group[syncing[0]]["sync"] < by_group[arriving[0]]["arrive"]:
            carried.append((b, arriving[0]))
    return carried


class Replay:
    """Both warp groups running their steady-state iterations, tile after tile."""

    def __init__(self, steps: Dict[int, List[Step]], timing: Timing, ldg_latency: int):
        self.steps = steps
        self.T = timing
        self.ldg_latency = ldg_latency
        self.iterations = timing.iterations
        self.pipes: Dict[str, Pipe] = {}
        self.records: Dict[tuple, Record] = {}
        self.tensor_busy: List[Tuple[int, int]] = []  # tensor-pipe intervals of both groups
        self.users = {b: {g for g, st in steps.items() for s in st if s.instr.op.startswith("BAR") and barrier_id(s) == b}
                      for b in {barrier_id(s) for st in steps.values() for s in st if s.instr.op.startswith("BAR")}}
        self.seeds = carried_hand_offs(steps)

    def pipe(self, name: str) -> Pipe:
        return self.pipes.setdefault(name, Pipe())

    def run(self) -> None:
        st = {g: {"it": 0, "pos": 0, "next": 0, "ready": {}, "writer": {}, "open": [], "batches": [], "acc": set(), "copies": [],
                  "groups": [(-10 ** 6, None), (-10 ** 6, None)], "arrivals": {}, "mem": (0, None), "last": None, "sb": {}}
              for g in self.steps}
        arrivals: Dict[Tuple[int, int], Dict[int, Tuple[int, tuple]]] = {}  # (barrier, generation) -> group -> arrival
        for b, g in self.seeds:
            # The period before the first: its arrival at b, which a sync early in this one takes.
            arrivals[(b, 0)] = {g: (-10 ** 6, None)}
            st[g]["arrivals"][b] = 1
        while True:
            live = [g for g in st if st[g]["it"] < self.iterations]
            if not live:
                return
            # A group that has run its tiles goes on into the next one while the other
            # still waits for an arrival of it (a barrier late in the other's iteration).
            ahead = [g for g in st if self.iterations <= st[g]["it"] <= self.iterations + 1]
            progressed = False
            for g in sorted(live, key=lambda g: st[g]["next"]) + ahead:
                if self.step(g, st[g], arrivals):
                    progressed = True
                    break
            if not progressed:
                raise RuntimeError("the two warp groups wait for each other: their barrier generations do not pair up")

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
        ctrl = k.control if self.T.control_bits else None
        if runs:
            for r in k.srcs:
                if r in s["ready"] and not (k.cls == "wgmma" and r in k.dests):
                    later(s["ready"][r], "operand", s["writer"].get(r))
        if ctrl is not None:
            # The wait mask: every scoreboard named is clear (all its pending writes or reads done),
            # whether or not the instruction runs.
            for b in ctrl.wait:
                if s["sb"].get(b):
                    v, who = max(s["sb"][b], key=lambda p: p[0])
                    later(v, "scoreboard", who)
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
                later(last_t + self.T.lat_barrier, "barrier", last_who if last_who[0] != g else after)
            s["arrivals"][b] = key[1] + 1
        if op.startswith("WARPGROUP.DEPBAR"):
            # Waits until at most N committed batches (closed by an MMA marked gsb0) are in flight.
            keep = int(operands(k.instr.args)[-1], 16)
            batches = s["batches"]
            waited, s["batches"] = (batches[: len(batches) - keep], batches[len(batches) - keep:]) if keep else (batches, [])
            if waited:
                done, who = max(max(b) for b in waited)
                later(done + self.T.lat_wgmma, "wgmma", who)
        if op.startswith("WARPGROUP.ARRIVE"):
            # The fence orders the warp's register writes before the MMAs read them
            # (accumulators of batches in flight are the MMAs' own and do not count).
            pending = [(v, s["writer"].get(r)) for r, v in s["ready"].items() if v > t and r not in s["acc"]]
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
            later(s["mem"][0] + self.T.lat_membar, "fence", s["mem"][1])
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
            d = self.shared_clocks(op)
            ts = self.pipe("shared").free_from(t, d)
            self.pipe("shared").take(ts, d, me)
            done = ts + d + (self.T.lat_shared if k.cls == "shared load" else 0)
            s["mem"] = max(s["mem"], (ts + d, me))
        read_done = done  # when the sources are read (its read scoreboard clears)
        if k.cls in ("shared load", "shared store") and runs:
            read_done = ts + d
        elif pipe == "mio":
            read_done = t + hold
        if k.cls == "wgmma":
            end = self.tensor_issue(k, t + 1, me)
            s["open"].append((end, me))
            if "gsb0" in k.instr.args:
                s["batches"].append(s["open"])
                s["open"] = []
            done = end + self.T.lat_wgmma
            s["acc"].update(k.dests)
        if k.cls == "cp.async" and runs:
            s["copies"].append((t, me))
        if op.startswith("LDGDEPBAR"):
            last = max(s["copies"]) if s["copies"] else (t, me)
            s["groups"].append((last[0] + self.T.lat_copy, last[1]))
            s["copies"] = []
            done = s["groups"][-1][0]  # its scoreboard counts the group until it lands
        if k.cls == "global load" and runs:
            s["mem"] = max(s["mem"], (done, me))
        if runs:
            for r in k.dests:
                s["ready"][r] = done
                s["writer"][r] = me
                if k.cls != "wgmma":
                    s["acc"].discard(r)
        if ctrl is not None:
            for b in ctrl.wait:
                s["sb"][b] = []
            # A predicated-off instruction sets and clears its scoreboards at once.
            if ctrl.write is not None:
                s["sb"].setdefault(ctrl.write, []).append((done if runs else t + 1, me))
            if ctrl.read is not None:
                s["sb"].setdefault(ctrl.read, []).append((read_done if runs else t + 1, me))
        self.records[me] = Record(g, s["it"], s["pos"], t, cause, after)
        s["last"] = me
        # The stall count: clocks before the warp's next instruction may issue.
        stall = max(1, ctrl.stall) if ctrl is not None else 1
        s["next"] = t + stall + (self.T.lat_branch if k.taken else 0)
        s["pos"] += 1
        if s["pos"] == len(steps):
            s["pos"] = 0
            s["it"] += 1
        return True

    def shared_clocks(self, op: str) -> int:
        """Port clocks of one warp's shared access, scaled to the SM (one warp per sub-partition)."""
        nbytes = 32 * {".128": 16, ".64": 8}.get(next((w for w in (".128", ".64") if w in op), ""), 4)
        return max(1, nbytes * self.T.subpartitions // self.T.shared_bytes_per_clk)

    def tensor_issue(self, k: Step, t: int, me: tuple) -> int:
        """Puts a wgmma on the tensor pipe from clock t; returns when it finishes. With the
        operands on the shared-memory port, its shared operand bytes take port clocks from its
        start (first free ones, shared with LDS/STS), and it cannot finish before the last."""
        clk = wgmma_clk(k.instr.op, self.T)
        port = math.ceil(wgmma_shared_bytes(k) / self.T.shared_bytes_per_clk) if self.T.operands_on_port else 0
        tensor, shared = self.pipe("tensor"), self.pipe("shared")
        while True:
            ts = tensor.free_from(t, clk)
            slots = shared.free_slots(ts, port)
            end = max(ts + clk, slots[-1] + 1 if slots else 0)
            if tensor.free_from(ts, end - ts) == ts:
                break
            t = ts + 1
        tensor.take(ts, end - ts, me)
        for c in slots:
            shared.take(c, 1, me)
        self.tensor_busy.append((ts, end))
        return end

    def timing(self, k: Step, runs: bool) -> Tuple[Optional[str], int, int]:
        """The pipe an instruction holds, for how many clocks, and its result latency."""
        c = k.cls
        if c == "MUFU":
            return "mufu", self.T.mufu_clk, self.T.lat_mufu
        if c == "FP32":
            return "fp32", self.T.fp32_clk, self.T.lat_fixed
        if c == "ALU":
            return "alu", self.T.alu_clk, self.T.lat_fixed
        if c == "conversion":
            return "conv", self.T.conv_clk, self.T.lat_conv
        if c == "uniform":
            return "uniform", self.T.uniform_clk, self.T.lat_fixed
        if c in ("shared load", "shared store", "cp.async"):
            return "mio", self.T.mio_clk, 0
        if c == "global load":
            return "mio", self.T.mio_clk, self.ldg_latency
        if c == "shuffle":
            return "mio", self.T.mio_clk, self.T.lat_shfl
        if c == "constant":
            return ("uniform", self.T.uniform_clk, self.T.lat_const) if k.instr.op.startswith("U") else ("mio", self.T.mio_clk, self.T.lat_const)
        if k.instr.op.startswith("FENCE"):
            return None, 1, self.T.lat_fence
        return None, 1, 0


@dataclass
class Period:
    cycles: float
    chain: List["ChainStep"]            # the critical path of one period
    tensor: int                         # tensor-pipe clocks of one tile (both groups)
    flops: int
    tiles: int = 1                      # tiles one iteration of the loops handles


def replay_period(steps: Dict[int, List[Step]], T: Timing, ldg_latency: int) -> Period:
    """Cycles between tiles when both groups replay their steady iterations, and the critical path."""
    labels = {g: regions(st) for g, st in steps.items()}
    rp = Replay(steps, T, ldg_latency)
    rp.run()
    starts = [rp.records[(0, it, 0)].issue for it in range(T.iterations)]
    span = 4
    cyc = (starts[-1] - starts[-1 - span]) / span
    chain = critical_cycle(rp, steps, labels)
    tensor = sum(wgmma_clk(s.instr.op, T) for st in steps.values() for s in st if s.cls == "wgmma")
    flops = sum(wgmma_flops(s.instr.op) for st in steps.values() for s in st if s.cls == "wgmma")
    return Period(cyc, chain, tensor, flops)


@dataclass
class ChainStep:
    group: int
    label: str     # the region of the group's iteration the critical path runs through
    cycles: int
    tensor: int    # clocks the tensor pipe is busy (either group) meanwhile


def critical_cycle(rp: Replay, steps: Dict[int, List[Step]], labels: Dict[int, List[str]]) -> List[ChainStep]:
    """The critical path over one tile: from warp group 0's last instruction, back through
    what held each instruction, until the walk meets the same instruction one tile earlier;
    the stretch between the two is the loop's critical cycle, as steps (group, region, cycles),
    starting at the earliest instruction of warp group 0's iteration on it."""
    last = rp.iterations - 1
    cur: Optional[tuple] = (0, last, len(steps[0]) - 1)
    walk = []
    while cur is not None and cur in rp.records:
        walk.append(cur)
        cur = rp.records[cur].after
    seen: Dict[Tuple[int, int], int] = {}
    cycle: List[tuple] = []
    for idx, node in enumerate(walk):
        if node[1] > last - 2:
            continue  # let the walk settle onto the cycle first
        key = (node[0], node[2])
        if key in seen and walk[seen[key]][1] == node[1] + 1:
            cycle = walk[seen[key]:idx + 1]  # latest first
            break
        seen.setdefault(key, idx)
    if not cycle:
        return []
    cycle.reverse()  # earliest first; the first and last nodes are the same instruction, one tile apart
    nodes = cycle[:-1]
    starts = [i for i, n in enumerate(nodes) if n[0] == 0]
    first = min(starts, key=lambda i: (nodes[i][2], nodes[i][1])) if starts else 0
    order = nodes[first:] + [(n[0], n[1] + 1, n[2]) for n in nodes[:first]]
    order.append((order[0][0], order[0][1] + 1, order[0][2]))
    steps_out: List[ChainStep] = []
    for a, b in zip(order, order[1:]):
        t0, t1 = rp.records[a].issue, rp.records[b].issue
        busy = sum(max(0, min(e, t1) - max(st, t0)) for st, e in rp.tensor_busy)
        label = labels[a[0]][steps[a[0]][a[2]].region]
        if steps_out and steps_out[-1].group == a[0] and steps_out[-1].label == label:
            steps_out[-1].cycles += t1 - t0
            steps_out[-1].tensor += busy
        else:
            steps_out.append(ChainStep(a[0], label, t1 - t0, busy))
    return steps_out


def class_counts(steps: List[Step]) -> Dict[str, int]:
    """Instructions of a path by class, in CLASS_ORDER; wgmma by shape; those a middle tile
    issues with a false guard counted apart ("(off)")."""
    out: Dict[str, int] = {}
    for s in steps:
        key = f"wgmma {shape_name(s.instr.op)}" if s.cls == "wgmma" else s.cls
        if s.guard is False:
            key += " (off)"
        out[key] = out.get(key, 0) + 1
    rank = {c: i for i, c in enumerate(CLASS_ORDER)}
    return dict(sorted(out.items(), key=lambda kv: (rank.get(kv[0].split(" (")[0].split(" ")[0] if kv[0].startswith("wgmma")
                                                              else kv[0].replace(" (off)", ""), len(rank)), kv[0])))


