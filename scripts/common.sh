# Shared by the scripts (sourced, not run): failing, apt, finding administrative
# tools and getting root at most once, with the password asked in the foreground.

# fail MESSAGE: says "PROG: MESSAGE" on standard error, PROG being the script's
# $prog, and exits with status 1.
fail() {
  echo "${prog:-${0##*/}}: $*" >&2
  exit 1
}

# apt-get without questions, waiting for another apt (an automatic update) to
# let go of its lock: "${apt_get[@]}" install -y ... </dev/null
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)

# cupsd, lpadmin and ldconfig live in sbin directories, which a normal user's
# PATH may lack.
add_sbin_to_path() {
  local dir
  for dir in /usr/local/sbin /usr/sbin /sbin; do
    case ":$PATH:" in
      *":$dir:"*) ;;
      *) [ -d "$dir" ] && PATH=$PATH:$dir ;;
    esac
  done
  export PATH
}

is_root() { [ "$(id -u)" -eq 0 ]; }

# lpstat in the C locale, so that it prints the English lines that the scripts
# read, whatever the user's language. macOS's CUPS takes LANG only when
# SOFTWARE is set (any value); elsewhere SOFTWARE does nothing to lpstat.
lpstat_c() { LC_ALL=C LANG=C SOFTWARE=${SOFTWARE-tarnwick-agent} lpstat "$@"; }

# True when a CUPS scheduler answers.
cups_running() { lpstat_c -r 2>/dev/null | grep -q 'is running'; }

# True when this user may add CUPS queues without root: a member of the
# lpadmin group (on macOS, _lpadmin).
in_lpadmin_group() { id -nG | tr ' ' '\n' | grep -qxE '_?lpadmin'; }

# Runs a command as root: directly when we are root, else through sudo, which
# never asks here (a password was asked, if at all, by root_begin).
as_root() {
  if is_root; then "$@"; else sudo -n "$@"; fi
}

# root_begin PROGRAM REASON: makes sure that as_root works from now on without a
# prompt. As root nothing is needed; otherwise sudo asks for the password now,
# in the foreground (once, and not at all when sudo needs none). Fails with a
# message saying what to do when sudo is missing or refuses.
root_begin() {
  local prog=$1 reason=$2
  is_root && return 0
  if ! command -v sudo >/dev/null; then
    echo "$prog: $reason needs root, and sudo is not installed: run this as root, or install sudo" >&2
    return 1
  fi
  sudo -n true 2>/dev/null && return 0
  if ! (: </dev/tty) 2>/dev/null; then
    echo "$prog: $reason needs root, and sudo wants a password but there is no terminal to ask on: run this as root, or in a terminal" >&2
    return 1
  fi
  echo "$prog: $reason needs root: sudo asks for your password (once)" >&2
  if ! sudo -v; then
    echo "$prog: sudo did not give root: run this as root, or as a user that may use sudo" >&2
    return 1
  fi
}

_root_keeper=''

# sudo's ticket lasts minutes, and a build can take longer: while one runs,
# keep_root_fresh renews the ticket in the background, until stop_keeping_root.
# Keep sudo away from that time otherwise: on one terminal a sudo that runs
# makes another one that must not ask fail.
keep_root_fresh() {
  is_root || [ -n "$_root_keeper" ] || ! sudo -n true 2>/dev/null && return 0
  (
    nap=''
    trap '[ -z "$nap" ] || { kill "$nap" && wait "$nap"; } 2>/dev/null; exit 0' TERM
    while :; do
      sleep 50 &
      nap=$!
      wait "$nap"
      sudo -n true 2>/dev/null || true
    done
  ) &
  _root_keeper=$!
}

stop_keeping_root() {
  [ -n "$_root_keeper" ] || return 0
  kill -TERM "$_root_keeper" 2>/dev/null || true
  wait "$_root_keeper" 2>/dev/null || true
  _root_keeper=''
}

# The setting of -DTARNWICK_BUILD_TESTS for a build that needs no tests (the
# demo's, scripts/run's): ON only where everything the tests need is installed
# (scripts/install-deps --test), so that such a build never configures tests
# whose tools are missing, and a build dir that scripts/test set up keeps them.
tests_setting() {
  if scripts/install-deps --check --test >/dev/null 2>&1; then echo ON; else echo OFF; fi
}

# Prints the comment at the top of the script $1, the script's usage.
usage() {
  sed -n '2,/^[^#]/ { /^#/ s/^# \{0,1\}//p; }' "$1"
}
