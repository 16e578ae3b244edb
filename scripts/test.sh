#!/usr/bin/env bash
# Runs every test: the C++ tests (cuda_emu and the library, under CTest) and the
# Python tests (both builds from Python). Exits non-zero when anything fails.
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
echo "== Python tests (pytest) =="
.venv/bin/python -m pytest -q -rs tests/python "$@"
rc=$?
# pytest's 5 means it collected nothing, which is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
