#!/usr/bin/env bash
# Builds the approvals host app (dev preset) and runs it in this terminal on the simulated
# device. Installs missing packages first, so it works on a fresh machine. Type the number of a
# choice and Enter; end input (Ctrl-D) to quit. The simulated device lives under
# $ZEPHRA_DEVICE_ROOT (default: a folder in the temporary directory), so settings persist.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake --preset dev >&2
cmake --build --preset dev --target hostapp >&2
exec build/dev/hostapp/hostapp "$@"
