#!/usr/bin/env bash
# Install the package with its test extra, then run the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
python -m pip install '.[test]'
python -m pytest
