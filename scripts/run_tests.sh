#!/usr/bin/env bash
# `make test`: installs what is missing, builds both targets and runs every
# test: the native unit tests (also under AddressSanitizer + UndefinedBehavior-
# Sanitizer, and the concurrency tests under ThreadSanitizer), the Windows unit
# tests and DLL host under Wine, and the export-table checks of both libraries.
#
# Two cores are kept busy by running three lanes at once, each a sequence of
# timed stages (scripts/stages.sh):
#   windows    the Windows dependencies, the Windows build, then the Wine tests,
#              which mostly wait (on Wine, on crashing hosts, on the collector)
#   linux      the Wine prefix, the Linux build, then the native test stages
#   sanitizers the TSan and ASan + UBSan builds, at a lower priority, so that
#              they fill the cores the other lanes leave idle
# The run ends with each stage's seconds, the slowest tests, and the closing
# line "all: N passed, N failed".
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_DIR"
. scripts/stages.sh

stages_init

# Stages the lanes share: what the tests of one lane need from another.
readonly LINUX_BUILD="build: Linux"
readonly WINDOWS_BUILD="build: Windows"
readonly ASAN_BUILD="build: Linux under AddressSanitizer + UndefinedBehaviorSanitizer"
readonly TSAN_BUILD="build: Linux concurrency tests under ThreadSanitizer"
readonly WINE_PREFIX="Wine prefix"
tsan_layers=(log core db report uploader api)

# Tests that need the collector fail, not skip, when this run cannot start it.
export VEXTRA_REQUIRE_COLLECTOR=1
# The Windows upload tests and the TSan build (which has no tools) talk to the
# Linux build's collector (VEXTRA_COLLECTOR given to `make test` names another).
export VEXTRA_COLLECTOR="${VEXTRA_COLLECTOR:-$REPO_DIR/build/linux/tools/vextra-collector}"

# A build that failed is counted once; the stages that need it are not run
# and count as failed too.
build_stage() {
  stage "$@" || { count_result 0 1; return 1; }
}

# A sanitizer finding aborts the program it happens in (a test, or a collector
# it started) and leaves a report: ASan, LSan and TSan write report files,
# UBSan writes "runtime error:" to the test's output. Each counts as a failure.
sanitized_ctest() {
  local label=$1 dir=$2 reports=$REPO_DIR/$2/sanitizer-reports report rc
  rm -rf "$reports" && mkdir -p "$reports"
  local common="halt_on_error=1:log_path=$reports/report"
  ASAN_OPTIONS="$common:detect_leaks=1" LSAN_OPTIONS="suppressions=$REPO_DIR/tests/lsan_suppressions.txt:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$REPO_DIR/tests/tsan_suppressions.txt" \
    ctest_stage "$label" "$dir" --output-junit "$reports/output.xml" "${@:3}"
  rc=$?
  for report in "$reports"/report*; do
    [ -e "$report" ] || continue
    cat "$report"
    count_result 0 1
    rc=1
  done
  local ub
  ub=$(grep -c 'runtime error:' "$reports/output.xml" 2>/dev/null)
  if [ "${ub:-0}" -gt 0 ]; then
    count_result 0 "$ub"
    rc=1
  fi
  return $rc
}

# A checking command counted as one test.
check_stage() {
  if stage "$@"; then count_result 1 0; else count_result 0 1; fi
}

# The Wine tests share one wineserver, started here and kept for the whole
# stage, instead of one started and stopped around each test program.
wine_tests() {
  # shellcheck source=scripts/setup_wine.sh
  . scripts/setup_wine.sh
  vextra_wine_env
  "$WINESERVER" -p
  # The session's own services (started by its first program, and kept with
  # the server) inherit that program's output: started here with none, they
  # never hold a test's output open, which would keep ctest waiting for it.
  "$WINE64" cmd /c exit 0 </dev/null >/dev/null 2>&1
  # The same holds for the desktop process, which the first program that asks
  # for the desktop starts and which stays while any program uses it: a test
  # that started it would keep ctest waiting until every other test had
  # ended. The stage starts it with no output; the second program asks for
  # the desktop (its window fails, there is no display) and returns once the
  # desktop is there, so no test ever starts another.
  ("$WINE64" explorer.exe /desktop </dev/null >/dev/null 2>&1 &)
  "$WINE64" notepad.exe </dev/null >/dev/null 2>&1 || true
  ctest_stage "Windows (Wine)" build/windows -j "${VEXTRA_WINE_JOBS:-3}"
  local rc=$?
  # The server is no test's child, so no stage's CPU column holds its time.
  local pid
  for pid in $(pgrep -x 'wineserver(64)?'); do
    awk -v hz="$(getconf CLK_TCK)" '{ printf "wineserver: %.0f CPU-seconds\n", ($14 + $15) / hz }' "/proc/$pid/stat"
  done
  "$WINESERVER" -k 2>/dev/null
  return $rc
}

# Each library's export table against the list: every line "ok" or "FAIL" counts.
export_tables() {
  local line rc=0
  while IFS= read -r line; do
    echo "$line"
    case "$line" in ok*) count_result 1 0 ;; FAIL*) count_result 0 1; rc=1 ;; esac
  done < <(bash scripts/check_exports.sh build/windows/Vextra64.dll build/linux/libVextra64.so 2>&1)
  return $rc
}

windows_lane() {
  build_stage "Windows dependencies (cached in $VEXTRA_CACHE_DIR)" vextra_load_deps || return 1
  build_stage "$WINDOWS_BUILD" bash scripts/build_windows.sh build/windows || return 1
  # The Wine tests run the Linux collector and its stack walker.
  if ! await_stage "$WINE_PREFIX" || ! await_stage "$LINUX_BUILD"; then
    stage_skipped "tests: Windows (Wine)" "the Wine prefix or the Linux build failed"
    return 1
  fi
  stage "tests: Windows (Wine)" wine_tests
  check_stage "installed package, Windows: symbols, find_package host under Wine" \
    bash examples/installed_host/check_package.sh windows build/windows
}

linux_lane() {
  stage "$WINE_PREFIX" bash scripts/setup_wine.sh >/dev/null || count_result 0 1
  build_stage "$LINUX_BUILD" bash scripts/build_native.sh build/linux || return 1
  # The symbols tests read the Windows build's Vextra64.dll.
  await_stage "$WINDOWS_BUILD"
  stage "tests: Linux" ctest_stage "Linux" build/linux
  check_stage "installed package, Linux: symbols, find_package and pkg-config hosts" \
    bash examples/installed_host/check_package.sh linux build/linux
  if await_stage "$TSAN_BUILD"; then
    # ThreadSanitizer: every test of the layers holding the ring, the SDK log,
    # the settings, the user values and the database; elsewhere the tests named
    # for threads.
    stage "tests: Linux, TSan (log, settings, database, user values)" \
      sanitized_ctest "Linux, TSan (log, settings, database, user values)" build/tsan -R '^(log|core|db|report)$'
    GTEST_FILTER='*Concurren*:*Thread*:*Parallel*' stage "tests: Linux, TSan (concurrency tests of other layers)" \
      sanitized_ctest "Linux, TSan (concurrency tests of other layers)" build/tsan -R '^(uploader|api)$'
  fi
  # Last of the run, three at a time (the longest, the collector's and the
  # web view's, wait on their servers much of the time), at the sanitizer
  # builds' lower priority: the Wine tests still running then wait on their
  # own processes and the wineserver, and a crash host there must end within
  # its deadline.
  if await_stage "$ASAN_BUILD"; then
    renice -n 10 -p $BASHPID >/dev/null
    stage "tests: Linux, ASan + UBSan" sanitized_ctest "Linux, ASan + UBSan" build/asan -j 3
  fi
}

sanitizer_lane() {
  # Idle cores only: the other lanes' builds lead to the tests that wait longest.
  # The small TSan tree first: its tests can then run while the ASan tree builds.
  renice -n 10 -p $BASHPID >/dev/null
  build_stage "$TSAN_BUILD" bash scripts/build_native.sh build/tsan -DVEXTRA_SANITIZE=thread \
    -DVEXTRA_BUILD_EXAMPLES=OFF -DVEXTRA_BUILD_TOOLS=OFF -- $(printf 'vextra_%s_tests ' "${tsan_layers[@]}")
  build_stage "$ASAN_BUILD" bash scripts/build_native.sh build/asan -DVEXTRA_SANITIZE=address,undefined \
    -DVEXTRA_BUILD_EXAMPLES=OFF
}

if stage "packages" bash scripts/install_packages.sh && stage "httplib header" vextra_load_httplib; then
  lane_start windows windows_lane
  lane_start sanitizers sanitizer_lane
  lane_start linux linux_lane
  lane_join sanitizers
  lane_join linux
  lane_join windows
  if await_stage "$WINDOWS_BUILD" && await_stage "$LINUX_BUILD"; then
    stage "export tables" export_tables
  fi
else
  count_result 0 1
fi

stages_summary
read -r passed failed < <(stages_totals)
echo
echo "all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
