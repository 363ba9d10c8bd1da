#!/usr/bin/env bash
# Runs scripts/demo twice in a row against the binaries of BUILD_DIR and checks
# that the bytes reached the printer stand-in unchanged, that the job was
# reported done, and that nothing the demo started is left behind; then once
# with --keep, checking that its page answers while it waits.
#   demo_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$(dirname "$0")/test_lib.sh"

for tool in lp lpstat lpadmin; do
  command -v "$tool" >/dev/null || missing "$tool (package cups-client)"
done
if ! cups_running; then
  command -v cupsd >/dev/null || missing "cupsd (package cups), as no CUPS scheduler runs"
  is_root || sudo -n true 2>/dev/null || missing "root, or sudo without a prompt, to start cupsd"
fi
is_root || in_lpadmin_group || sudo -n true 2>/dev/null ||
  missing "root, membership of the lpadmin group, or sudo without a prompt, to add a CUPS queue"
command -v pgrep >/dev/null || missing "pgrep (package procps)"
cups_before=$(lpstat_c -r 2>/dev/null || true)

# The demos' temporary directories go here, so that only their processes are looked for.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

for run in 1 2; do
  out=$("$src/scripts/demo" --prebuilt "$build" </dev/null 2>&1) || { echo "$out"; echo "demo run $run failed"; exit 1; }
  for expected in "job-1 done" "the printer received exactly the " "    | TARNWICK" "    | [barcode *R-2041*]" \
    "    | [QR code tarnwick:rebate/R-2041]" "agent online → polling http://127.0.0.1:" \
    "Demo finished: job-1 was printed and reported done." "To see the receipt drawn as printed, run scripts/demo --keep"; do
    grep -qF -- "$expected" <<<"$out" || { echo "$out"; echo "run $run: no '$expected' in the demo's output"; exit 1; }
  done
done

# With --keep the demo waits at the end with everything running: the page answers
# and draws the receipt, and Enter stops it all.
fifo=$(mktemp -u "${TMPDIR:-/tmp}/demo-test.XXXXXX") log=$(mktemp "${TMPDIR:-/tmp}/demo-test.XXXXXX")
mkfifo "$fifo"
"$src/scripts/demo" --prebuilt "$build" --keep <"$fifo" >"$log" 2>&1 &
demo_pid=$!
exec 3>"$fifo"
url=''
for _ in $(seq 1 900); do
  url=$(sed -n "s|^==> The dev backend's page: \(http://127.0.0.1:[0-9]*\)/\$|\1|p" "$log")
  [ -n "$url" ] || ! kill -0 "$demo_pid" 2>/dev/null && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$log"; echo "demo --keep named no page"; exit 1; }
port=${url##*:}
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&4
page=$(cat <&4)
exec 4<&-
grep -q '<title>Tarnwick dev backend</title>' <<<"$page" || { echo "$page" | head -5; echo "no page at $url/"; exit 1; }
png=$("$build/tools/tarnwick-dev-backend" job job-1 --png --server "$url" | head -c 4 | tail -c 3)
[ "$png" = PNG ] || { cat "$log"; echo "no receipt image for job-1 at $url"; exit 1; }
echo >&3
exec 3>&-
keep_status=0
wait "$demo_pid" || keep_status=$?
rm -f "$fifo"
grep -qF "Demo finished: job-1 was printed and reported done." "$log" && [ "$keep_status" -eq 0 ] ||
  { cat "$log"; rm -f "$log"; echo "demo --keep ended with status $keep_status"; exit 1; }
rm -f "$log"

if [ "$(lpstat_c -r 2>/dev/null || true)" != "$cups_before" ]; then
  echo "the scheduler's state changed: '$cups_before' → '$(lpstat_c -r 2>&1 || true)'"
  exit 1
fi
if lpstat_c -p 2>/dev/null | grep -q '^printer Tarnwick_Demo_'; then
  lpstat_c -p
  echo "a demo queue was left behind"
  exit 1
fi
if pgrep -f "$TMPDIR/tarnwick-demo\\." >/dev/null; then
  pgrep -af "$TMPDIR/tarnwick-demo\\."
  echo "a process of the demo was left running"
  exit 1
fi
echo "ok: demo ran twice, then once with --keep"
