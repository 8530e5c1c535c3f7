#!/usr/bin/env bash
# Installs what the build needs (Debian packages, a virtual environment with the Python packages)
# and builds the module into it. Safe to run again: it only adds what is missing.
#
#   scripts/setup.sh            release build, installed into .venv with `pip install .`
#   TESSALOOM_BUILD_TESTS=1     also build the C++ test suite (scripts/test.sh sets this)
#   TESSALOOM_WERROR=1          compiler warnings in our code are errors (scripts/test.sh sets this)
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential pkg-config libtbb-dev libopenblas-dev libkissfft-dev libgtest-dev python3-venv)
PY_PACKAGES=(pip "numpy>=2.0" scipy scikit-learn networkx threadpoolctl pytest "scikit-build-core>=0.9" "cmake>=3.24" ninja pillow)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
if [ ! -f .venv/.packages-installed ] || [ scripts/setup.sh -nt .venv/.packages-installed ]; then
  .venv/bin/python -m pip install -q --upgrade "${PY_PACKAGES[@]}"
  touch .venv/.packages-installed
fi

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
build_tests=OFF
[ "${TESSALOOM_BUILD_TESTS:-0}" = "1" ] && build_tests=ON
werror=OFF
[ "${TESSALOOM_WERROR:-0}" = "1" ] && werror=ON
.venv/bin/python -m pip install -q --no-build-isolation --no-deps . \
  -Cbuild-dir=build/release \
  -Ccmake.define.TESSALOOM_BUILD_TESTS="$build_tests" \
  -Ccmake.define.TESSALOOM_WERROR="$werror"
