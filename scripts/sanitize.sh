#!/usr/bin/env bash
# Build the package with AddressSanitizer and UndefinedBehaviorSanitizer in ./.venv-asan and run
# the tests under them (extra arguments go to pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer_env.sh
install_sanitized_package test
sanitized python -m pytest "$@"
