"""Which branches of a tile loop a middle tile takes, read from the SASS itself.

A tile loop counts its tile index down (or up) to a bound that does not change
during the loop; its back edge compares the two. A tile in the middle of a
long entry is far from that bound and from every other value the loop does
not change: a guard such as "tile - 2 >= first tile" (the copy of the tile two
ahead) holds, "tile == first tile" (the entry's last tile) does not. This
module evaluates the integer and predicate instructions of a path through the
loop on that assumption (values are a register's value at the loop head plus a
constant, or unknown) and says whether the path's branch decisions agree with
it. Any guard it cannot decide (a loaded value, a float, an unknown relation)
is left to the caller's content rules.

middle_tile_paths follows only the branch directions a middle tile can take while
it enumerates the loop's paths, so that a loop with many guards the tile decides
is not enumerated in full; a branch around a stretch of plain integer work that it
cannot decide (a guard on loaded data, such as a sparse slot's row address formed
only for a live slot) is followed on its longer side only, the values the two
sides leave different taken as unknown after it: every path rule keeps the
longest of paths that differ in such work alone.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Set, Tuple

# A value: (register name at the loop head, or "" for a constant, offset); None is unknown.
Value = Optional[Tuple[str, int]]

REGISTER = re.compile(r"^(U?R(?:\d+|Z))$")
PREDICATE = re.compile(r"^!?U?P(?:\d+|T)$")
COMPARISONS = ("LT", "LE", "GT", "GE", "EQ", "NE")


@dataclass
class Frame:
    """The loop's counter (a register at the loop head), its bound, and on which
    side of the bound the counter lives while the loop runs (+1 above, -1 below)."""

    counter: str
    bound: str
    side: int
    invariant: Set[str]

    def describe(self) -> str:
        return f"counter {self.counter} {'above' if self.side > 0 else 'below'} its bound {self.bound or 'constant'}"


def operands(args: str) -> List[str]:
    """The comma-separated operands of an instruction, modifiers such as .reuse dropped."""
    return [a.strip().replace(".reuse", "") for a in args.split(",") if a.strip()]


def immediate(text: str) -> Optional[int]:
    """An integer immediate as a signed 32-bit value."""
    m = re.fullmatch(r"(-?)0x([0-9a-f]+)", text)
    if not m:
        return int(text) if re.fullmatch(r"-?\d+", text) else None
    v = int(m.group(2), 16)
    if v >= 1 << 31:
        v -= 1 << 32
    return -v if m.group(1) else v


def written_registers(ins: Sequence, first: int, last: int) -> Set[str]:
    """Registers and predicates that some instruction in [first, last] may write (the first
    operand, and the second one when it is a predicate, as the SASS prints them)."""
    out: Set[str] = set()
    for x in ins[first:last + 1]:
        ops = operands(x.args)
        if not ops or no_destination(x.op):
            continue
        d = ops[0].split(".")[0]
        out.add(d)
        m = re.fullmatch(r"(U?R)(\d+)", d)
        if m:
            out.update(f"{m.group(1)}{int(m.group(2)) + k}" for k in range(1, destination_width(x.op, ops[0])))
        if len(ops) > 1 and PREDICATE.match(ops[1].lstrip("!")):
            out.add(ops[1])
    return out


def destination_width(op: str, dest: str) -> int:
    """Registers a result occupies: 64-bit and wide results two, 128-bit loads four."""
    if ".128" in op:
        return 4
    return 2 if (".64" in op or "WIDE" in op or dest.endswith(".64")) else 1


def no_destination(op: str) -> bool:
    """Instructions whose first operand is not written."""
    return bool(re.match(r"(ST|LDGSTS|BRA|BAR|EXIT|WARPGROUP|DEPBAR|MEMBAR|FENCE|NOP|LDGDEPBAR|RED|CCTL|BSSY|BSYNC|WARPSYNC|"
                         r"HGMMA|CALL|RET|BPT|ERRBAR|ENDCOLLECTIVE)", op))


class PathEvaluation:
    """Integer and predicate values along one path of a loop, from the loop head."""

    def __init__(self, frame: Optional[Frame]):
        self.frame = frame
        self.values: Dict[str, Value] = {}
        self.preds: Dict[str, Optional[bool]] = {}
        self.pred_exprs: Dict[str, tuple] = {}  # predicate -> ("cmp", op, a, b) when set by one comparison

    # -- operands ----------------------------------------------------------------
    def value(self, text: str) -> Value:
        text = text.split(".")[0] if REGISTER.match(text.split(".")[0]) else text
        if text in ("RZ", "URZ"):
            return ("", 0)
        if REGISTER.match(text):
            return self.values.get(text, (text, 0))
        if text.startswith("c[") and "]" in text:
            return (text, 0)  # a kernel parameter: constant during the loop
        v = immediate(text)
        return ("", v) if v is not None else None

    def fork(self) -> "PathEvaluation":
        other = PathEvaluation(self.frame)
        other.values, other.preds, other.pred_exprs = dict(self.values), dict(self.preds), dict(self.pred_exprs)
        return other

    def merge(self, other: "PathEvaluation") -> None:
        """Keeps what both evaluations know alike; a value or predicate they disagree on becomes unknown."""
        for k in set(self.values) | set(other.values):
            if self.values.get(k, (k, 0)) != other.values.get(k, (k, 0)):
                self.values[k] = None
        for k in set(self.preds) | set(other.preds):
            if self.preds.get(k) != other.preds.get(k):
                self.preds[k] = None
        for k in set(self.pred_exprs) | set(other.pred_exprs):
            if self.pred_exprs.get(k) != other.pred_exprs.get(k):
                self.pred_exprs.pop(k, None)

    def pred(self, text: str) -> Optional[bool]:
        text = text.lstrip("@")
        neg = text.startswith("!")
        name = text.lstrip("!")
        if name in ("PT", "UPT"):
            v: Optional[bool] = True
        else:
            v = self.preds.get(name, None)
        return None if v is None else (v != neg)

    # -- comparisons ---------------------------------------------------------------
    def compare(self, op: str, a: Value, b: Value) -> Optional[bool]:
        if a is None or b is None:
            return None
        if a[0] == b[0]:
            d = a[1] - b[1]
            return {"LT": d < 0, "LE": d <= 0, "GT": d > 0, "GE": d >= 0, "EQ": d == 0, "NE": d != 0}[op]
        f = self.frame
        if f is None:
            return None
        if {a[0], b[0]} == {f.counter, f.bound}:
            side = f.side if a[0] == f.counter else -f.side  # a's side of b
            return {"LT": side < 0, "LE": side < 0, "GT": side > 0, "GE": side > 0, "EQ": False, "NE": True}[op]
        if f.counter in (a[0], b[0]) and (a[0] in f.invariant or b[0] in f.invariant or "" in (a[0], b[0])):
            # Far from every value the loop keeps: unequal, on an unknown side.
            return {"EQ": False, "NE": True}.get(op)
        return None

    # -- instructions ------------------------------------------------------------------
    def step(self, x) -> Optional[bool]:
        """Applies instruction x; returns its guard's value (True when unguarded)."""
        guard = True if x.pred is None else self.pred(x.pred)
        if guard is False:
            return False
        ops = operands(x.args)
        if not ops or no_destination(x.op):
            return guard
        parts = x.op.split(".")
        base = parts[0]
        if base in ("ISETP", "UISETP") and len(ops) >= 5 and "EX" not in parts:
            cmp = next((p for p in parts if p in COMPARISONS), None)
            comb = next((p for p in parts if p in ("AND", "OR", "XOR")), "AND")
            r = self.compare(cmp, self.value(ops[2]), self.value(ops[3])) if cmp else None
            c = self.pred(ops[4])
            result = combine(comb, r, c)
            self.set_pred(ops[0], result if guard else None, ("cmp", cmp, self.value(ops[2]), self.value(ops[3]), comb, ops[4]))
            self.set_pred(ops[1], None)
            return guard
        if base in ("PLOP3", "UPLOP3") and len(ops) >= 7:
            ins = [self.pred(o) for o in ops[2:5]]
            for dest, lut_text in ((ops[0], ops[5]), (ops[1], ops[6])):
                lut = immediate(lut_text)
                result = lut3(lut, ins) if lut is not None else None
                expr = None
                if lut is not None:
                    # The identity (or negation) of one non-constant input keeps that input's comparison.
                    free = [k for k, o in enumerate(ops[2:5]) if o.lstrip("!") not in ("PT", "UPT")]
                    if len(free) == 1:
                        src = ops[2 + free[0]]
                        on = lut3(lut, [v if k != free[0] else True for k, v in enumerate(ins)])
                        off = lut3(lut, [v if k != free[0] else False for k, v in enumerate(ins)])
                        if on is not None and off is not None and on != off:
                            e = self.pred_exprs.get(src.lstrip("!"))
                            negated = src.startswith("!") != (on is False)
                            expr = ("not", e) if negated and e else e
                self.set_pred(dest, result if guard else None, expr)
            return guard
        dest = ops[0].split(".")[0]
        if PREDICATE.match(dest):
            self.set_pred(dest, None)
            if len(ops) > 1:
                self.set_pred(ops[1], None)
            return guard
        new = self.arith(base, x.op, ops) if guard else None
        width = destination_width(x.op, ops[0])
        m = re.fullmatch(r"(U?R)(\d+)", dest)
        if m:
            self.values[dest] = new if width == 1 else None
            for k in range(1, width):
                self.values[f"{m.group(1)}{int(m.group(2)) + k}"] = None
        for o in ops[1:]:  # carry-out predicates of IADD3 and the like
            if PREDICATE.match(o) and o not in ("PT", "UPT"):
                self.set_pred(o, None)
        return guard

    def arith(self, base: str, op: str, ops: List[str]) -> Value:
        src = [o for o in ops[1:] if not PREDICATE.match(o)]
        if base in ("MOV", "UMOV", "R2UR") and src:
            return self.value(src[0])
        if base in ("IADD3", "UIADD3", "VIADD", "UIADD") and ".64" not in op and ".X" not in op:
            total: Value = ("", 0)
            for o in src:
                neg = o.startswith("-")
                v = self.value(o.lstrip("-"))
                if v is None or total is None:
                    return None
                if neg:
                    if v[0]:
                        return None
                    v = ("", -v[1])
                if v[0] and total[0]:
                    return None
                total = (v[0] or total[0], total[1] + v[1])
            return total
        if base in ("IMAD", "UIMAD") and len(src) == 3 and "WIDE" not in op and "HI" not in op and ".X" not in op:
            a, b, c = (self.value(o) for o in src)
            if a == ("", 0) or b == ("", 0):
                return c
            if b == ("", 1) and a is not None and c is not None and not (a[0] and c[0]):
                return (a[0] or c[0], a[1] + c[1])
        return None

    def set_pred(self, name: str, value: Optional[bool], expr=None) -> None:
        name = name.lstrip("!")
        if name in ("PT", "UPT"):
            return
        self.preds[name] = value
        if expr is None:
            self.pred_exprs.pop(name, None)
        else:
            self.pred_exprs[name] = expr


def combine(how: str, a: Optional[bool], b: Optional[bool]) -> Optional[bool]:
    if how == "AND":
        if a is False or b is False:
            return False
        return None if a is None or b is None else True
    if how == "OR":
        if a is True or b is True:
            return True
        return None if a is None or b is None else False
    return None if a is None or b is None else a != b


def lut3(lut: int, inputs: List[Optional[bool]]) -> Optional[bool]:
    """A three-input lookup table (bit 4a + 2b + c) over values some of which may be unknown."""
    results = set()
    for i in range(8):
        bits = [(i >> 2) & 1, (i >> 1) & 1, i & 1]
        if all(v is None or int(v) == bit for v, bit in zip(inputs, bits)):
            results.add(bool((lut >> i) & 1))
    return results.pop() if len(results) == 1 else None


def loop_frame(ins: Sequence, head: int, tail: int, path: List[int]) -> Tuple[Optional[Frame], str]:
    """The counter and bound of the loop [head, tail] from its back edge's comparison,
    evaluated along `path`; None and the reason when the back edge is not such a comparison."""
    ev = PathEvaluation(None)
    for i in path[:-1]:
        ev.step(ins[i])
    back = ins[tail]
    if back.pred is None:
        return None, "the back edge is not conditional"
    guard = back.pred.lstrip("@")
    expr = ev.pred_exprs.get(guard.lstrip("!"))
    negated = guard.startswith("!")
    while expr and expr[0] == "not":
        negated, expr = not negated, expr[1]
    if not expr or expr[0] != "cmp" or expr[4] != "AND" or expr[5] not in ("PT", "UPT"):
        return None, "the back edge's predicate is not one comparison"
    _, cmp, a, b, _, _ = expr
    written = written_registers(ins, head, tail)
    if a is None or b is None:
        return None, "the back edge compares values unknown at the loop head"
    if a[0] in written and b[0] not in written:
        counter, bound, step, cmp_side = a[0], b[0], a[1], 1
    elif b[0] in written and a[0] not in written:
        counter, bound, step, cmp_side = b[0], a[0], b[1], -1
    else:
        return None, "the back edge does not compare a loop-carried counter with a bound the loop keeps"
    # The side of the bound on which the loop continues (a against b, then counter against bound).
    if cmp in ("GT", "GE"):
        side = 1
    elif cmp in ("LT", "LE"):
        side = -1
    elif cmp == "NE":
        side = 1 if step < 0 else -1  # counting down to the bound from above, or up from below
    else:
        return None, f"the back edge continues on {cmp}"
    if negated:
        if cmp == "NE":
            return None, "the back edge continues on equality"
        side = -side
    side *= cmp_side
    invariant = {r for r in set(_registers(ins, head, tail)) if r not in written}
    return Frame(counter, bound, side, invariant), ""


def _registers(ins: Sequence, head: int, tail: int) -> List[str]:
    out = []
    for x in ins[head:tail + 1]:
        for o in operands(x.args):
            o = o.lstrip("-!|").split(".")[0]
            if REGISTER.match(o) or o.startswith("c["):
                out.append(o)
    return out


def branch_condition(ev: PathEvaluation, x, guard: Optional[bool]) -> Optional[bool]:
    """Whether a conditional branch is taken, given its guard's value: a BRA that also names a
    predicate operand (@!P0 BRA P1, target) is taken when both hold."""
    first = operands(x.args)[0] if x.args else ""
    if not PREDICATE.match(first):
        return guard
    return combine("AND", guard, ev.pred(first))


def middle_tile_guards(ins: Sequence, path: List[int], frame: Frame) -> Tuple[bool, List[Optional[bool]]]:
    """Whether a middle tile can take `path` (no branch decision contradicts a decided
    guard), and each instruction's guard value along it (None where undecided)."""
    ev = PathEvaluation(frame)
    guards: List[Optional[bool]] = []
    ok = True
    for pos, i in enumerate(path):
        x = ins[i]
        g = ev.step(x)
        guards.append(g)
        if x.target is not None and pos + 1 < len(path) and x.pred is not None:
            taken = path[pos + 1] != i + 1
            cond = branch_condition(ev, x, g)
            if cond is not None and taken != cond:
                ok = False
    return ok, guards


def first_loop_path(ins: Sequence, head: int, tail: int) -> Optional[List[int]]:
    """The loop's path that falls through every conditional branch it can (the first one
    a depth-first search finds), to read the loop's frame from."""
    found = middle_tile_paths(ins, head, tail, None, 1, stop_at=1)
    return found[0] if found else None


def middle_tile_paths(ins: Sequence, head: int, tail: int, frame: Optional[Frame], limit: int,
                      neutral: Optional[Callable] = None, stop_at: int = 0) -> Optional[List[List[int]]]:
    """Every path (instruction indices) from the loop head to its back edge that stays inside the
    loop and that a middle tile can take (with `frame`; None: every path), or None when there are
    more than `limit`. A branch that a middle tile's values decide is followed one way only; an
    undecided forward branch over a straight stretch of instructions that `neutral` accepts is
    followed by falling through (its longer side), the registers and predicates that stretch sets
    unknown after it. `stop_at`: return after that many paths."""
    index = {x.addr: i for i, x in enumerate(ins)}
    done: List[List[int]] = []
    stack = [(head, [], PathEvaluation(frame))]
    while stack:
        i, path, ev = stack.pop()
        while True:
            x = ins[i]
            path.append(i)
            g = ev.step(x)
            if i == tail:
                done.append(path)
                break
            if x.op == "EXIT" and x.pred is None:
                break
            if x.target is not None:
                j = index.get(x.target)
                leaves = j is None or not (head <= j <= tail) or j <= i
                if x.pred is None:
                    cond: Optional[bool] = True
                else:
                    cond = branch_condition(ev, x, g) if frame is not None else None
                if cond is True:
                    if leaves:
                        break
                    i = j
                    continue
                if cond is None and not leaves:
                    if neutral is not None and j > i + 1 and all(ins[k].target is None and neutral(ins[k])
                                                                 for k in range(i + 1, j)):
                        skipped = ev.fork()
                        for k in range(i + 1, j):
                            path.append(k)
                            ev.step(ins[k])
                        ev.merge(skipped)
                        i = j
                        continue
                    stack.append((j, list(path), ev.fork()))
            i += 1
        if stop_at and len(done) >= stop_at:
            return done
        if len(done) > limit:
            return None
    return done
