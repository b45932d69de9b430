#!/usr/bin/env bash
# Runs every test suite of the CPU backend (build first: cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The Python package's tests, with a python3 that has numpy and pytest (Debian's
# own, from install-deps.sh, when the python3 on PATH is another one). Two
# OpenMP threads: these tests check the bindings, not parallel speed.
py=python3
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import numpy, pytest' >/dev/null 2>&1; then
    py="$candidate"
    break
  fi
done
OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}" "$py" -m pytest -q -p no:cacheprovider python/tests
