#!/usr/bin/env bash
# Runs every test: the C++ tests (cuda_emu and the library, under CTest), the
# device build's resource report and the Python tests, on the default PyTorch
# (.venv); then the tests that can differ between PyTorch versions again on the
# baseline PyTorch 2.6 (.venv-torch2.6, emulation build only), and the
# sanitizer tests. Exits non-zero when anything fails. Arguments are passed to
# both pytest runs.
#
# The Python tests run in parallel processes (pytest -n, one per core; each
# process then runs the emulator on its share of the cores, tests/python/conftest.py).
# QUIRL_TEST_JOBS=N sets the number of processes. Each section prints its wall
# time and the CPU time it took.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Wall and CPU seconds (user + system, of the section's processes) per section.
# `times` runs in this shell (a command substitution would ask a subshell, which
# has no children); its second line is the children's user and system time.
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
children_cpu=0
read_children_cpu() {
    times > "$times_file"
    children_cpu=$(awk 'NR == 2 { s = 0; for (i = 1; i <= NF; i++) { split($i, ms, "m"); s += ms[1] * 60 + ms[2] } print s }' "$times_file")
}
section_name=""
section() {
    section_end
    section_name="$1"
    section_wall0=$(date +%s.%N)
    read_children_cpu
    section_cpu0=$children_cpu
    echo "== $1 =="
}
section_end() {
    [ -n "$section_name" ] || return 0
    read_children_cpu
    awk -v n="$section_name" -v w0="$section_wall0" -v w1="$(date +%s.%N)" -v c0="$section_cpu0" -v c1="$children_cpu" \
        'BEGIN { printf "[time] %s: %.0f s wall, %.0f CPU-s\n", n, w1 - w0, c1 - c0 }'
    section_name=""
}

# One test process per core, as many as the free memory holds at about a GiB each
# (at most 8 under AddressSanitizer, whose processes take several times that).
available_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
jobs="${QUIRL_TEST_JOBS:-$(nproc)}"
if [ -z "${QUIRL_TEST_JOBS:-}" ] && [ "${available_gib:-0}" -ge 1 ] && [ "$available_gib" -lt "$jobs" ]; then
    echo "[test] $available_gib GiB of memory free: $available_gib test processes instead of $jobs"
    jobs=$available_gib
fi
asan_jobs=$(( jobs < 8 ? jobs : 8 ))
if [ -z "${QUIRL_TEST_JOBS:-}" ] && [ "$(( available_gib / 2 ))" -ge 1 ] && [ "$(( available_gib / 2 ))" -lt "$asan_jobs" ]; then
    asan_jobs=$(( available_gib / 2 ))
fi
# loadgroup: the tests of one costly module-scoped fixture share a process (conftest.py).
xdist=(-n "$jobs" --dist loadgroup)

section "Setup: environment, device build, emulation build, C++ tests"
"$root/scripts/setup.sh" || exit 1

status=0
section "C++ tests (ctest)"
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
# --- Tests under AddressSanitizer + UBSan --------------------------------------------
# A second, incremental build in build-asan/: the emulation build, its C++ tests
# and its Python module (in build-asan/package/quirl, beside links to the
# package's Python files) with -fsanitize=address,undefined. The C++ tests run
# there, and the bad-input, page-size, kernel-instance (one step of every
# attention kernel instance) and NaN tests run in a Python that preloads the
# sanitizer runtime (and libstdc++, whose exceptions its interceptors must find).
section "C++ tests under ASan + UBSan (build-asan)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quirl-ccache}"
export CCACHE_IGNOREOPTIONS='-Xcompiler=-ffile-prefix-map=*'  # as scripts/setup.sh says
asan_package="$root/build-asan/package/quirl"
if [ ! -f build-asan/build.ninja ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRL_SANITIZE=ON -DQUIRL_DEVICE_BUILD=OFF \
        -DQUIRL_PACKAGE_DIR="$asan_package" \
        -DPython3_EXECUTABLE="$root/.venv/bin/python" -DCMAKE_CXX_COMPILER_LAUNCHER="$root/.venv/bin/ccache" >/dev/null || status=1
fi
asan_built=0
if cmake --build build-asan --target cuda_emu_tests quirl_cpp_tests quirl_emu_extension -- -j"${QUIRL_JOBS:-${MAX_JOBS:-$(nproc)}}" \
        > build-asan/build.log 2>&1; then
    asan_built=1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1
else
    tail -n 40 build-asan/build.log; echo "sanitizer build failed: FAILED"; status=1
fi

section "Device build resource report"
if ls python/quirl/_quirl_mla_m2kq9vz4tr7bx*.so >/dev/null 2>&1; then
    .venv/bin/python scripts/resource_report.py || status=1
else
    echo "no device build (nvcc missing): FAILED"; status=1
fi

# pytest's 5 means it collected nothing, which is a failure here too.
section "Python tests (pytest, PyTorch $(.venv/bin/python -c 'import torch; print(torch.__version__)'))"
.venv/bin/python -m pytest -q -rs "${xdist[@]}" tests/python "$@" || status=1

# --- The baseline PyTorch --------------------------------------------------------------
# The kernels, the emulator and the package are the same source on either PyTorch,
# and every test above has run them. What can differ between PyTorch releases is
# the binding: operator registration and schemas, torch.library.opcheck, fake
# kernels and torch.compile, dtype (float8 included) and device handling, the
# storage and stride views the refusals inspect, allocation tracking, the
# package's import and version checks, torch.distributed, and packaging. The
# baseline run takes the tests of exactly those (whole files where a file is about
# them, single tests elsewhere) and one end-to-end step of each operator: dense
# (the README's step), float8 and block-scaled caches, caller buffers, packed
# queries, sparse decoding, the merge and a shard of context parallelism. A test
# listed here that no longer exists stops the run (pytest: not found).
baseline_tests=(
    # registration, schemas, opcheck, fake kernels, inductor, torch.compile
    tests/python/test_operator_contract.py
    tests/python/test_python_package.py
    tests/python/test_device_build.py
    # refusals and input checks: dtypes, devices, strides, storage overlap, sizes
    tests/python/test_attention_checks.py
    tests/python/test_library_refusals.py
    tests/python/test_metadata_op.py
    tests/python/test_size_limits.py
    tests/python/test_buffer_overlap.py
    # packaging
    tests/python/test_wheel_metadata.py
    # the benchmark script's use of PyTorch (events, tables)
    tests/python/test_bench.py
    # one step of the dense operator, as the README writes it
    tests/python/test_examples.py::test_readme_decoding_step_runs_as_written
    # caller buffers: the four-dimensional cache view, refusals, allocation tracking, compile
    tests/python/test_caller_buffers.py::test_one_latent_head_cache_is_the_four_dimensional_cache
    tests/python/test_caller_buffers.py::test_bad_caller_buffers_are_refused
    tests/python/test_caller_buffers.py::test_a_call_given_every_buffer_allocates_nothing
    tests/python/test_caller_buffers.py::test_torch_compile_traces_a_step_into_caller_buffers
    # float8 dtypes: the quantisers, the refusals, one step of each float8 layout
    tests/python/test_fp8_cache.py::test_refusals
    tests/python/test_fp8_cache.py::test_original_schema_keeps_the_query_dtype
    tests/python/test_fp8_cache.py::test_quantiser_round_trip
    tests/python/test_fp8_cache.py::test_quantiser_refuses_a_scale_it_cannot_divide_by
    tests/python/test_fp8_blockwise_cache.py::test_one_key_returns_each_value_rounded_once
    tests/python/test_fp8_blockwise_cache.py::test_refusals
    tests/python/test_fp8_blockwise_cache.py::test_quantiser_round_trip
    # page sizes: refusals and the original schema
    tests/python/test_page_sizes.py::test_unsupported_page_sizes_are_refused
    tests/python/test_page_sizes.py::test_original_schema_keeps_64_token_pages
    # packed queries: one step, fake strides, compile, refusals
    tests/python/test_varlen.py::test_schedule_gives_sequences_without_tokens_no_work
    tests/python/test_varlen.py::test_torch_compile_traces_the_packed_operators
    tests/python/test_varlen.py::test_fake_outputs_have_the_real_strides
    tests/python/test_varlen.py::test_bad_packed_inputs_are_refused
    # sparse decoding: one step with its own schedule, buffers, compile, refusals
    tests/python/test_sparse_decode.py::test_schedule_made_inside_the_call_is_the_same
    tests/python/test_sparse_decode.py::test_a_call_given_every_buffer_allocates_nothing
    tests/python/test_sparse_decode.py::test_torch_compile_traces_a_sparse_step
    tests/python/test_sparse_decode.py::test_refusals
    tests/python/test_sparse_decode.py::test_block_scaled_refusals
    # the merge: one step into strided caller buffers, refusals
    tests/python/test_merge_states.py::test_stacked_parts_into_strided_caller_buffers
    tests/python/test_merge_states.py::test_bad_parts_are_refused
    # context parallelism: torch.distributed, one shard step, refusals
    "tests/python/test_context_parallel.py::test_example_over_torch_distributed_agrees_with_the_whole_cache[2]"
    tests/python/test_context_parallel.py::test_whole_cache_as_its_own_shard_is_unchanged
    tests/python/test_context_parallel.py::test_bad_shard_arguments_are_refused
)
section "Python tests on the baseline PyTorch (emulation build): what can differ between PyTorch versions"
if "$root/scripts/setup_baseline.sh"; then
    PYTHONPATH="$root/build-torch2.6/package" QUIRL_EXPECT_DEVICE_BUILD=0 \
        .venv-torch2.6/bin/python -m pytest -q -rs -p no:cacheprovider "${xdist[@]}" "${baseline_tests[@]}" "$@" || status=1
else
    status=1
fi
section "Bad-input, page-size, kernel-instance and NaN tests under ASan + UBSan (build-asan)"
if [ $asan_built = 1 ]; then
    for f in python/quirl/*.py; do ln -sfn "$root/$f" "$asan_package/$(basename "$f")"; done
    find "$asan_package" -maxdepth 1 -xtype l -delete
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)" \
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        PYTHONPATH="$asan_package/.." QUIRL_EXPECT_DEVICE_BUILD=0 \
        .venv/bin/python -m pytest -q -rs -p no:cacheprovider -n "$asan_jobs" --dist loadgroup \
        tests/python/test_bad_inputs.py tests/python/test_page_sizes.py \
        tests/python/test_instances.py tests/python/test_nan_propagation.py || status=1
else
    echo "no sanitizer build: FAILED"; status=1
fi
section_end
exit $status
