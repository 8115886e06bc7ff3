# Sourced by the scripts that build or test for several CPython versions.
#
#   vn_python X.Y     prints the path of the CPython X.Y interpreter
#                     (pythonX.Y on PATH, else the newest under pyenv's
#                     versions), or fails when there is none
#   VN_PYTHONS        the versions the project builds and tests for
VN_PYTHONS=(3.11 3.12 3.13)

vn_python() {
  local exe
  # A pyenv shim of a version that is not selected exists but fails: each
  # candidate must run, and the path given is the interpreter's own.
  for exe in "$(command -v "python$1" 2>/dev/null)" \
             $(ls -d "$HOME/.pyenv/versions/$1".*/bin/"python$1" 2>/dev/null | sort -rV); do
    [ -n "$exe" ] && [ -x "$exe" ] || continue
    "$exe" -c 'import sys; print(sys.executable)' 2>/dev/null && return 0
  done
  return 1
}
