#!/usr/bin/env bash
# Sets up, builds and runs the demo pipeline on a seeded synthetic count matrix.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd examples && ../.venv/bin/python pipeline.py "$@"
