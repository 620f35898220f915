#!/usr/bin/env bash
# Packs every regular file of a folder (default /usr/bin) with quorvel-pack,
# unpacks it again and compares it byte for byte. Empty files are skipped: a
# package needs at least one byte. Prints the failures and a count.
#   bash tools/quorvel-pack/pack_roundtrip.sh [FOLDER] [PACK_TOOL]
set -uo pipefail
folder="${1:-/usr/bin}"
pack="${2:-$(dirname "$0")/../build/bin/quorvel-pack}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
checked=0 failed=0
for file in "$folder"/*; do
  [ -f "$file" ] && [ -r "$file" ] && [ -s "$file" ] || continue
  if "$pack" pack "$file" "$work/package" && "$pack" unpack "$work/package" "$work/out" &&
     cmp -s "$file" "$work/out"; then
    checked=$((checked + 1))
  else
    echo "FAILED: $file"
    failed=$((failed + 1))
  fi
done
echo "$checked files survived pack and unpack, $failed failed"
[ "$failed" -eq 0 ]
