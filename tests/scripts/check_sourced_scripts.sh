#!/usr/bin/env bash
# The build scripts that callers source keep the callers' shell options: a
# caller that goes on after a failing command (make test's Wine stage after a
# failing test) must not be turned into one that stops at the first, which
# once ended that stage without its counts and left its wineserver running.
#   check_sourced_scripts.sh <repository>
set -u
repo=$1
failed=0
for script in scripts/common.sh scripts/setup_wine.sh scripts/stages.sh; do
  # $- names errexit (e) and nounset (u); pipefail has no letter.
  options=$(bash -c 'set +e +u +o pipefail
                     REPO_DIR=$1
                     . "$1/$2" >/dev/null 2>&1
                     flags=$-
                     [[ -o pipefail ]] && flags+=" pipefail"
                     echo "$flags"' _ "$repo" "$script")
  if [[ $options == *e* || $options == *u* || $options == *pipefail* ]]; then
    echo "FAIL $script turns on shell options of the shell that sources it: $options"
    failed=1
  else
    echo "ok   $script"
  fi
done
exit $failed
