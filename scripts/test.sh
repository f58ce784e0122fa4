#!/usr/bin/env bash
# Installs what is missing, then builds and tests each build: the build
# machine's (host), armhf (its tests run under qemu-arm), the whole suite
# again under AddressSanitizer and UBSan (asan), the tests of threaded hosts
# under ThreadSanitizer (tsan), and a short bounded pass of
# every fuzz target (fuzz), the armhf module and tool on Debian 11's
# libraries (bullseye: scripts/bullseye.sh; root only, skipped otherwise),
# and the armhf build on an emulated ARM board with real serial drivers
# (board, scripts/board.sh).
#   scripts/test.sh [host|armhf|bullseye|asan|tsan|fuzz|board]...    (default: all seven)
# Each step's output goes to its log under build/logs and is printed only
# when the step fails. The last line counts every test and step of all
# builds: "N passed, N failed"; the exit status is non-zero when any failed.
# Jobs: the machine's cores, or TQSER_JOBS.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=${TQSER_JOBS:-$(nproc)}
logs=build/logs
passed=0
failed=0

section() { printf '=== %s\n' "$1"; }

# Runs one step quietly: `step NAME COMMAND...`. One result; on failure the
# step's log is printed. Returns the command's status.
step() {
  local name=$1
  shift
  local log="$logs/${section_name}-${name// /-}.log"
  local start=$SECONDS
  "$@" >"$log" 2>&1
  local status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    printf '  %-12s ok      %4ss\n' "$name" $((SECONDS - start))
    return 0
  fi
  failed=$((failed + 1))
  printf '  %-12s FAILED  %4ss  (%s)\n' "$name" $((SECONDS - start)) "$log"
  sed 's/^/  | /' "$log"
  return $status
}

# Runs ctest quietly: each test counts as one result. The log is printed when
# any test failed.
tests() {
  local preset=$1
  local log="$logs/${section_name}-ctest.log"
  local start=$SECONDS
  # Each GoogleTest binary also writes its cases, so that the cases it
  # skipped can be named below with their reasons.
  local cases="$logs/${section_name}-cases"
  rm -rf "$cases" && mkdir -p "$cases"
  GTEST_OUTPUT="xml:$PWD/$cases/" ctest --preset "$preset" -j "$jobs" --no-tests=error >"$log" 2>&1
  local status=$?
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    total=${line##* }
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  else
    total=1 bad=1 # ctest itself did not run
  fi
  [ "$status" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1 total=$((total + 1))
  # Tests that could not run here (CTest's "Skipped"), named, counted neither way.
  local skipped
  skipped=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" | tr '\n' ' ')
  local nskipped
  nskipped=$(wc -w <<<"$skipped")
  total=$((total - nskipped))
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -eq 0 ]; then
    printf '  %-12s ok      %4ss  %d tests passed\n' ctest $((SECONDS - start)) "$total"
  else
    printf '  %-12s FAILED  %4ss  %d passed, %d failed  (%s)\n' ctest $((SECONDS - start)) \
      $((total - bad)) "$bad" "$log"
    sed 's/^/  | /' "$log"
  fi
  # Each with its reason: the first line of its output that says why.
  local name why
  for name in $skipped; do
    why=$(ctest --preset "$preset" -V -R "^${name}\$" 2>&1 | sed -nE 's/^[0-9]+: (.*[Ss]kip.*)$/\1/p' |
      grep -v -E 'SKIPPED \]|: Skipped$' | head -n 1)
    printf '  %-12s %s: %s\n' skipped "$name" "${why:-no reason given (ctest --preset $preset -V -R $name)}"
  done
  # Cases skipped inside binaries that ran, each with the reason it gave.
  python3 - "$cases" <<'PY'
import glob, sys, xml.etree.ElementTree as tree
for path in sorted(glob.glob(sys.argv[1] + "/*.xml")):
    try:
        cases = list(tree.parse(path).getroot().iter("testcase"))
    except tree.ParseError:
        continue
    for case in cases:
        skip = case.find("skipped")
        if skip is not None:
            why = (skip.get("message") or "").strip().splitlines()
            name = case.get("classname", "") + "." + case.get("name", "")
            print("  %-12s %s: %s" % ("skipped", name, why[-1] if why else "no reason given"))
PY
  return 0
}

# One CMake preset: configure, build, test, and its Debian package where it
# has one. A step that the next ones need stops the section when it fails.
# Further checks of a build go here as one more `step` line.
build_section() {
  local preset=$1
  step configure cmake --preset "$preset" || return 0
  step build cmake --build --preset "$preset" -j "$jobs" || return 0
  tests "$preset"
  case "$preset" in
    host | armhf)
      step package cmake --build --preset "$preset" --target package || return 0
      # The packages as a user meets them: linted, installed, used, removed.
      step "deb check" scripts/packages.sh "build/$preset"
      ;;
  esac
}

# Each fuzz target run counts as one result.
fuzz_section() {
  local log="$logs/fuzz-run.log"
  local start=$SECONDS
  TQSER_JOBS=$jobs scripts/fuzz.sh 20 >"$log" 2>&1
  local status=$?
  local ok bad
  ok=$(grep -cE '^fuzz +[^ ]+ +ok ' "$log")
  bad=$(grep -cE '^fuzz +[^ ]+ +FAILED ' "$log")
  [ "$status" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
  passed=$((passed + ok))
  failed=$((failed + bad))
  grep -E '^fuzz ' "$log" | sed 's/^/  /'
  if [ "$bad" -ne 0 ]; then
    printf '  fuzz FAILED %ss  (%s)\n' $((SECONDS - start)) "$log"
    sed 's/^/  | /' "$log"
  fi
}

# The board's tests count one result each, as they are printed.
board_section() {
  local log="$logs/board-run.log"
  local start=$SECONDS
  TQSER_JOBS=$jobs scripts/board.sh >"$log" 2>&1
  local status=$?
  local line ok bad
  line=$(grep -E '^board: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  ok=$(sed -nE 's/^board: ([0-9]+) passed.*/\1/p' <<<"$line")
  bad=$(sed -nE 's/^board: [0-9]+ passed, ([0-9]+) failed.*/\1/p' <<<"$line")
  [ -n "$ok" ] || ok=0 bad=1
  [ "$status" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$bad" -eq 0 ]; then
    printf '  %-12s ok      %4ss  %s\n' board $((SECONDS - start)) "${line#board: }"
  else
    printf '  %-12s FAILED  %4ss  %s  (%s)\n' board $((SECONDS - start)) "${line#board: }" "$log"
    sed 's/^/  | /' "$log"
  fi
}

# The suite built by Debian 11's compiler, run on its libraries against
# build/armhf's module and tool, then the tool's demo on those libraries.
bullseye_section() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "  skipped: needs root (debootstrap, chroot, a private mount namespace)"
    return 0
  fi
  step roots scripts/bullseye.sh roots || return 0
  step build env TQSER_JOBS="$jobs" scripts/bullseye.sh build || return 0
  tests bullseye
  step demo scripts/bullseye.sh demo
}

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(host armhf bullseye asan tsan fuzz board)
needs=(host test)
for s in "${sections[@]}"; do
  case "$s" in
    host) needs+=(bench) ;; # the host suite runs the benchmark's quick pass
    armhf | bullseye) needs+=(armhf) ;;
    asan | tsan) ;;
    fuzz) needs+=(fuzz) ;;
    board) needs+=(armhf board) ;;
    *) echo "test.sh: unknown build '$s' (host, armhf, bullseye, asan, tsan, fuzz or board)" >&2; exit 2 ;;
  esac
done

mkdir -p "$logs" || { echo "test.sh: cannot write $logs"; echo "0 passed, 1 failed"; exit 1; }
section_name=setup
section setup
step packages scripts/deps.sh "${needs[@]}" || { echo "$passed passed, $failed failed"; exit 1; }
# The project's shell scripts, linted.
step shellcheck shellcheck .ci/run scripts/*.sh tests/*.sh tests/board/init service/maint/*

for s in "${sections[@]}"; do
  section_name=$s
  section "$s"
  case "$s" in
    fuzz) fuzz_section ;;
    board) board_section ;;
    bullseye) bullseye_section ;;
    *) build_section "$s" ;;
  esac
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
