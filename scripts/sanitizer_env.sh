# Sourced by the sanitizer scripts: enters its own environment ./.venv-asan (created when
# missing), builds the package there with AddressSanitizer and UndefinedBehaviorSanitizer, and
# defines `sanitized COMMAND...`, which runs a command of that environment under them.
asan_venv="${ORVO_ASAN_VENV:-.venv-asan}"
[ -x "$asan_venv/bin/python" ] || python3 -m venv "$asan_venv"
source "$asan_venv/bin/activate"
source scripts/venv.sh

# -Og -g1: line numbers in the reports at less than half the compile time of -O2 -g.
sanitizer_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
sanitizer_flags+=" -fno-omit-frame-pointer"
install_sanitized_package() {
    install_package "${1:-}" --config-settings=cmake.build-type=Debug \
        "--config-settings=cmake.define.CMAKE_CXX_FLAGS_DEBUG=-Og -g1" \
        "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$sanitizer_flags"
}

# The host interpreter is not built with the sanitizers: their runtimes are preloaded, and the
# host's allocator is switched to malloc so that the checks see every host object too. The
# first report ends the process with a failure.
sanitized() {
    local cxx="${CXX:-c++}"
    PYTHONMALLOC=malloc \
        LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:${ASAN_OPTIONS:-}" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
        "$@"
}
