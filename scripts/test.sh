#!/usr/bin/env bash
# Runs every test suite of the CPU backend (build first: cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)"
