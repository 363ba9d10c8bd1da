#!/usr/bin/env bash
# The scripts' CUPS helpers on a German desk: lpstat answers in German unless
# the C locale is in force for it (as on Linux, or as on macOS, where LANG
# counts only with SOFTWARE set), and the lpadmin group is _lpadmin on macOS.
#   common_sh_test.sh SOURCE_DIR
set -euo pipefail
src=$1

fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT

# on_german_desk CODE: runs CODE in a shell that has sourced scripts/common.sh,
# with the fakes first on PATH and a German locale (not installed here, so the
# shell's own complaint about it is dropped with its standard error).
on_german_desk() {
  env -u SOFTWARE PATH="$fake:$PATH" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LC_MESSAGES=de_DE.UTF-8 \
    bash -c ". '$src/scripts/common.sh'; $1" 2>/dev/null
}

failed=0
check() {
  if on_german_desk "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}

for flavour in linux macos; do
  {
    echo '#!/bin/sh'
    if [ "$flavour" = macos ]; then
      echo 'if [ -n "${SOFTWARE+set}" ]; then loc=$LANG; else loc=de_DE; fi'
    else
      echo 'loc=${LC_ALL:-${LC_MESSAGES:-$LANG}}'
    fi
    echo 'case $loc in'
    echo "  ''|C|C.*|POSIX) echo 'scheduler is running' ;;"
    echo "  *) echo 'Planer läuft' ;;"
    echo 'esac'
  } >"$fake/lpstat"
  chmod +x "$fake/lpstat"
  check "$flavour: lpstat as the user runs it answers in German" 'lpstat -r | grep -q "Planer läuft"'
  check "$flavour: cups_running reads the English answer" cups_running
done

printf '#!/bin/sh\necho "$FAKE_GROUPS"\n' >"$fake/id"
chmod +x "$fake/id"
for groups in "staff _lpadmin everyone" "anna lpadmin" "_lpadmin"; do
  check "a member through '$groups'" "FAKE_GROUPS='$groups' in_lpadmin_group"
done
for groups in "staff everyone" "lpadmin_x xlpadmin" "__lpadmin"; do
  check "no member through '$groups'" "! FAKE_GROUPS='$groups' in_lpadmin_group"
done
exit $failed
