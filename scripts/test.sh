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
# trimesh and manifold3d (optional, from PyPI) go into a virtual environment
# over that python3's packages; offline, their tests skip.
venv=build/python-test-venv
if [ ! -x "$venv/bin/python" ]; then
  "$py" -m venv --system-site-packages "$venv" >/dev/null 2>&1 || rm -rf "$venv"
fi
if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import numpy, pytest' >/dev/null 2>&1; then
  if ! "$venv/bin/python" -c 'import trimesh, manifold3d' >/dev/null 2>&1; then
    timeout 300 "$venv/bin/python" -m pip install -q --disable-pip-version-check --retries 3 --timeout 30 \
        trimesh manifold3d ||
      echo "test.sh: trimesh and manifold3d could not be installed (offline?); their tests are skipped" >&2
  fi
  py="$venv/bin/python"
fi
OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}" "$py" -m pytest -q -p no:cacheprovider python/tests
