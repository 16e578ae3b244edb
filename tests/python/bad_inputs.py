"""Bad inputs for the attention operator, each run in a process of its own on
the emulation build, and the class of what happened to it.

A case is built from a valid decoding step (a paged batch, its schedule) and
one change. Its outcome is one of:

- ``result``: the call returned outputs equal to the float64 reference;
- ``refused``: the call raised an exception (the message is kept) and left
  every argument's storage as it was (storage_guard.py; one that wrote first is a fault);
- ``fake``: a meta tensor among the arguments sent the call to the fake
  implementation, which gave outputs of the right shapes and no data;
- ``assert``: a device assertion printed its message and the call raised the
  failed launch's CUDA error (a RuntimeError "CUDA error (...)");
- anything else is a fault: ``wrong`` (a result unlike the reference),
  ``signal``, ``hang`` or ``crash`` (any other end of the process).

Run as a script it runs one case in this process (``repro NAME`` or ``fuzz SEED
INDEX``) and prints its outcome, or, with ``--cases N [--seed S]``, runs a fuzz
campaign of N cases and prints a summary.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
INT_MAX, INT_MIN = 2**31 - 1, -(2**31)
BF16, F16 = torch.bfloat16, torch.float16
CASE_TIMEOUT_S = 300  # a loaded machine slows a case of a few seconds many times over
# The device assertions' messages name the tensor first.
SCHEDULE_ASSERT = ("tile_scheduler_metadata: ", "num_splits: ")


@dataclass
class Case:
    """A valid step (``seqlens`` over ``sm`` emulated multiprocessors) and the
    change ``mutate(args)`` made to the operator's arguments after the schedule
    is built. ``schedule_seqlens`` builds the schedule from other key lengths;
    ``reference_seqlens`` are the lengths the result must match."""

    seqlens: Sequence[int] = (200, 70)
    heads_q: int = 16
    seqlen_q: int = 1
    causal: bool = False
    dtype: torch.dtype = BF16
    sm: object = 8
    seed: int = 0
    schedule_seqlens: Optional[Sequence[int]] = None
    call_seqlens: Optional[Sequence[int]] = None
    mutate: Callable[[Dict], None] = lambda args: None
    device_build: bool = False  # call the device build's operator instead (host tensors)
    page_size: int = 64  # other sizes go through the library's own operator, mla_decode
    kv_scale: Optional[float] = None  # a float8 cache of the keys (rounded) with this scale, through mla_decode


def arguments(case: Case):
    """Builds the batch, the schedule and the operator's arguments, in this process."""
    import quirl
    from paged_cache import make_batch

    quirl.use_emulator(seed=1, multiprocessor_count=case.sm)
    ops = quirl.ops()
    batch = make_batch([max(n, 0) for n in case.seqlens], case.heads_q, 1, case.seqlen_q, case.causal, case.dtype, seed=case.seed,
                       page_size=case.page_size)
    seqlens = torch.tensor(list(case.call_seqlens or case.seqlens), dtype=torch.int32)
    rows = case.seqlen_q * case.heads_q
    schedule_seqlens = seqlens if case.schedule_seqlens is None else torch.tensor(list(case.schedule_seqlens), dtype=torch.int32)
    schedule, num_splits = ops.get_mla_metadata(schedule_seqlens, rows, 1)
    args = dict(q=batch.q, kcache=batch.kcache, vcache=batch.kcache[..., :512], head_size_v=512, seqlens_k=seqlens,
                block_table=batch.block_table, softmax_scale=batch.scale, is_causal=batch.causal,
                tile_scheduler_metadata=schedule, num_splits=num_splits, unknown_param=0)
    if case.kv_scale is not None:
        stored = batch.kcache.to(torch.float8_e4m3fn)
        args.update(kcache=stored, vcache=stored[..., :512], kv_scale=torch.tensor([case.kv_scale]))
        batch.kcache = stored.double() * case.kv_scale
    case.mutate(args)
    return getattr(torch.ops, quirl.DEVICE_MODULE) if case.device_build else ops, batch, args


def run_here(case: Case) -> str:
    """Runs the case in this process; returns its outcome line. A failed launch
    (a device assertion) raises the CUDA error, which is kept as ``launch-failed``."""
    from paged_cache import reference, tolerances

    from storage_guard import InputChanged, RefusalsChangeNothing

    try:
        ops, batch, args = arguments(case)
        with RefusalsChangeNothing():
            if case.page_size == 64 and case.kv_scale is None:
                out, lse = ops.mha_fwd_kvcache_mla(*args.values())
            else:
                out, lse = ops.mla_decode(*(args[k] for k in ("q", "kcache", "block_table", "seqlens_k", "tile_scheduler_metadata",
                                                              "num_splits", "softmax_scale", "is_causal")), args.get("kv_scale"))
    except InputChanged as e:
        return f"changed-input {e}"
    except Exception as e:  # the refusal, or the failed launch, is the outcome
        first_line = str(e).splitlines()[0] if str(e) else ""
        if isinstance(e, RuntimeError) and first_line.startswith("CUDA error ("):
            return f"launch-failed {first_line}"
        return f"refused {type(e).__name__}: {first_line}"
    ref_out, ref_lse = reference(batch)
    if out.device.type == "meta":  # a meta argument: the fake implementation gave shapes only
        return "fake" if out.shape == ref_out.shape and lse.shape == ref_lse.shape else "wrong shapes from the fake implementation"
    atol, rtol = tolerances(batch.q.dtype)
    ok = out.shape == ref_out.shape and torch.allclose(out.double(), ref_out, atol=atol, rtol=rtol)
    ok = ok and torch.equal(torch.isinf(lse), torch.isinf(ref_lse))
    finite = ~torch.isinf(ref_lse)
    ok = ok and torch.allclose(lse.double()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)
    return "result" if ok else "wrong output or lse differs from the reference"


@dataclass
class Outcome:
    kind: str  # result, refused, assert; or a fault: wrong, signal, hang, crash
    message: str = ""
    # Every distinct assertion message: blocks that run at once may each stop on a check of their own.
    messages: Tuple[str, ...] = ()

    def all_start_with(self, starts: Sequence[str]) -> bool:
        return all(m.startswith(tuple(starts)) for m in (self.messages or (self.message,)))

    def __str__(self):
        return f"{self.kind}: {self.message}" if self.message else self.kind


def run_isolated(argv: List[str]) -> Outcome:
    """Runs `python bad_inputs.py *argv` and classifies how it ended."""
    try:
        p = subprocess.run([sys.executable, os.path.join(HERE, "bad_inputs.py"), *argv], capture_output=True, text=True,
                           timeout=CASE_TIMEOUT_S, cwd=HERE)
    except subprocess.TimeoutExpired:
        return Outcome("hang", f"no end after {CASE_TIMEOUT_S} s")
    if p.returncode < 0:
        return Outcome("signal", signal.Signals(-p.returncode).name + " " + p.stderr[-500:])
    line = next((l for l in p.stdout.splitlines() if l.startswith("OUTCOME ")), None)
    assertions = list(dict.fromkeys(re.findall(r"Assertion failed \([^)]*\): (.*)", p.stdout)))
    if p.returncode == 0 and line is not None:
        kind, _, message = line[len("OUTCOME "):].partition(" ")
        if kind == "launch-failed":  # only a device assertion may fail a launch
            return Outcome("assert", assertions[0], tuple(assertions)) if assertions else Outcome("crash", message)
        return Outcome(kind if kind in ("result", "refused", "fake") else "wrong", message or ("" if kind == "result" else kind))
    return Outcome("crash", f"exit status {p.returncode}: " + (p.stdout + p.stderr)[-800:])


def set_(name, value):
    def mutate(args):
        args[name] = value(args) if callable(value) else value
    return mutate


def poke(name, index, value):
    """Writes `value` at `index` of one of the call's tensors (a copy)."""
    def mutate(args):
        t = args[name].clone()
        t[index] = value
        args[name] = t
    return mutate


def block_table_view(cols, pad=4):
    """The block table's first `cols` columns as a view of a wider table whose
    other entries are -1: a read past a row's end finds -1, not the next row."""
    def mutate(args):
        t = args["block_table"]
        wide = torch.full((t.shape[0], cols + pad), -1, dtype=t.dtype)
        wide[:, :cols] = t[:, :cols]
        args["block_table"] = wide[:, :cols]
    return mutate


def rows_of(name, channels):
    """q or the cache as the first 576 channels of rows of `channels` channels."""
    def mutate(args):
        t = args[name]
        wide = torch.zeros(*t.shape[:-1], channels, dtype=t.dtype)
        wide[..., :576] = t
        args[name] = wide[..., :576]
        if name == "kcache":
            args["vcache"] = args["kcache"][..., :512]
    return mutate


def configure_emulator(seed=-1, multiprocessor_count=-1, major=-1, minor=-1):
    """The emulation build's own setting operator, which use_emulator calls."""
    import quirl

    getattr(torch.ops, quirl.EMULATION_MODULE).emulator_configure(seed, multiprocessor_count, major, minor)


def meta(name):
    return set_(name, lambda a: a[name].to("meta"))


# The faults found by fuzzing, each with the clear outcome it must now have:
# (name, case, outcome kind, the start of the message).
REPRODUCERS: List[Tuple[str, Case, str, str]] = [
    ("valid call", Case(), "result", ""),
    ("num_splits of the right shape, wrong values", Case(mutate=set_("num_splits", torch.tensor([0, 5, 100], dtype=torch.int32))),
     "assert", "num_splits: "),
    ("num_splits past the split scratch", Case(mutate=set_("num_splits", torch.tensor([0, 2, 100], dtype=torch.int32))),
     "assert", "num_splits: a sequence's split rows [num_splits[b], num_splits[b + 1]) are empty or outside"),
    ("num_splits of one split per sequence", Case(mutate=set_("num_splits", torch.tensor([0, 1, 2], dtype=torch.int32))),
     "assert", "num_splits: a sequence's split count differs from the splits the schedule gives it"),
    ("schedule row end_idx past the batch", Case(mutate=poke("tile_scheduler_metadata", (0, 2), 5)),
     "assert", "tile_scheduler_metadata: a row's sequences are not 0 <= begin_idx <= end_idx < batch_size"),
    ("schedule row begin_idx below 0", Case(mutate=poke("tile_scheduler_metadata", (0, 0), -1)),
     "assert", "tile_scheduler_metadata: a row's sequences are not 0 <= begin_idx <= end_idx < batch_size"),
    # Each bound the device checks, just past it (the schedule of Case(): rows [0, 0 -> 0, 128, split 0],
    # [0, 128 -> 0, 200, split 1], [1, 0 -> 1, 70, split 0], then rows without work; num_splits [0, 2, 3]).
    ("schedule row end_idx at batch_size", Case(mutate=poke("tile_scheduler_metadata", (2, 2), 2)),
     "assert", "tile_scheduler_metadata: a row's sequences are not 0 <= begin_idx <= end_idx < batch_size"),
    ("schedule row 0 begins at batch_size", Case(mutate=poke("tile_scheduler_metadata", (0, 0), 2)),
     "assert", "tile_scheduler_metadata: row 0 has no work, so no row covers the batch's first sequence"),
    ("schedule row begins one tile past its key length",
     Case(mutate=lambda a: [poke("tile_scheduler_metadata", (1, w), 256)(a) for w in (1, 3)]),
     "assert", "tile_scheduler_metadata: "),  # its own check, or the row before it, which does not end there
    ("schedule row ends one key past its key length", Case(mutate=poke("tile_scheduler_metadata", (1, 3), 201)),
     "assert", "tile_scheduler_metadata: a row's end_seqlen is neither its sequence's key length nor a multiple of 64"),
    ("num_splits one row past the split scratch", Case(mutate=set_("num_splits", lambda a: a["num_splits"] + (2 + 8 + 1 - 3))),
     "assert", "num_splits: a sequence's split rows [num_splits[b], num_splits[b + 1]) are empty or outside"),
    ("page index num_pages inside the key range", Case(mutate=lambda a: poke("block_table", (1, 0), a["kcache"].shape[0])(a)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("schedule of a larger batch", Case(schedule_seqlens=(200, 70, 300), mutate=set_("num_splits", lambda a: a["num_splits"][:3])),
     "assert", "tile_scheduler_metadata: "),
    ("schedule of a smaller batch", Case(seqlens=(200, 70, 300), schedule_seqlens=(200, 70),
                                         mutate=set_("num_splits", lambda a: torch.cat([a["num_splits"], a["num_splits"][-1:] + 1]))),
     "assert", "tile_scheduler_metadata: "),
    ("schedule and num_splits of a larger batch", Case(schedule_seqlens=(200, 70, 300)), "refused",
     "RuntimeError: num_splits must have shape (batch_size + 1) = (3)"),
    ("schedule of shorter key lengths", Case(seqlens=(900, 70), schedule_seqlens=(600, 70)), "assert", "tile_scheduler_metadata: "),
    ("schedule of longer key lengths", Case(seqlens=(600, 70), schedule_seqlens=(900, 70)), "assert", "tile_scheduler_metadata: "),
    ("key length beyond the block table's row", Case(mutate=set_("block_table", lambda a: a["block_table"][:, :3].contiguous())),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("key length 2^31 - 64", Case(seqlens=(200, 70), call_seqlens=(2**31 - 64, 70)),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("key length 2^31 - 1", Case(call_seqlens=(INT_MAX, 70)), "assert", "seqlens_k[0] = 2147483647 exceeds 2147483584"),
    ("key lengths whose blocks overflow 32 bits", Case(seqlens=[1] * 70, call_seqlens=[2**31 - 64] * 70),
     "assert", "seqlens_k: the batch's key blocks plus 5 per sequence come to 2348810520"),
    ("negative key lengths are empty sequences", Case(seqlens=(200, 0, 0, 70), call_seqlens=(200, -1, INT_MIN, 70)), "result", ""),
    ("page index -1 inside the key range", Case(mutate=poke("block_table", (0, 1), -1)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("page index INT_MAX inside the key range", Case(mutate=poke("block_table", (1, 0), INT_MAX)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("page index -1 at a 1-token page inside the key range", Case(page_size=1, mutate=poke("block_table", (0, 130), -1)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("page past the cache in the last tile's last 16-token page", Case(page_size=16, mutate=poke("block_table", (1, 4), 10**6)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("page index -1 in a 256-token page", Case(page_size=256, seqlens=(600, 70), mutate=poke("block_table", (0, 2), -1)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("16-token pages: -1 entries past every key length", Case(page_size=16, seqlens=(200, 17, 1),
                                                                   mutate=set_("block_table", lambda a: torch.cat(
                                                                       [a["block_table"], torch.full((3, 4), -1, dtype=torch.int32)], 1))),
     "result", ""),
    ("16-token pages: a key length one page beyond the block table's row",
     Case(page_size=16, seqlens=(200, 70), mutate=set_("block_table", lambda a: a["block_table"][:, :12].contiguous())),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("1-token pages: a key length one page beyond the block table's row",
     Case(page_size=1, seqlens=(200, 70), mutate=set_("block_table", lambda a: a["block_table"][:, :199].contiguous())),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("256-token pages: key length 2^31 - 64", Case(page_size=256, seqlens=(200, 70), call_seqlens=(2**31 - 64, 70)),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("256-token pages: key length 2^31 - 1 in a row of 2^23 pages", Case(page_size=256, call_seqlens=(INT_MAX, 70), schedule_seqlens=(200, 70),
                                                                      mutate=set_("block_table", lambda a: torch.cat(
                                                                          [a["block_table"], torch.full((2, 2**23 - a["block_table"].shape[1]), -1,
                                                                                                        dtype=torch.int32)], 1))),
     "assert", "seqlens_k: a key length exceeds 2147483584, the longest whose 64-key tiles"),
    ("16-token pages: the next sequence one page beyond its row, prefetched", Case(page_size=16, seqlens=(70, 200), sm=1,
                                                                                  mutate=block_table_view(12)),
     "assert", "seqlens_k: a key length needs more pages than a block_table row holds"),
    ("16-token pages: page index num_pages inside the key range",
     Case(page_size=16, mutate=lambda a: poke("block_table", (1, 4), a["kcache"].shape[0])(a)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("schedule off a 16-byte boundary", Case(mutate=set_("tile_scheduler_metadata", lambda a: torch.zeros(a["tile_scheduler_metadata"].numel() + 4,
                                                                                          dtype=torch.int32)[1:-3].copy_(a["tile_scheduler_metadata"].flatten())
                                                          .view_as(a["tile_scheduler_metadata"]))),
     "refused", "RuntimeError: tile_scheduler_metadata must start on a 16-byte boundary"),
    ("float8 cache, kv_scale 0.5", Case(kv_scale=0.5), "result", ""),
    ("float8 cache, 16-token pages, causal, kv_scale 2", Case(kv_scale=2.0, page_size=16, seqlen_q=2, causal=True), "result", ""),
    ("float8 cache, kv_scale 0", Case(kv_scale=0.0), "assert", "kv_scale: the float8 cache's scale is not finite and greater than 0"),
    ("float8 cache, kv_scale -0.5", Case(kv_scale=-0.5), "assert", "kv_scale: the float8 cache's scale is not finite and greater than 0"),
    ("float8 cache, kv_scale NaN", Case(kv_scale=math.nan), "assert", "kv_scale: the float8 cache's scale is not finite and greater than 0"),
    ("float8 cache, kv_scale inf", Case(kv_scale=math.inf, page_size=16), "assert",
     "kv_scale: the float8 cache's scale is not finite and greater than 0"),
    ("cache rows 580 channels apart", Case(mutate=rows_of("kcache", 580)), "refused",
     "RuntimeError: kcache must start on a 16-byte boundary and have strides of whole 16-byte units"),
    ("cache rows 584 channels apart", Case(mutate=rows_of("kcache", 584)), "result", ""),
    ("query rows 580 channels apart", Case(mutate=rows_of("q", 580)), "refused",
     "RuntimeError: q (with its heads folded into rows) must start on a 16-byte boundary"),
    ("1-token pages: cache rows 580 channels apart", Case(page_size=1, mutate=rows_of("kcache", 580)), "refused",
     "RuntimeError: kcache must start on a 16-byte boundary and have strides of whole 16-byte units"),
    ("page index INT_MIN inside the key range", Case(mutate=poke("block_table", (0, 3), INT_MIN)),
     "assert", "block_table: an entry inside a sequence's key range is not a page of kcache"),
    ("kv_scale tensor subnormal", Case(kv_scale=1e-45), "assert",
     "kv_scale: the float8 cache's scale is not a normal float32 greater than 0"),
    ("softmax_scale 0", Case(mutate=set_("softmax_scale", 0.0)), "refused",
     "RuntimeError: softmax_scale must be finite and greater than 0 (as a float), got 0"),
    ("softmax_scale negative", Case(mutate=set_("softmax_scale", -0.1)), "refused", "RuntimeError: softmax_scale must be finite"),
    ("softmax_scale NaN", Case(mutate=set_("softmax_scale", math.nan)), "refused", "RuntimeError: softmax_scale must be finite"),
    ("softmax_scale inf", Case(mutate=set_("softmax_scale", math.inf)), "refused", "RuntimeError: softmax_scale must be finite"),
    ("softmax_scale 0 as a float", Case(mutate=set_("softmax_scale", 1e-50)), "refused", "RuntimeError: softmax_scale must be finite"),
    ("emulated multiprocessor count 0", Case(sm=0), "refused",
     "ValueError: multiprocessor_count must be 1 to 160 (the largest split count the combine kernel merges), got 0"),
    ("emulated multiprocessor count -7", Case(sm=-7), "refused",
     "ValueError: multiprocessor_count must be 1 to 160 (the largest split count the combine kernel merges), got -7"),
    ("emulated multiprocessor count above the combine's 160", Case(sm=161), "refused",
     "ValueError: multiprocessor_count must be 1 to 160 (the largest split count the combine kernel merges), got 161"),
    ("emulated multiprocessor count 0, set past use_emulator", Case(mutate=lambda a: configure_emulator(multiprocessor_count=0)),
     "refused", "RuntimeError: multiprocessor_count must be 1 to 160 (the largest combine variant merges 160 splits), got 0"),
    ("kcache of three dimensions", Case(mutate=set_("kcache", lambda a: a["kcache"][:, :, 0])), "refused",
     "RuntimeError: kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), but it has shape [9, 64, 576]"),
    ("schedule of one dimension", Case(mutate=set_("tile_scheduler_metadata", lambda a: a["tile_scheduler_metadata"].flatten())),
     "refused", "RuntimeError: tile_scheduler_metadata must have 2 dimensions (num_sm_parts, 8), but it has shape [64]"),
    ("block table of one dimension", Case(mutate=set_("block_table", lambda a: a["block_table"].flatten())), "refused",
     "RuntimeError: block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), but it has shape [8]"),
    ("num_splits of two dimensions", Case(mutate=set_("num_splits", lambda a: a["num_splits"][None])), "refused",
     "RuntimeError: num_splits must have shape (batch_size + 1) = (3), as get_mla_metadata makes it, but it has shape [1, 3]"),
]
REPRODUCER_BY_NAME = {r[0]: r for r in REPRODUCERS}


# --- fuzzing -----------------------------------------------------------------------------------------------

Allowed = List[Tuple[str, Tuple[str, ...]]]  # (outcome kind, accepted message starts; empty: any)
RESULT: Allowed = [("result", ())]
REFUSED: Allowed = [("refused", ())]
SCHEDULE_FAULT: Allowed = [("assert", SCHEDULE_ASSERT), ("result", ())]


def valid_case(rng: random.Random) -> Case:
    seqlens = [rng.choice([0, 1, 63, 64, 65, rng.randrange(0, 700)]) for _ in range(rng.randrange(1, 5))]
    heads_q = rng.choice([1, 16, 32])
    return Case(seqlens=seqlens, heads_q=heads_q, seqlen_q=rng.choice([1, 2]), causal=rng.random() < 0.5, dtype=rng.choice([BF16, F16]),
                sm=rng.choice([1, 2, 3, 8, 16]), seed=rng.randrange(1000), page_size=rng.choice([64, 64, 1, 16, 256]),
                kv_scale=rng.choice([None, None, None, 0.5, 3.0]))


def with_(case: Case, **changes) -> Case:
    return Case(**{**case.__dict__, **changes})


def fuzz_case(seed: int, index: int) -> Tuple[str, Case, Allowed]:
    """Case `index` of campaign `seed`: its class, the case and the outcomes it may have."""
    rng = random.Random(seed * 1_000_003 + index)
    base = valid_case(rng)
    p = base.page_size
    pages = lambda: sum((max(n, 0) + p - 1) // p for n in base.seqlens) + 3  # make_batch's cache
    kind = rng.choice(["valid", "negative lengths", "bad page", "short block table", "schedule word", "num_splits entry",
                       "other key lengths", "other batch", "huge lengths", "scale", "dims", "dtype", "strides", "device",
                       "multiprocessors"])
    if kind == "valid":
        return kind, base, RESULT
    if kind == "negative lengths":
        call = [rng.choice([n, -rng.randrange(1, 1000), INT_MIN]) if rng.random() < 0.5 else n for n in base.seqlens]
        return kind, with_(base, seqlens=[0 if c < 0 else n for n, c in zip(base.seqlens, call)], call_seqlens=call), RESULT
    if kind == "bad page":
        with_keys = [b for b, n in enumerate(base.seqlens) if n > 0]
        if not with_keys:
            return "valid", base, RESULT
        b = rng.choice(with_keys)
        block = rng.randrange((base.seqlens[b] + p - 1) // p)
        value = rng.choice([-1, INT_MAX, INT_MIN, pages(), pages() + rng.randrange(1, 10**6), -rng.randrange(2, 10**6)])
        return kind, with_(base, mutate=poke("block_table", (b, block), value)), [("assert", ("block_table: ",))]
    if kind == "short block table":
        longest = max(base.seqlens)
        if longest <= 0:
            return "valid", base, RESULT
        cols = rng.randrange((longest + p - 1) // p)
        return kind, with_(base, mutate=set_("block_table", lambda a: a["block_table"][:, :cols].contiguous())), [("assert", ("seqlens_k: ",))]
    if kind == "schedule word":
        def mutate(args, r=rng.random(), w=rng.randrange(5), delta=rng.choice([1, -1, 64, -64, 10**6, INT_MIN, INT_MAX])):
            t = args["tile_scheduler_metadata"].clone()
            row = int(r * t.shape[0])
            t[row, w] = max(INT_MIN, min(INT_MAX, int(t[row, w]) + delta)) if abs(delta) < 10**7 else delta
            args["tile_scheduler_metadata"] = t
        return kind, with_(base, mutate=mutate), SCHEDULE_FAULT
    if kind == "num_splits entry":
        i = rng.randrange(len(base.seqlens) + 1)
        delta = rng.choice([1, -1, 2, 1000, -1000])
        return kind, with_(base, mutate=lambda a: poke("num_splits", i, int(a["num_splits"][i]) + delta)(a)), SCHEDULE_FAULT
    if kind == "other key lengths":
        other = [max(0, n + rng.choice([-130, -64, -1, 1, 64, 300])) for n in base.seqlens]
        return kind, with_(base, schedule_seqlens=other), SCHEDULE_FAULT
    if kind == "other batch":
        other = list(base.seqlens) + [rng.randrange(0, 500)] if rng.random() < 0.5 or len(base.seqlens) == 1 else list(base.seqlens)[:-1]
        n = len(base.seqlens) + 1
        fit = lambda a: torch.cat([a["num_splits"], a["num_splits"][-1:].repeat(n)])[:n].contiguous()
        return kind, with_(base, schedule_seqlens=other, mutate=set_("num_splits", fit) if rng.random() < 0.5 else lambda a: None), \
            SCHEDULE_FAULT + [("refused", ("RuntimeError: num_splits must have shape",))]
    if kind == "huge lengths":
        call = [rng.choice([INT_MAX, 2**31 - 64, 2**31 - 63, 2**30]) for _ in base.seqlens]
        return kind, with_(base, call_seqlens=call), [("assert", ("seqlens_k",))]
    if kind == "scale":
        value = rng.choice([0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1e-50, 1e300])  # none of them a float32 above 0
        if rng.random() < 0.5:  # a float8 cache's scale, which only the kernel reads (a batch of empty sequences may not)
            return "kv_scale", with_(base, kv_scale=value), [("assert", ("kv_scale: ",))] + \
                (RESULT if all(n <= 0 for n in base.seqlens) else [])
        return kind, with_(base, mutate=set_("softmax_scale", value)), [("refused", ("RuntimeError: softmax_scale must be finite",))]
    if kind == "dims":
        name = rng.choice(["q", "kcache", "block_table", "seqlens_k", "tile_scheduler_metadata", "num_splits"])
        which = rng.randrange(3)
        change = [lambda t: t.flatten(), lambda t: t[None], lambda t: t.reshape(-1)[0]][which]
        unchanged = which == 0 and name in ("seqlens_k", "num_splits")  # flattening a 1-D tensor changes nothing
        return kind, with_(base, mutate=set_(name, lambda a: change(a[name]))), REFUSED + (RESULT if unchanged else [])
    if kind == "dtype":
        name = rng.choice(["q", "kcache", "block_table", "seqlens_k", "tile_scheduler_metadata", "num_splits"])
        dtype = rng.choice([torch.int64, torch.float32, torch.float16, torch.int16])
        # A float8 cache takes q in either 16-bit type.
        other_q = name == "q" and base.kv_scale is not None and dtype == torch.float16 and base.dtype != torch.float16
        return kind, with_(base, mutate=set_(name, lambda a: a[name].to(dtype) if a[name].dtype != dtype else a[name].to(torch.int8))), \
            RESULT if other_q else REFUSED
    if kind == "strides":
        if rng.random() < 0.4:  # strides the operator takes: a block table inside a wider one, query heads spread out
            name = rng.choice(["q", "block_table"])
            dim = 2 if name == "q" else 1
            def spread(a):
                t = a[name]
                wide = torch.full((*t.shape[:dim], 2 * t.shape[dim], *t.shape[dim + 1:]), -1, dtype=t.dtype)
                wide.narrow(dim, 0, t.shape[dim]).copy_(t)
                return wide.narrow(dim, 0, t.shape[dim]) if name == "block_table" else wide[:, :, ::2].copy_(t)
            return kind, with_(base, mutate=set_(name, spread)), RESULT
        name = rng.choice(["q", "kcache", "block_table", "seqlens_k", "tile_scheduler_metadata", "num_splits"])
        # Every second element of a tensor twice as long in its last dimension.
        def spread(a):
            t = a[name]
            wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
            wide[..., ::2] = t
            return wide[..., ::2]
        # A last dimension of one element is contiguous whatever its stride, so the call is valid.
        last = {"block_table": max(1, max((max(n, 0) + p - 1) // p for n in base.seqlens)), "seqlens_k": len(base.seqlens)}
        return kind, with_(base, mutate=set_(name, spread)), REFUSED + (RESULT if last.get(name) == 1 else [])
    if kind == "device":
        if rng.random() < 0.25:  # host tensors given to the device build
            return kind, with_(base, device_build=True), REFUSED
        name = rng.choice(["q", "kcache", "block_table", "seqlens_k", "tile_scheduler_metadata", "num_splits"])
        return kind, with_(base, mutate=meta(name)), REFUSED + [("fake", ())]
    value = rng.choice([0, -1, -7, 161, 1000])  # multiprocessors
    return "multiprocessors", with_(base, sm=value), REFUSED


def accepted(outcome: Outcome, allowed: Allowed) -> bool:
    return any(outcome.kind == kind and (not starts or outcome.all_start_with(starts)) for kind, starts in allowed)


def campaign(seed: int, cases: int, workers: int = 6) -> List[Tuple[int, str, Outcome, Allowed]]:
    """Runs cases 0 .. cases - 1 of campaign `seed`, each in its own process."""
    def one(i):
        kind, _, allowed = fuzz_case(seed, i)
        return i, kind, run_isolated(["fuzz", str(seed), str(i)]), allowed
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(cases)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="*", help="repro NAME | fuzz SEED INDEX: run one case in this process")
    parser.add_argument("--cases", type=int, default=0, help="run a fuzz campaign of this many cases, each in its own process")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if args.what:
        case = REPRODUCER_BY_NAME[args.what[1]][1] if args.what[0] == "repro" else fuzz_case(int(args.what[1]), int(args.what[2]))[1]
        print("OUTCOME " + run_here(case), flush=True)
        return 0
    start = time.monotonic()
    results = campaign(args.seed, args.cases)
    bad = [(i, kind, o) for i, kind, o, allowed in results if not accepted(o, allowed)]
    counts: Dict[str, int] = {}
    for _, kind, o, _ in results:
        counts[f"{kind} -> {o.kind}"] = counts.get(f"{kind} -> {o.kind}", 0) + 1
    for k in sorted(counts):
        print(f"{counts[k]:5d}  {k}")
    for i, kind, o in bad:
        print(f"case {i} ({kind}): {o}")
    print(f"fuzz: {len(results) - len(bad)} passed, {len(bad)} failed in {time.monotonic() - start:.0f} s (seed {args.seed})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
