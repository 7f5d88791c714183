#!/usr/bin/env bash
# Builds the project with the given preset (default: dev) and runs every test.
# Installs missing packages first, so it works on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
