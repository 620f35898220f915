#!/usr/bin/env bash
# The release profile with the tests on is refused when configured, with one
# line that says what to do, and before any release setting is asked for.
#   release_profile_refuses_tests.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake_program=$1
source_dir=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
output=$("$cmake_program" -S "$source_dir" -B "$folder/build" -G Ninja \
  -DQUORVEL_PROFILE=release -DQUORVEL_BUILD_TESTS=ON 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
  echo "configured although the tests cannot run with the release profile" >&2
  exit 1
fi
if ! grep -q "The tests run only with the dev profile" <<<"$output"; then
  echo "refused, but not with the line that says why:" >&2
  echo "$output" >&2
  exit 1
fi
exit 0
