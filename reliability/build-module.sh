# Sourced by the reliability scripts from the project root: installs what building needs and
# provides build_module, which builds the extension module in a build folder of its own and puts
# it, the package and the reliability tools on PYTHONPATH.
scripts/setup test
PY=$PWD/.venv/bin/python

build_module() {  # build_module <dir> <cmake options...>
  local dir=$1; shift
  local gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  [ -f "$dir/CMakeCache.txt" ] || cmake --no-warn-unused-cli -S . -B "$dir" "${gen[@]}" \
    -DKORVEL_BUILD_TESTS=OFF -DPython_EXECUTABLE="$(command -v "$PY")" "$@" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target _korvelproto
  export PYTHONPATH="$PWD/$dir/pymodule:$PWD/python:$PWD/reliability${PYTHONPATH:+:$PYTHONPATH}"
}
