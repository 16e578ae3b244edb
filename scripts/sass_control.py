"""The control bits of sm_90 instructions: how long the compiler makes a warp stall after an
instruction, and which scoreboards the instruction sets and waits on.

cuobjdump -sass prints each 128-bit instruction as two 64-bit words, the low one after the
instruction and the high one on the next line. Bits 105..125 of the instruction (41..61 of
the high word) are its control bits:

  stall [4]   clocks before the warp's next instruction may issue
  yield [1]   the scheduler's hint to switch warps (not used by the model)
  write [3]   scoreboard set until the result is written (7: none)
  read  [3]   scoreboard set until the sources are read, so they may be overwritten (7: none)
  wait  [6]   one bit per scoreboard: the instruction waits until each is clear
  reuse [4]   operand reuse cache flags (not used by the model)

Variable-latency instructions (memory, MUFU, shuffles, conversions through the MIO) signal
their consumers through the scoreboards; fixed-latency ones rely on the stall counts.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Iterable, List, Optional, Tuple

NO_BARRIER = 7
CONTROL_SHIFT = 41  # bit 105 of the instruction, in its high word


@dataclass(frozen=True)
class Control:
    """The decoded control bits of one instruction."""
    stall: int
    yield_: bool
    write: Optional[int]  # scoreboard the result releases, None for none
    read: Optional[int]   # scoreboard the source read releases, None for none
    wait: Tuple[int, ...]  # scoreboards waited on before issue
    reuse: int

    def describe(self) -> str:
        parts = [f"stall {self.stall}"]
        if self.write is not None:
            parts.append(f"sets SB{self.write} on write")
        if self.read is not None:
            parts.append(f"sets SB{self.read} on read")
        if self.wait:
            parts.append("waits " + ",".join(f"SB{b}" for b in self.wait))
        return ", ".join(parts)


def decode_control(high: int) -> Control:
    """The control bits of an instruction from the high 64-bit word of its encoding."""
    c = high >> CONTROL_SHIFT
    write, read = (c >> 5) & 7, (c >> 8) & 7
    mask = (c >> 11) & 0x3F
    return Control(stall=c & 0xF, yield_=bool((c >> 4) & 1),
                   write=None if write == NO_BARRIER else write, read=None if read == NO_BARRIER else read,
                   wait=tuple(b for b in range(6) if mask >> b & 1), reuse=(c >> 17) & 0xF)


def encode_control(stall: int, write: Optional[int] = None, read: Optional[int] = None,
                   wait: Iterable[int] = (), yield_: bool = True, reuse: int = 0) -> int:
    """The high word (opcode bits zero) holding these control bits: the inverse of decode_control,
    for SASS written by hand."""
    mask = sum(1 << b for b in wait)
    c = (stall & 0xF) | int(yield_) << 4 | (NO_BARRIER if write is None else write) << 5 \
        | (NO_BARRIER if read is None else read) << 8 | mask << 11 | (reuse & 0xF) << 17
    return c << CONTROL_SHIFT


HIGH_WORD = re.compile(r"\s*/\* (0x[0-9a-f]{16}) \*/\s*$")


def attach_high_words(lines: Iterable[str], parse_line) -> List:
    """Instructions of SASS text (parse_line: resource_report.parse_sass_line) with the high word
    that cuobjdump prints on the line after each one kept as its `control`."""
    out: List = []
    for line in lines:
        x = parse_line(line)
        if x is not None:
            out.append(x)
            continue
        m = HIGH_WORD.match(line)
        if m and out and out[-1].control is None:
            out[-1].control = int(m.group(1), 16)
    return out
