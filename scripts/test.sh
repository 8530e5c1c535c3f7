#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ core suite, then the Python suite.
#
#   scripts/test.sh              the full default run (what CI runs)
#   scripts/test.sh --slow       also the long-running cases (marked `slow`)
#   scripts/test.sh --sanitize   everything built with AddressSanitizer and UBSan, in build/sanitize, with
#                                fresh outputs poisoned so that an element never written shows
# Compiler warnings in our own code are errors in every mode.
# Extra arguments after `--` go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

slow=0
sanitize=0
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --slow) slow=1 ;;
    --sanitize) sanitize=1 ;;
    --) shift; pytest_args+=("$@"); break ;;
    *) pytest_args+=("$1") ;;
  esac
  shift
done
[ "$slow" = "1" ] || pytest_args=(-m "not slow" "${pytest_args[@]}")

TESSALOOM_BUILD_TESTS=1 TESSALOOM_WERROR=1 bash scripts/setup.sh

if [ "$sanitize" = "1" ]; then
  # A separate build, not installed: the tests import it from a staging directory.
  build=build/sanitize
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALOOM_SANITIZE=ON \
    -DTESSALOOM_WERROR=ON -DTESSALOOM_POISON_OUTPUTS=ON -DTESSALOOM_BUILD_TESTS=ON -DTESSALOOM_BUILD_MODULE=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
  stage="$build/stage"
  rm -rf "$stage" && mkdir -p "$stage/tessaloom"
  cp tessaloom/*.py "$stage/tessaloom/"
  cp "$build"/bindings/_tessaloom*.so "$stage/tessaloom/"
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  "$build/tests/cpp/tessaloom_core_tests"
  # libstdc++ is preloaded too: the sanitizer intercepts C++ throws only if it is there from the start.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" PYTHONPATH="$stage" \
    .venv/bin/pytest -p no:cacheprovider "${pytest_args[@]}"
else
  build/release/tests/cpp/tessaloom_core_tests
  # The pytest script, not `python -m pytest`: the latter puts the source tree (whose package has no
  # compiled module) ahead of the installed package.
  .venv/bin/pytest -p no:cacheprovider "${pytest_args[@]}"
fi
