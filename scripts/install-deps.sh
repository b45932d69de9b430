#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (idempotent).
set -euo pipefail
pkgs=(cmake ninja-build g++ ccache libthrust-dev libtbb-dev libglew-dev libegl-dev libgl-dev libopengl-dev
      libgl1-mesa-dri libegl-mesa0 libgtest-dev libgmock-dev libbenchmark-dev libomp-dev python3 python3-numpy
      python3-pytest python3-distributed python3-venv pkgconf clang libclang-rt-14-dev zlib1g-dev libpng-dev lib3mf-dev
      libmeshoptimizer-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
