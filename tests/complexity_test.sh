#!/usr/bin/env bash
# Checks that no function of the receipt renderer and the dev backend is over
# cyclomatic complexity 30 or 90 lines, as pmccabe counts them (the generated
# receipt_font.cpp aside). Usage: complexity_test.sh SOURCE_DIR
set -euo pipefail
. "$(dirname "$0")/test_lib.sh"
src=${1:?usage: complexity_test.sh SOURCE_DIR}
command -v pmccabe >/dev/null || missing "pmccabe (scripts/install-deps --test)"

max_complexity=30 max_lines=90
mapfile -t files < <(find "$src/tools/receipt" "$src/tools/dev-backend" -name '*.cpp' -o -name '*.hpp' |
  grep -v '/receipt_font\.cpp$' | sort)
[ ${#files[@]} -gt 0 ] || { echo "FAILED: no sources under $src/tools"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for f in "${files[@]}"; do
  # pmccabe reads a file with "namespace a::b {" as nothing at all: it gets
  # "namespace a__b {", which has the same braces.
  copy="$tmp/${f#"$src"/}"
  mkdir -p "$(dirname "$copy")"
  sed -E ':a; s/^(namespace [A-Za-z0-9_]+)::/\1__/; ta' "$f" >"$copy"
  out=$(cd "$tmp" && pmccabe "${f#"$src"/}")
  # A source file in which it still counts no function is not checked, so it fails.
  if [ -z "$out" ] && [ "${f%.cpp}" != "$f" ]; then
    echo "FAILED: pmccabe counts no function in ${f#"$src"/}"
    status=1
  fi
  # Columns: modified and traditional complexity, statements, first line, lines, name.
  over=$(awk -v c="$max_complexity" -v l="$max_lines" -F'\t' '$2 > c || $5 > l' <<<"$out")
  if [ -n "$over" ]; then
    echo "FAILED: over complexity $max_complexity or $max_lines lines:"
    echo "$over"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "ok: ${#files[@]} files, no function over complexity $max_complexity or $max_lines lines"
exit "$status"
