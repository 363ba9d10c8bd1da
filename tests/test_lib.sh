# Shared by the shell tests (sourced, not run): skipping, and finding the
# administrative tools that live in sbin directories.
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
add_sbin_to_path

# The check does not apply to this system: reported as skipped (ctest's
# SKIP_RETURN_CODE 77), with the reason, which also goes to the file that
# TARNWICK_SKIP_FILE names (scripts/test lists them) under the test's name,
# TARNWICK_TEST_NAME.
skip() {
  echo "SKIPPED: $*"
  [ -z "${TARNWICK_SKIP_FILE:-}" ] || echo "${TARNWICK_TEST_NAME:-${0##*/}}: $*" >>"$TARNWICK_SKIP_FILE"
  exit 77
}

# This system lacks what the check needs: skipped with the prerequisite named,
# and under CI (CI=true), where every prerequisite is installed, a failure.
missing() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: missing prerequisite: $* (a failure under CI=true)"
    exit 1
  fi
  skip "missing prerequisite: $*"
}
