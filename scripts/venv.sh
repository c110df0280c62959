# Sourced by the scripts: use the active virtual environment, or create and enter ./.venv.
if [ -z "${VIRTUAL_ENV:-}" ]; then
    [ -x .venv/bin/python ] || python3 -m venv .venv
    source .venv/bin/activate
fi
