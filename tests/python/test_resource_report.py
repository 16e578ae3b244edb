"""The resource report's reading of SASS: instruction counts and the
steady-state iteration of each warp group's tile loop."""

import glob
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import resource_report as report  # noqa: E402  (the scripts are not a package)


def sass(lines):
    """SASS text as cuobjdump prints it, one instruction per 16 bytes from 0."""
    return [report.parse_sass_line(f"        /*{16 * i:04x}*/                   {text} ;  /* 0x0 */") for i, text in enumerate(lines)]


def address(i):
    return f"0x{16 * i:x}"


def warp_group_0_loop(value_mmas=("HGMMA.64x256x16.F32.BF16 R24, R8, gdesc[UR8], R24",) * 4):
    """A tile loop shaped like warp group 0's: score batch, optional mask, two
    rescale exponentials, optional rescale, value batch, back edge; an exit
    branch and an inner spin loop outside it."""
    code = ["MOV R1, c[0x0][0x28]"]
    head = len(code)
    code += ["HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24"] * 36
    mask_branch = len(code)
    code += ["@P0 BRA MASK_END", "FSEL R2, R2, -INF, P1", "FSEL R3, R3, -INF, P1"]
    mask_end = len(code)
    code += ["@P3 BRA OUT", "MUFU.EX2 R4, R4", "MUFU.EX2 R5, R5", "@P1 BRA RESCALE_END"]
    code += ["FMUL R6, R6, R4"] * 8
    rescale_end = len(code)
    code += list(value_mmas)
    code += [f"@P2 BRA {address(head)}"]
    out = len(code)
    code += [f"BRA {address(out)}", "EXIT"]
    code = [c.replace("MASK_END", address(mask_end)).replace("RESCALE_END", address(rescale_end)).replace("OUT", address(out))
            for c in code]
    return code, mask_branch


def test_parse_reads_predicate_opcode_and_target():
    """A predicated branch must keep its predicate (else its fall-through path is lost) and its target."""
    (x,) = sass(["@!P2 BRA 0x1a0"])
    assert (x.pred, x.op, x.target) == ("@!P2", "BRA", 0x1A0)
    (y,) = sass(["HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24, gsb0"])
    assert (y.pred, y.op, y.target) == (None, "HGMMA.64x64x16.F32.BF16", None)


def test_steady_state_is_the_unmasked_path_with_and_without_rescale():
    """Catches taking the masked path, merging the rescale paths, following the
    exit branch or the spin loop, or treating a predicated branch as taken."""
    code, _ = warp_group_0_loop()
    loop, why = report.steady_state(sass(code), 0)
    # 36 score MMAs, the not-taken mask branch, the exit test, 2 MUFU, the rescale branch, 4 value MMAs, the back edge.
    skipped = 36 + 1 + 1 + 2 + 1 + 4 + 1
    assert (loop, why) == (f"{skipped}/{skipped + 8}", "")


def test_a_loop_without_whole_tile_products_is_not_reported():
    """A loop with only some of the score batch is not a tile iteration: the report must say so, not count it."""
    code, _ = warp_group_0_loop()
    code = [c for i, c in enumerate(code) if not (c.startswith("HGMMA.64x64") and i > 30)]
    loop, why = report.steady_state(sass(code), 0)
    assert loop == "?" and "no path" in why


def test_warp_group_1_loop_needs_copies_and_value_products():
    """Warp group 0's loop has no copies: taking it for warp group 1's would report the wrong loop."""
    code, _ = warp_group_0_loop()
    loop, why = report.steady_state(sass(code), 1)
    assert loop == "?" and "0 candidate" in why


REGISTER_KERNEL = f"attention<traits<bfloat16_t, 512, float_e4m3_t, page 64>, {report.FP8_REGISTERS_STORAGE}<...>>"


@pytest.mark.parametrize("name, smem, counts, rule", [
    (REGISTER_KERNEL, report.ATTENTION_SMEM_REGISTERS, {"WARPGROUP.ARRIVE": 52}, None),
    (REGISTER_KERNEL, report.ATTENTION_SMEM_REGISTERS, {"WARPGROUP.ARRIVE": 53}, "serialised"),
    (REGISTER_KERNEL, report.ATTENTION_SMEM_REGISTERS, {"WARPGROUP.ARRIVE": 140}, "serialised"),
    (REGISTER_KERNEL, report.ATTENTION_SMEM_REGISTERS, {"WARPGROUP.ARRIVE": 52, "WARPSYNC": 2}, "converged"),
    (REGISTER_KERNEL, report.ATTENTION_SMEM_REGISTERS, {"WARPGROUP.ARRIVE": 52, "ENDCOLLECTIVE": 12}, "converged"),
    (REGISTER_KERNEL, 230400, {"WARPGROUP.ARRIVE": 52}, "bytes of dynamic shared memory"),
    # A float8 kernel on another loop (the storage of none of the register loop's plans).
    ("attention<traits<bfloat16_t, 512, float_e4m3_t, page 64>, SharedStorageOther<...>>", report.ATTENTION_SMEM_REGISTERS,
     {"WARPGROUP.ARRIVE": 52}, "register loop"),
])
def test_serialised_or_divergent_mma_code_breaks_the_budget(name, smem, counts, rule):
    """140 HGMMA in 52 batches without divergence code is a float8 register kernel's
    shape; an ARRIVE per HGMMA (ptxas serialising them), WARPSYNC / ENDCOLLECTIVE (a
    warp not provably converged), another plan's shared memory or another loop's
    storage must fail, naming the rule."""
    k = report.Kernel("k", name=name, reg=240, dynamic_smem=smem, counts={"HGMMA": 140, "LDGSTS": 144, **counts})
    failures = report.attention_budget_failures(k)
    assert len(failures) == (rule is not None), failures
    if rule:
        assert rule in failures[0]


# The baseline run (QUIRL_EXPECT_DEVICE_BUILD=0) has no device build of its own, nor the SASS tools.
@pytest.mark.skipif(os.environ.get("QUIRL_EXPECT_DEVICE_BUILD") == "0"
                    or not glob.glob(os.path.join(ROOT, "python", "quirl", report.MODULE + "*.so")), reason="no device build in this run")
def test_every_attention_kernel_has_both_steady_state_loops():
    """The device build's SASS: each attention kernel's two tile loops are found and have whole-tile paths."""
    binary = glob.glob(os.path.join(ROOT, "python", "quirl", report.MODULE + "*.so"))[0]
    kernels = [k for k in report.parse(binary) if "splitkv_mla_kernel" in k.name]
    # bfloat16 and float16 queries, causal or not, cache in q's dtype or float8 e4m3, 64-token or any pages,
    # and bfloat16 queries with the block-scaled float8 cache; the sparse instances of each format, not causal
    assert len(kernels) == 25 and sum("any page" in k.name for k in kernels) == 10
    assert sum("BlockScaledE4m3" in k.name for k in kernels) == 5 and sum("sparse slots" in k.name for k in kernels) == 5
    for k in kernels:
        for group in (0, 1):
            loop, why = report.steady_state(k.sass, group, report.cache_kind(k.name))
            assert loop != "?", f"{k.name}: {why}"
        assert k.counts["MUFU.EX2"] > 0 and k.counts["BAR"] > 0 and k.counts["FMUL"] > 0 and k.counts["all"] > k.counts["FMUL"]


@pytest.mark.parametrize("halves, whole", [(8, True), (7, False)], ids=["two whole halves", "a step missing"])
def test_a_value_product_in_two_batches_of_128_channels(halves, whole):
    """A float8 tile's value product runs as m64n128 batches (the conversion
    overlaps the second): eight of them are one whole product, seven are not."""
    code, _ = warp_group_0_loop(["HGMMA.64x128x16.F32.BF16 R24, R8, gdesc[UR8], R24"] * halves)
    loop, why = report.steady_state(sass(code), 0)
    skipped = 36 + 1 + 1 + 2 + 1 + halves + 1
    assert (loop, why) == ((f"{skipped}/{skipped + 8}", "") if whole else ("?", "warp group 0: no path with a whole tile's products"))


def branches_around(count, guard, body):
    """A tile loop of `count` branches, each on `guard` (a compare into P0) around `body`, its
    counter R1 counted down to the bound R2 at the back edge."""
    code = ["IADD3 R1, R1, -0x1, RZ"]
    for _ in range(count):
        code += [guard, f"@P0 BRA {address(len(code) + 3)}", body]
    code += ["ISETP.GT.AND P1, PT, R1, R2, PT", "@P1 BRA 0x0"]
    return sass(code)


LOADED = "ISETP.NE.AND P0, PT, R5, -0x1, PT"  # a loaded slot: a middle tile cannot decide it
LAST_TILE = "ISETP.EQ.AND P0, PT, R1, R2, PT"  # the entry's last tile: never a middle tile


@pytest.mark.parametrize("count, guard, body, paths", [
    (6, LOADED, "FMUL R6, R6, R7", 64),        # counted work around undecided guards: every combination
    (13, LOADED, "FMUL R6, R6, R7", None),     # 8192 of them: past the bound, refused
    (13, LAST_TILE, "FMUL R6, R6, R7", 1),     # guards a middle tile decides are followed one way only
    (13, LOADED, "IMAD R8, R5, R9, RZ", 1),    # plain integer work: its longer side only
])
def test_path_search_prunes_and_bounds(count, guard, body, paths):
    """The search of a middle tile's paths: pruned by the guards a middle tile decides, one path
    for branches around plain integer work, and None (the report's reason) past PATH_LIMIT;
    a search that enumerated every path first would refuse the pruned loops."""
    ins = branches_around(count, guard, body)
    found, frame, _ = report.middle_paths(ins, 0, len(ins) - 1)
    assert frame is not None and (frame.counter, frame.bound) == ("R1", "R2")
    assert (None if found is None else len(found)) == paths
    if found:
        assert max(len(p) for p in found) == len(ins)  # the longest path runs every body
