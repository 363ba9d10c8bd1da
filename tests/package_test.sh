#!/usr/bin/env bash
# Builds the packages with CPack, installs the Debian package with dpkg into a
# scratch root and runs the agent from there; builds the agent from the source
# tarball as the Homebrew formula does.
#   package_test.sh deb|tgz|source BUILD_DIR
set -euo pipefail
kind=$1 build=$2
. "$(dirname "$0")/test_lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The agent's help: exit status 0 and the usage text on standard error.
check_help() {
  local bin=$1 status=0
  "$bin" -h >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
  [ "$status" -eq 0 ] || { echo "$bin -h exited with $status"; cat "$tmp/help.err"; exit 1; }
  for line in "Usage of $bin:" "  -backend string" "  -pair string" "  -printer string" "  -reset"; do
    grep -qxF -- "$line" "$tmp/help.err" || { echo "no line '$line' in the help of $bin:"; cat "$tmp/help.err"; exit 1; }
  done
}

case "$kind" in
  deb)
    if ! command -v dpkg >/dev/null || ! command -v dpkg-deb >/dev/null; then
      [ "$(uname -s)" = Linux ] || skip "Debian packages are checked on Linux only"
      missing "dpkg"
    fi
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log"; exit 1; }
    deb=$(echo "$tmp"/out/tarnwick-agent_*.deb)
    [ -f "$deb" ] || { ls "$tmp/out"; exit 1; }
    dpkg-deb -f "$deb" Depends | grep -q 'cups-client' || { echo "Depends lacks cups-client"; exit 1; }

    # A scratch root with an empty dpkg database; the dependencies are the host's.
    root=$tmp/scratch
    mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
    : >"$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-not-root --force-depends --log=/dev/null -i "$deb"
    dpkg --root="$root" -s tarnwick-agent | grep -qx 'Status: install ok installed'
    for f in usr/bin/tarnwick-agent usr/lib/systemd/user/tarnwick-agent.service \
      usr/lib/udev/rules.d/70-tarnwick-agent.rules usr/share/man/man1/tarnwick-agent.1; do
      [ -f "$root/$f" ] || { echo "$f is not installed"; exit 1; }
    done
    grep -qx 'ExecStart=/usr/bin/tarnwick-agent' "$root/usr/lib/systemd/user/tarnwick-agent.service"
    grep -q '/usr/lib/systemd/user/tarnwick-agent.service' "$root/usr/share/man/man1/tarnwick-agent.1"
    check_help "$root/usr/bin/tarnwick-agent"
    dpkg --root="$root" --force-not-root --log=/dev/null -r tarnwick-agent
    [ ! -e "$root/usr/bin/tarnwick-agent" ] || { echo "dpkg -r left the binary"; exit 1; }
    ;;
  tgz)
    cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log"; exit 1; }
    tarball=$(echo "$tmp"/out/tarnwick-agent-*.tar.gz)
    mkdir "$tmp/unpacked"
    tar -xzf "$tarball" -C "$tmp/unpacked"
    [ -f "$tmp/unpacked/usr/local/share/man/man1/tarnwick-agent.1" ] || { tar -tzf "$tarball"; exit 1; }
    check_help "$tmp/unpacked/usr/local/bin/tarnwick-agent"
    ;;
  source)
    # The release's tarball: everything the build needs, under tarnwick-agent-VERSION/.
    cpack --config "$build/CPackSourceConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log"; exit 1; }
    tarball=$(echo "$tmp"/out/tarnwick-agent-*.tar.gz)
    tar -xzf "$tarball" -C "$tmp"
    tree=$tmp/$(basename "$tarball" .tar.gz)
    [ -f "$tree/CMakeLists.txt" ] || { tar -tzf "$tarball" | head; echo "no tarnwick-agent-VERSION/CMakeLists.txt"; exit 1; }
    if tar -tzf "$tarball" | grep -E '/(build[^/]*|\.git)/'; then echo "build or Git files in the tarball"; exit 1; fi
    cmake -S "$tree" -B "$tmp/build" -G Ninja -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_TOOLS=OFF \
      -DCMAKE_INSTALL_PREFIX="$tmp/prefix" >"$tmp/build.log" 2>&1 &&
      cmake --build "$tmp/build" >>"$tmp/build.log" 2>&1 && cmake --install "$tmp/build" >>"$tmp/build.log" 2>&1 ||
      { cat "$tmp/build.log"; exit 1; }
    [ -f "$tmp/prefix/share/man/man1/tarnwick-agent.1" ] || { echo "no manual page installed"; exit 1; }
    check_help "$tmp/prefix/bin/tarnwick-agent"
    ;;
  *)
    echo "unknown package kind $kind" >&2
    exit 2
    ;;
esac
echo "ok: $kind"
