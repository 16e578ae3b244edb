#!/usr/bin/env bash
# Runs every test: the C++ tests (cuda_emu and the library, under CTest), the
# device build's resource report and the Python tests, on the default PyTorch
# (.venv); then the Python tests again on the baseline PyTorch 2.6
# (.venv-torch2.6, emulation build only). Exits non-zero when anything fails.
# Arguments are passed to both pytest runs.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" || exit 1

status=0
echo "== C++ tests (ctest) =="
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
# --- Tests under AddressSanitizer + UBSan --------------------------------------------
# A second, incremental build in build-asan/: the emulation build, its C++ tests
# and its Python module (in build-asan/package/quirl, beside links to the
# package's Python files) with -fsanitize=address,undefined. The C++ tests run
# there, and the bad-input, page-size, kernel-instance (one step of every
# attention kernel instance) and NaN tests run in a Python that preloads the
# sanitizer runtime (and libstdc++, whose exceptions its interceptors must find).
echo "== C++ tests under ASan + UBSan (build-asan) =="
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quirl-ccache}"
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

echo "== Device build resource report =="
if ls python/quirl/_quirl_mla_m2kq9vz4tr7bx*.so >/dev/null 2>&1; then
    .venv/bin/python scripts/resource_report.py || status=1
else
    echo "no device build (nvcc missing): FAILED"; status=1
fi

# pytest's 5 means it collected nothing, which is a failure here too.
echo "== Python tests (pytest, PyTorch $(.venv/bin/python -c 'import torch; print(torch.__version__)')) =="
.venv/bin/python -m pytest -q -rs tests/python "$@" || status=1

echo "== Python tests on the baseline PyTorch (emulation build) =="
if "$root/scripts/setup_baseline.sh"; then
    PYTHONPATH="$root/build-torch2.6/package" QUIRL_EXPECT_DEVICE_BUILD=0 \
        .venv-torch2.6/bin/python -m pytest -q -rs -p no:cacheprovider tests/python "$@" || status=1
else
    status=1
fi
echo "== Bad-input, page-size, kernel-instance and NaN tests under ASan + UBSan (build-asan) =="
if [ $asan_built = 1 ]; then
    for f in python/quirl/*.py; do ln -sfn "$root/$f" "$asan_package/$(basename "$f")"; done
    find "$asan_package" -maxdepth 1 -xtype l -delete
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)" \
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        PYTHONPATH="$asan_package/.." QUIRL_EXPECT_DEVICE_BUILD=0 \
        .venv/bin/python -m pytest -q -rs -p no:cacheprovider tests/python/test_bad_inputs.py tests/python/test_page_sizes.py \
        tests/python/test_instances.py tests/python/test_nan_propagation.py || status=1
else
    echo "no sanitizer build: FAILED"; status=1
fi
exit $status
