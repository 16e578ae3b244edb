#!/usr/bin/env bash
# Installs what the project needs and builds, incrementally.
#   system: g++, cmake, ninja and GoogleTest's sources (Debian packages), nvcc (CUDA toolkit)
#   .venv:  the pinned Python packages of requirements.txt
#   build/: the device build (if nvcc is present), the emulation build and the C++ tests
# `scripts/setup.sh run` builds only the module that runs on this machine: the
# device build where a Hopper GPU is present, the emulation build otherwise
# (what scripts/demo.sh needs); without an argument it builds everything (what
# scripts/test.sh needs).
set -euo pipefail
what="${1:-all}"
case "$what" in
    all | run) ;;
    *) echo "usage: $0 [run]  (run: only the build this machine runs; default: every build and the C++ tests)" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/free_space.sh"

log() { printf '[setup] %s\n' "$*"; }

# --- system packages ------------------------------------------------------------
missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "missing system packages: ${missing[*]} (install them with apt-get as root)" >&2
        exit 1
    fi
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ -x /usr/local/cuda/bin/nvcc ] && ! command -v nvcc >/dev/null; then export PATH="/usr/local/cuda/bin:$PATH"; fi

# --- Python environment ----------------------------------------------------------
python="${PYTHON:-python3}"
stamp=".venv/.requirements.sha256"
want="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ ! -x .venv/bin/python ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "installing Python packages into .venv"
    if [ ! -x .venv/bin/python ]; then
        require_free_space "installing requirements.txt" "$root"
        "$python" -m venv .venv
    fi
    .venv/bin/python -m pip install --quiet --disable-pip-version-check -r requirements.txt
    echo "$want" > "$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"
fi
# The package in python/ is importable from the environment, as an editable install is.
site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
# Written as a new file, never through an existing one: an environment copied with
# hard links must not point another clone's environment here.
echo "$root/python" > "$site/quirl-dev.pth.tmp" && mv -f "$site/quirl-dev.pth.tmp" "$site/quirl-dev.pth"

# --- build -------------------------------------------------------------------------
# ccache keeps rebuilds of a fresh clone quick; paths below the clone are hashed relatively.
# nvcc's "-Xcompiler=-ffile-prefix-map=CLONE/=" names the clone, which the cache
# does not rewrite there as it does for g++; the option maps the clone to "" in
# every build, so the objects do not depend on it and it is left out of the hash.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quirl-ccache}"
export CCACHE_IGNOREOPTIONS='-Xcompiler=-ffile-prefix-map=*'
if [ ! -f build/build.ninja ]; then
    log "configuring build/"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython3_EXECUTABLE="$root/.venv/bin/python" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$root/.venv/bin/ccache" \
        -DCMAKE_CUDA_COMPILER_LAUNCHER="$root/.venv/bin/ccache" >/dev/null
fi
targets=()
if [ "$what" = run ]; then
    if command -v nvidia-smi >/dev/null && nvidia-smi --query-gpu=compute_cap --format=csv,noheader 2>/dev/null | grep -qx '9.0'; then
        log "building the device build (a Hopper GPU is present)"
        targets=(--target quirl_device_extension)
    else
        log "building the emulation build (no Hopper GPU here)"
        targets=(--target quirl_emu_extension)
    fi
else
    log "building (device build, emulation build and C++ tests)"
fi
if ! cmake --build build "${targets[@]}" -- -j"${QUIRL_JOBS:-${MAX_JOBS:-$(nproc)}}" > build/build.log 2>&1; then
    grep -vE '^ptxas info|^    [0-9]+ bytes stack' build/build.log | tail -n 60 >&2
    echo "build failed; the full log is build/build.log" >&2
    exit 1
fi
