#!/usr/bin/env bash
# Checks that receipt_font.cpp is what make_font.py makes from the fonts on this
# machine (Debian's xfonts-base and xfonts-intl-*); skipped where they or Python are missing.
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
fonts=${1:-/usr/share/fonts/X11/misc}
command -v python3 >/dev/null || { echo "SKIPPED: no python3"; exit 77; }
for f in 12x24rk 10x20 9x18 lt1-24-etl grk24-etl cyr24-etl visc24-etl thai24; do
  [ -f "$fonts/$f.pcf.gz" ] || { echo "SKIPPED: no $fonts/$f.pcf.gz (xfonts-base, xfonts-intl-european, xfonts-intl-asian)"; exit 77; }
done
if ! python3 "$dir/make_font.py" "$fonts" | cmp -s - "$dir/../receipt_font.cpp"; then
  echo "receipt_font.cpp differs from what make_font.py makes: run it again and commit the output"
  exit 1
fi
echo "ok: receipt_font.cpp is up to date"
