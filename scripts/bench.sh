#!/usr/bin/env bash
# Builds the build machine's preset and runs the benchmark: the module beside
# raw system calls, libserialport and Boost.Asio. Full rounds by default;
# --quick runs a few iterations of each case, as CI does.
# Other arguments go to the benchmark (--rounds N, --module PATH).
# Build jobs: the machine's cores, or TQSER_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh host bench >&2

cmake --preset host >&2
# Build output to stderr: standard output is the table alone.
cmake --build --preset host -j "${TQSER_JOBS:-$(nproc)}" >&2

bench=build/host/bench/tqser_bench
if [ ! -x "$bench" ]; then
  echo "bench.sh: $bench was not built (see the 'bench:' line of the configure step)" >&2
  exit 1
fi
exec "$bench" "$@"
