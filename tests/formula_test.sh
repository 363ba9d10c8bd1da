#!/usr/bin/env bash
# Checks that the Homebrew formula is valid Ruby (ruby -c); brew itself runs on macOS only.
#   formula_test.sh SOURCE_DIR
set -euo pipefail
src=$1
. "$(dirname "$0")/test_lib.sh"

command -v ruby >/dev/null || missing "ruby (package ruby)"
ruby -c "$src/packaging/homebrew/tarnwick-agent.rb"
