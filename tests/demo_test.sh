#!/usr/bin/env bash
# Runs scripts/demo twice in a row against the binaries of BUILD_DIR and checks
# that the bytes reached the printer stand-in unchanged, that the job was
# reported done, and that nothing the demo started is left behind.
#   demo_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2

if ! lpstat -r 2>/dev/null | grep -q 'is running'; then
  command -v cupsd >/dev/null || { echo "SKIPPED: no cupsd running and none installed"; exit 77; }
  [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null ||
    { echo "SKIPPED: cupsd is not running and starting it needs root"; exit 77; }
fi
cups_before=$(lpstat -r 2>/dev/null || true)

for run in 1 2; do
  out=$("$src/scripts/demo" --prebuilt "$build" </dev/null 2>&1) || { echo "$out"; echo "demo run $run failed"; exit 1; }
  for expected in "job-1 done" "the printer received exactly the " "    | TARNWICK" "    | [barcode R-2041]" \
    "agent online → polling http://127.0.0.1:" "Demo finished: job-1 was printed and reported done."; do
    grep -qF -- "$expected" <<<"$out" || { echo "$out"; echo "run $run: no '$expected' in the demo's output"; exit 1; }
  done
done

if [ "$(lpstat -r 2>/dev/null || true)" != "$cups_before" ]; then
  echo "the scheduler's state changed: '$cups_before' → '$(lpstat -r 2>&1 || true)'"
  exit 1
fi
if lpstat -p 2>/dev/null | grep -q '^printer Tarnwick_Demo_'; then
  lpstat -p
  echo "a demo queue was left behind"
  exit 1
fi
if pgrep -f 'tarnwick-demo\.' >/dev/null; then
  pgrep -af 'tarnwick-demo\.'
  echo "a process of the demo was left running"
  exit 1
fi
echo "ok: demo ran twice"
