#!/usr/bin/env bash
# Runs scripts/demo twice in a row against the binaries of BUILD_DIR and checks
# that the bytes reached the printer stand-in unchanged, that the job was
# reported done, and that nothing the demo started is left behind.
#   demo_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$(dirname "$0")/test_lib.sh"

for tool in lp lpstat lpadmin; do
  command -v "$tool" >/dev/null || missing "$tool (package cups-client)"
done
if ! lpstat -r 2>/dev/null | grep -q 'is running'; then
  command -v cupsd >/dev/null || missing "cupsd (package cups), as no CUPS scheduler runs"
  is_root || sudo -n true 2>/dev/null || missing "root, or sudo without a prompt, to start cupsd"
fi
is_root || id -nG | grep -qw lpadmin || sudo -n true 2>/dev/null ||
  missing "root, membership of the lpadmin group, or sudo without a prompt, to add a CUPS queue"
command -v pgrep >/dev/null || missing "pgrep (package procps)"
cups_before=$(lpstat -r 2>/dev/null || true)

# The demos' temporary directories go here, so that only their processes are looked for.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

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
if pgrep -f "$TMPDIR/tarnwick-demo\\." >/dev/null; then
  pgrep -af "$TMPDIR/tarnwick-demo\\."
  echo "a process of the demo was left running"
  exit 1
fi
echo "ok: demo ran twice"
