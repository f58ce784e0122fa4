#!/usr/bin/env bash
# Builds the build machine's preset and runs the benchmarks one after the
# other, each printing its table on standard output:
#   1. bench/tqser_bench: the module beside raw system calls, libserialport
#      and Boost.Asio;
#   2. scripts/measure-tool.py: the tool beside socat (full runs only: it has
#      no short pass);
#   3. scripts/measure-serve.py: `tqser serve` beside one `tqser bridge` and
#      beside ser2net serving the same lines (as root: 30 lines, ten of each
#      serial family, in namespaces of its own).
# Full rounds by default; --quick runs a few iterations of each case and the
# short pass of measure-serve (about a quarter of a minute). --instructions
# (and tqser_bench's other modes) runs tqser_bench alone.
# Other arguments go to tqser_bench (--rounds N, --module PATH).
# Build jobs: the machine's cores, or TQSER_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh host bench >&2

cmake --preset host >&2
# Build output to stderr: standard output is the tables alone.
cmake --build --preset host -j "${TQSER_JOBS:-$(nproc)}" >&2

bench=build/host/bench/tqser_bench
if [ ! -x "$bench" ]; then
  echo "bench.sh: $bench was not built (see the 'bench:' line of the configure step)" >&2
  exit 1
fi
quick=
for arg in "$@"; do
  case "$arg" in
    --quick) quick=--quick ;;
    # The benchmark's other modes print their own table alone, as before.
    --instructions | --probe | --count-instructions | --help | -h) exec "$bench" "$@" ;;
  esac
done

# Each part runs whatever the one before it gave; the status is the worst.
status=0
worst() { if [ "$1" -gt "$status" ]; then status=$1; fi; }
echo "## The module (bench/tqser_bench)"
"$bench" "$@" || worst $?
if [ -z "$quick" ]; then
  echo
  echo "## The tool beside socat (scripts/measure-tool.py)"
  python3 scripts/measure-tool.py build/host || worst $?
fi
echo
echo "## serve beside one bridge and ser2net (scripts/measure-serve.py)"
python3 scripts/measure-serve.py build/host $quick || worst $?
exit "$status"
