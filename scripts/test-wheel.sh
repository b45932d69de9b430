#!/usr/bin/env bash
# The Python package as a user installs it: `pip install ./python` into a fresh
# virtual environment (build isolation: scikit-build-core comes from PyPI and
# compiles the library into the wheel), then the package's tests run against
# the installed copy, from outside the source tree, with no TORV_* variable.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_RETRIES=5 PIP_DEFAULT_TIMEOUT=60
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-8}"
unset TORV_LIBRARY TORV_GLCONTEXT_LIBRARY TORV_PROGRAM PYTHONPATH

"$py" -m venv "$work/venv"
start=$(date +%s)
"$work/venv/bin/python" -m pip install -q "$root/python"
echo "test-wheel.sh: pip install ./python took $(( $(date +%s) - start )) s"
"$work/venv/bin/python" -m pip install -q pytest trimesh manifold3d

cp -r "$root/python/tests" "$work/tests"
cd "$work"
"$work/venv/bin/python" - <<'PY'
import os, sys, torv
site = os.path.dirname(os.path.dirname(torv.__file__))
assert torv.__file__.startswith(sys.prefix), torv.__file__
assert torv.library().path.startswith(site), torv.library().path
assert torv.program().startswith(site), torv.program()
print("test-wheel.sh: torv %s, library %s" % (torv.__version__, torv.library().path))
PY
# The torv command the package puts on the environment's PATH.
PATH="$work/venv/bin:$PATH" torv help >/dev/null
TORV_TEST_INSTALLED=1 OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}" "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests
