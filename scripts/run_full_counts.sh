#!/usr/bin/env bash
# `make test-full`: the long runs at the counts a release is checked with,
# which `make test` runs at smaller counts: 10,000 asynchronous reports across
# a collector outage, resident memory after 5,000 delivered reports, and every repeated crash-host case under Wine (10, 20
# and 50 runs). Builds what `make test` builds when it is missing.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_DIR"

bash scripts/install_packages.sh || exit 1
bash scripts/build_native.sh build/linux || exit 1
bash scripts/build_windows.sh build/windows || exit 1
export VEXTRA_REQUIRE_COLLECTOR=1
export VEXTRA_COLLECTOR="${VEXTRA_COLLECTOR:-$REPO_DIR/build/linux/tools/vextra-collector}"

passed=0
failed=0
run() {
  local label=$1
  shift
  printf '\n==== %s\n' "$label"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $label"; fi
}

run "reliability, 10,000 reports across a collector outage" \
  env VEXTRA_RELIABILITY_REPORTS=full ctest --test-dir build/linux --output-on-failure --timeout 3600 -R '^reliability$'
run "resident memory after 5,000 delivered reports of 200 KiB" \
  env VEXTRA_REPORT_MEMORY_REPORTS=full ctest --test-dir build/linux --output-on-failure --timeout 3600 -R '^report_memory$'
run "crash host, every repeated case at its full count (Wine)" \
  bash scripts/wine_run.sh build/windows/tests/crash_host/vextra_crash_host_tests.exe build/windows/Vextra64.dll \
  build/windows/tests/crash_host/vextra_crash_host.exe build/windows/tests/crash_host/vextra_crash_module.dll \
  --full --gtest_filter='CrashHostRepeated.*'

echo
echo "full counts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
