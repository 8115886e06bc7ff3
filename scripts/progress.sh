# Sourced by the scripts that build through pip (scripts/demo.sh,
# scripts/wheel.sh).
#
#   vn_progress WHO   reads a verbose build's output and shows ninja's
#                     "[k/n] Building ..." lines: on a terminal one line
#                     rewritten in place, else "WHO: built k of n" at each
#                     tenth of the build (on standard error)

vn_progress() {
  if [ -t 2 ]; then
    awk -v cols="$(tput cols 2>/dev/null || echo 80)" '
      /^ *\[[0-9]+\/[0-9]+\] / { sub(/^ +/, ""); printf "\r\033[K%s", substr($0, 1, cols - 1) >"/dev/stderr"; fflush("/dev/stderr"); shown = 1 }
      END { if (shown) print "" >"/dev/stderr" }'
  else
    awk -v who="$1" -F'[][/]' '
      /^ *\[[0-9]+\/[0-9]+\] / { step = int(10 * $2 / $3)
                            if (step > last) { printf "%s: built %d of %d\n", who, $2, $3 >"/dev/stderr"; fflush("/dev/stderr"); last = step } }'
  fi
}

# vn_pip_build WHO LOG PYTHON PIP-ARGUMENT...: runs "PYTHON -m pip
# PIP-ARGUMENT..." verbosely with its output in LOG, showing the build's
# progress; on a failure, the end of the output and the command's status.
vn_pip_build() {
  local who=$1 log=$2 py=$3
  shift 3
  if ! "$py" -m pip -v --disable-pip-version-check "$@" 2>&1 | tee "$log" | vn_progress "$who"; then
    tail -n 60 "$log" >&2
    echo "$who: the build failed (the lines above are its end, the whole output is in $log)" >&2
    return 1
  fi
}
