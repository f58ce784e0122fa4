#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (default 20 s), starting from its seed corpus and its kept regression
# cases. New inputs go to a scratch corpus under the build directory, never
# into the repository; a crash leaves its input there as crash-*, to be
# mended and then copied into fuzz/regressions/<target>/.
#   scripts/fuzz.sh [seconds] [target...]
# Build jobs: the machine's cores, or TQSER_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh host fuzz

seconds=${1:-20}
shift || true
build=${TQSER_FUZZ_BUILD:-build/fuzz}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(sercom sernet manager sockaddr strings rfc2217)

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${TQSER_JOBS:-$(nproc)}"

status=0
for t in "${targets[@]}"; do
  work="$build/run/$t"
  rm -rf "$work" && mkdir -p "$work/corpus"
  log="$work/log"
  # -max_len: definitions longer than this reach the code through the 1 MiB
  # cases of the hardening tests; short inputs mutate faster.
  if "$build/fuzz_$t" -max_total_time="$seconds" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/" \
        "$work/corpus" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf 'fuzz %-9s %-6s %10s inputs in %ss\n' "$t" "$result" "${runs:-?}" "$seconds"
  if [ "$result" = FAILED ]; then
    grep -m 20 -E 'ERROR|check failed|runtime error|SUMMARY|Test unit written' "$log" || tail -n 30 "$log"
  fi
done
exit $status
