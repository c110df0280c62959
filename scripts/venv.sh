# Sourced by the scripts: use the active virtual environment, or create and enter ./.venv with the
# Python that $ORVOCORE_PYTHON names (default python3), made anew when another Python made it.
if [ -z "${VIRTUAL_ENV:-}" ]; then
    venv_python="${ORVOCORE_PYTHON:-python3}"
    # A venv's base_prefix is the installation that made it, so this tells two Pythons apart.
    python_identity='import sys; print("Python %d.%d.%d in %s" % (sys.version_info[:3] + (sys.base_prefix,)))'
    version_check='import sys; sys.exit(sys.version_info < (3, 9))'
    if ! wanted="$("$venv_python" -c "$python_identity" 2>/dev/null)" ||
        ! "$venv_python" -c "$version_check" 2>/dev/null; then
        echo "'$venv_python' is not a Python 3.9 or newer that runs (set ORVOCORE_PYTHON to one)." >&2
        # What the interpreter itself says (a shim for a version not selected, say), run again to
        # show it, and which Python it is when it runs.
        { "$venv_python" -c "$python_identity" >/dev/null && "$venv_python" -c "$version_check"; } \
            2>&1 | sed 's/^/    /' >&2 || true
        [ -z "$wanted" ] || echo "    It is ${wanted%% in *}." >&2
        exit 1
    fi
    if [ -e .venv ]; then
        found="$(.venv/bin/python -c "$python_identity" 2>/dev/null || echo "a Python that no longer runs")"
        if [ "$found" != "$wanted" ]; then
            echo "./.venv was made by $found; making it anew with $venv_python ($wanted)."
            rm -rf .venv
        fi
    fi
    [ -e .venv ] || "$venv_python" -m venv .venv
    source .venv/bin/activate
elif [ -n "${ORVOCORE_PYTHON:-}" ]; then
    echo "Using the active environment $VIRTUAL_ENV; ORVOCORE_PYTHON applies only to ./.venv." >&2
fi

# True when a CMake of at least the version CMakeLists.txt asks for runs from PATH.
cmake_usable() {
    local version
    version="$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9][0-9.]*\).*/\1/p')"
    [ -n "$version" ] && [ "$(printf '%s\n' 3.18 "$version" | sort -V | head -n 1)" = 3.18 ]
}

# install_package [extra [pip options...]]: builds and installs this package into the environment.
# The build requirements are installed into the environment once (CMake too when none usable is on
# PATH) and the build runs without pip's isolation in a build folder kept inside the environment, so
# the folder stays valid between runs and only the C++ files that changed are recompiled.
install_package() {
    local target="."
    [ -n "${1:-}" ] && target=".[$1]"
    [ $# -gt 0 ] && shift
    if ! python -c "import scikit_build_core, pybind11, ninja" >/dev/null 2>&1; then
        python -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" ninja
    fi
    if ! cmake_usable; then
        echo "No CMake 3.18 or newer on PATH: installing the cmake package into the environment."
        python -m pip install --quiet "cmake>=3.18"
    fi
    local log
    log="$(mktemp)"
    echo "Building the C++ modules (the first build compiles every file: about 1-2 minutes on 8 cores;"
    echo "later builds recompile only the files that changed)..."
    local start=$SECONDS
    set -o pipefail
    # Show what the compiler prints (progress lines, warnings, errors); the whole log only when the
    # build fails.
    if python -m pip install --no-build-isolation -v \
        --config-settings=build-dir="$VIRTUAL_ENV/build" "$@" "$target" 2>&1 | tee "$log" |
        awk '/\*\*\* Building project/ { shown = 1; next }
             /\*\*\* Installing project/ { shown = 0 }
             shown { print; fflush() }'; then
        echo "Installed orvocore in $((SECONDS - start)) s."
        rm -f "$log"
    else
        cat "$log" >&2
        rm -f "$log"
        echo "Build failed." >&2
        return 1
    fi
}
