#!/usr/bin/env bash
# Install the package, then run the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
python -m pip install .
python examples/quickstart.py
