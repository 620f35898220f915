#!/usr/bin/env bash
# An update server's systemd unit as systemd reads it, and what it does when
# a start fails:
#   - `systemd-analyze verify` must accept it without a single remark
#     (systemd only warns about an unknown key or a value it cannot parse and
#     then ignores the line, so any output fails the test); the unit's
#     program path is pointed at this build's server, which verify requires
#     to exist;
#   - the server's exit status after a start that failed for a reason that
#     passes (its database not answering through --database-wait) must make
#     the unit start it again, and the status after a mistake in the setup
#     (an unknown option) must not: the unit's Restart=,
#     RestartPreventExitStatus= and SuccessExitStatus= are read as systemd
#     reads them (systemd.service(5)).
# Exit 77 (skipped) without systemd.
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

# The values of KEY in the unit's [Service] section, every line of it joined
# (an empty assignment resets the list, as systemd has it).
service_values() {
  awk -v key="$1" '
    /^\[/ { in_service = ($0 == "[Service]") }
    in_service && index($0, key "=") == 1 {
      value = substr($0, length(key) + 2)
      list = value == "" ? "" : list " " value
    }
    END { print list }' "$unit"
}

# Whether systemd starts the unit again after its main process exits with
# status $1.
restarts_after() {
  local status=$1 restart listed
  restart=$(service_values Restart | awk '{ print $NF }')
  for listed in $(service_values SuccessExitStatus) $(service_values RestartPreventExitStatus); do
    [ "$listed" = "$status" ] && return 1
  done
  [ "$status" -eq 0 ] && [ "$restart" != always ] && return 1
  case "$restart" in
    always | on-failure) return 0 ;;
    *) return 1 ;;
  esac
}

# A database that does not answer (nothing listens on port 1 of this host):
# the server gives up at once with --database-wait 0.
passing=0
"$server" --bind 127.0.0.1 --port 0 --address-port 0 --database-wait 0 \
  --database postgresql://quorvel@127.0.0.1:1/quorvel >"$work/passing.out" 2>&1 || passing=$?
mistake=0
"$server" --no-such-option >"$work/mistake.out" 2>&1 || mistake=$?
if [ "$passing" -eq 0 ] || [ "$mistake" -eq 0 ] || [ "$passing" -eq "$mistake" ]; then
  cat "$work/passing.out" "$work/mistake.out" >&2
  echo "service_unit_test: the server's exit statuses do not tell a database away ($passing)" \
       "from a mistake ($mistake)" >&2
  exit 1
fi
if ! restarts_after "$passing"; then
  echo "service_unit_test: $unit does not start the server again after status $passing" \
       "(the database away at start)" >&2
  exit 1
fi
if restarts_after "$mistake"; then
  echo "service_unit_test: $unit starts the server again after status $mistake" \
       "(a mistake in the setup)" >&2
  exit 1
fi
echo "service_unit_test: $unit starts the server again after status $passing (database away)," \
     "not after $mistake (a mistake)"
