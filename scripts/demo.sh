#!/usr/bin/env bash
# Installs what the project needs, builds the module this machine runs (the
# device build where there is a Hopper GPU, the emulation build otherwise) and
# runs one decoding step with it. scripts/test.sh builds and checks both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" run
exec "$root/.venv/bin/python" "$root/examples/decode_step.py" "$@"
