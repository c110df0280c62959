#!/usr/bin/env bash
# Install the package, then run the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
install_package
python examples/quickstart.py
