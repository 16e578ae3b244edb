#!/usr/bin/env bash
# The baseline environment: the oldest PyTorch the package supports, in
# .venv-torch2.6, and the emulation build against it in build-torch2.6/, whose
# package folder (build-torch2.6/package/quirl) holds the package's Python files
# (linked from python/quirl) beside the modules built for that PyTorch.
# Incremental, as scripts/setup.sh is; run after it (it needs the system packages).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/free_space.sh"

log() { printf '[setup-baseline] %s\n' "$*"; }
venv=.venv-torch2.6
build=build-torch2.6
package="$root/$build/package/quirl"

python="${PYTHON:-python3}"
stamp="$venv/.requirements.sha256"
want="$(sha256sum requirements-torch2.6.txt | cut -d' ' -f1)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "installing Python packages into $venv"
    if [ ! -x "$venv/bin/python" ]; then
        require_free_space "installing requirements-torch2.6.txt" "$root"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-torch2.6.txt
    echo "$want" > "$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"
fi

# This environment imports quirl from the package folder only.
rm -f "$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")/quirl-dev.pth"
mkdir -p "$package"
for f in python/quirl/*.py; do ln -sfn "$root/$f" "$package/$(basename "$f")"; done
# Files removed from python/quirl leave no stale link behind.
find "$package" -maxdepth 1 -xtype l -delete

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quirl-ccache}"
export CCACHE_IGNOREOPTIONS='-Xcompiler=-ffile-prefix-map=*'  # as scripts/setup.sh says
if [ ! -f "$build/build.ninja" ]; then
    log "configuring $build/"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUIRL_DEVICE_BUILD=OFF -DQUIRL_BUILD_TESTS=OFF -DQUIRL_PACKAGE_DIR="$package" \
        -DPython3_EXECUTABLE="$root/$venv/bin/python" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$root/.venv/bin/ccache" >/dev/null
fi
log "building the emulation build against $("$venv/bin/python" -c 'import torch; print(torch.__version__)')"
if ! cmake --build "$build" -- -j"${QUIRL_JOBS:-${MAX_JOBS:-$(nproc)}}" > "$build/build.log" 2>&1; then
    tail -n 60 "$build/build.log" >&2
    echo "baseline build failed; the full log is $build/build.log" >&2
    exit 1
fi
