# Shared by the benchmarks' run scripts (sourced, POSIX sh).
#
# BENCH_CPUS   the CPUs every measured process is pinned to (taskset -c list), default 1-4;
#              "none" runs unpinned. A path and its floor always share the same CPUs.
# BENCH_ROUNDS rounds of path then floor, each round giving one ratio (default 5).
#
# Verdicts: `verdict NAME FIGURE OP TARGET` prints one line
#   verdict: NAME: met (FIGURE, target OP TARGET)
# or "NOT met", or "no figure" when FIGURE is empty or not a number. The script ends with
# `finish`, which exits 2 when a figure was missing, 1 when a target was not met, else 0.

BENCH_CPUS=${BENCH_CPUS:-1-4}
BENCH_ROUNDS=${BENCH_ROUNDS:-5}
bench_missing=0
bench_missed=0

if [ "$BENCH_CPUS" != none ] && ! command -v taskset >/dev/null 2>&1; then
  echo "taskset not found: cannot pin to CPUs $BENCH_CPUS (set BENCH_CPUS=none to run unpinned)" >&2
  exit 2
fi

pinned() {
  if [ "$BENCH_CPUS" = none ]; then "$@"; else taskset -c "$BENCH_CPUS" "$@"; fi
}

pin_note() {
  if [ "$BENCH_CPUS" = none ]; then echo "unpinned (BENCH_CPUS=none)"
  else echo "pinned to CPUs $BENCH_CPUS (BENCH_CPUS)"; fi
}

# Reads numbers, one a line; prints "median min max count", or nothing without numbers.
stats() {
  awk '$1 ~ /^[0-9.eE+-]+$/ && $1 + 0 == $1 { v[n++] = $1 + 0 }
    END {
      if (!n) exit
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.4g %.4g %.4g %d\n", m, v[0], v[n - 1], n
    }'
}

verdict() {  # NAME FIGURE OP TARGET, OP one of <= >= < >
  if ! awk -v f="$2" 'BEGIN { exit !(f ~ /^[0-9.eE+-]+$/ && f + 0 == f) }'; then
    echo "verdict: $1: no figure (target $3 $4)"
    bench_missing=1
    return 0
  fi
  if awk -v f="$2" -v o="$3" -v t="$4" 'BEGIN {
      ok = o == "<=" ? f <= t : o == ">=" ? f >= t : o == "<" ? f < t : f > t; exit !ok }'; then
    echo "verdict: $1: met ($2, target $3 $4)"
  else
    echo "verdict: $1: NOT met ($2, target $3 $4)"
    bench_missed=1
  fi
}

finish() {
  [ $bench_missing = 0 ] || exit 2
  [ $bench_missed = 0 ] || exit 1
  exit 0
}
