#!/usr/bin/env bash
# Checks the files that `cmake --install` puts beside the binary with the
# platform's own validators. Exit 77 (skipped) where a validator does not exist here
# (under CI=true a failure, where scripts/install-deps installs it).
#   installed_files_test.sh systemd|launchd|udev|man BUILD_DIR SOURCE_DIR
set -euo pipefail
what=$1 build=$2 src=$3
. "$(dirname "$0")/test_lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/installed-files.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# Installed under a prefix of its own, so the unit's ExecStart names a binary that exists.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
prefix=$tmp/prefix

case "$what" in
  systemd)
    [ "$(uname -s)" = Linux ] || skip "systemd units are installed on Linux only"
    command -v systemd-analyze >/dev/null || missing "systemd-analyze (package systemd)"
    unit=$prefix/lib/systemd/user/tarnwick-agent.service
    grep -qx "ExecStart=$prefix/bin/tarnwick-agent" "$unit"
    mkdir -p "$tmp/runtime"
    chmod 700 "$tmp/runtime"
    # MANPATH lets verify find the manual page that Documentation= names.
    XDG_RUNTIME_DIR=$tmp/runtime MANPATH=$prefix/share/man systemd-analyze verify --user "$unit"
    ;;
  launchd)
    if [ -f "$prefix/share/tarnwick-agent/app.tarnwick.print-agent.plist" ]; then
      plist=$prefix/share/tarnwick-agent/app.tarnwick.print-agent.plist
    else
      plist=$tmp/app.tarnwick.print-agent.plist
      sed "s|@TARNWICK_AGENT_PATH@|$prefix/bin/tarnwick-agent|" "$src/packaging/app.tarnwick.print-agent.plist.in" >"$plist"
    fi
    if ! command -v plutil >/dev/null; then
      # Without the platform's validator, at least refuse XML that is not well formed.
      command -v xmllint >/dev/null && xmllint --noout --nonet "$plist"
      skip "plutil (macOS) is not available to check the launchd plist"
    fi
    plutil -lint "$plist"
    ;;
  udev)
    [ "$(uname -s)" = Linux ] || skip "udev rules are installed on Linux only"
    command -v udevadm >/dev/null || skip "udevadm (package udev) is not installed, and its verify needs systemd 254 or later"
    udevadm verify --help >/dev/null 2>&1 || skip "udevadm $(udevadm --version) has no 'verify' (systemd 254 and later)"
    udevadm verify "$prefix/lib/udev/rules.d/70-tarnwick-agent.rules"
    ;;
  man)
    command -v groff >/dev/null || missing "groff (package groff-base)"
    page=$prefix/share/man/man1/tarnwick-agent.1
    # Every groff warning but lines that cannot be justified, and no unfilled placeholder.
    warnings=$(groff -man -ww -Wbreak -z -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
    if grep -n '@[A-Z_]*@' "$page"; then exit 1; fi
    for section in OPTIONS ENVIRONMENT FILES 'CONFIGURATION FILE' 'EXIT STATUS' SIGNALS; do
      grep -qx "\.SH $section" "$page" || { echo "no section $section"; exit 1; }
    done
    ;;
  *)
    echo "unknown check $what" >&2
    exit 2
    ;;
esac
echo "ok: $what"
