#!/usr/bin/env bash
# Run the fuzz targets (fuzz/*.py) on the sanitizer build in ./.venv-asan.
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]   each target for SECONDS (default 5), all by default
# Options after "--" go to every target, e.g. -- -seed=7 or -- -atheris.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
[ $# -gt 0 ] && shift
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    targets+=("$1")
    shift
done
[ "${1:-}" = "--" ] && shift
if [ ${#targets[@]} -eq 0 ]; then
    targets=(cali_csv_file cali_csv_stream delta_csv kit_csv beam_json converter converter_box
             dual_box)
fi
source scripts/sanitizer_env.sh
install_sanitized_package
for target in "${targets[@]}"; do
    sanitized python "fuzz/$target.py" "-max_total_time=$seconds" "$@"
done
