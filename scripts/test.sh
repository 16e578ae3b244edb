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
exit $status
