# Sourced by the scripts: use the active virtual environment, or create and enter ./.venv.
if [ -z "${VIRTUAL_ENV:-}" ]; then
    [ -x .venv/bin/python ] || python3 -m venv .venv
    source .venv/bin/activate
fi

# install_package [extra [pip options...]]: builds and installs this package into the environment.
# The build requirements are installed into the environment once and the build runs without pip's
# isolation in a build folder kept inside the environment, so the folder stays valid between runs and
# only the C++ files that changed are recompiled.
install_package() {
    local target="."
    [ -n "${1:-}" ] && target=".[$1]"
    [ $# -gt 0 ] && shift
    if ! python -c "import scikit_build_core, pybind11, ninja" >/dev/null 2>&1; then
        python -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" ninja
    fi
    local log
    log="$(mktemp)"
    echo "Building the C++ modules (the first build compiles every file: about 1-2 minutes on 8 cores;"
    echo "later builds recompile only the files that changed)..."
    local start=$SECONDS
    set -o pipefail
    # Show the compiler's progress lines; the whole log only when the build fails.
    if python -m pip install --no-build-isolation -v \
        --config-settings=build-dir="$VIRTUAL_ENV/build" "$@" "$target" 2>&1 | tee "$log" |
        { grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] ' || true; }; then
        echo "Installed orvocore in $((SECONDS - start)) s."
        rm -f "$log"
    else
        cat "$log" >&2
        rm -f "$log"
        echo "Build failed." >&2
        return 1
    fi
}
