#!/usr/bin/env bash
# Install the package with its test extra, then run the tests (extra arguments go to pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
install_package test
python -m pytest "$@"
