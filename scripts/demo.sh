#!/usr/bin/env bash
# Installs and builds everything, then runs one decoding step: on the GPU where
# there is a Hopper GPU, on the emulator otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
exec "$root/.venv/bin/python" "$root/examples/decode_step.py" "$@"
