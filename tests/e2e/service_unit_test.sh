#!/usr/bin/env bash
# An update server's systemd unit as systemd reads it: `systemd-analyze
# verify` must accept it without a single remark. systemd only warns about an
# unknown key or a value it cannot parse and then ignores the line, so any
# output fails the test. The unit's program path is pointed at this build's
# server, which verify requires to exist. Exit 77 (skipped) without systemd.
#
#   bash tests/e2e/service_unit_test.sh UNIT_FILE SERVER_PROGRAM
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: bash tests/e2e/service_unit_test.sh UNIT_FILE SERVER_PROGRAM" >&2
  exit 2
fi
unit=$1
server=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "service_unit_test: no systemd-analyze here: skipped"
  exit 77
fi
installed_path=/usr/local/bin/quorvel-update-server
if ! grep -q "^ExecStart=$installed_path " "$unit"; then
  echo "service_unit_test: $unit does not start $installed_path" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# The file name must be the unit's own name for systemd to read it.
while IFS= read -r line; do
  printf '%s\n' "${line//"$installed_path"/"$server"}"
done <"$unit" >"$work/$(basename "$unit")"
status=0
output=$(systemd-analyze verify "$work/$(basename "$unit")" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  printf '%s\n' "$output" >&2
  echo "service_unit_test: systemd-analyze verify does not accept $unit (status $status)" >&2
  exit 1
fi
echo "service_unit_test: systemd-analyze verify accepts $unit"
