#!/usr/bin/env bash
# The configure step refuses the settings a release must never be built
# with, each with one line that names the setting and says what to do, and
# never prints a setting's value; the settings it must take configure.
#   release_configure_refusals_tests.sh CMAKE SOURCE_DIR
#
# Every row configures a fresh build folder from a secrets file holding a
# good release's settings with the row's changes; configure runs are slow,
# so the rows run side by side. A row is: name | expected | changes, where
# expected is "ok" or the text the refusal must contain, and changes are
# `NAME=VALUE` (set in the file), `-NAME` (line removed), `+LINE` (line
# added as it is) or `-DNAME=VALUE` (given on the command line), split by ";".
set -uo pipefail
cmake_program=$1
source_dir=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

# Two P-256 public keys in the form quorvel-pack keygen prints.
public_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null |
    openssl pkey -pubout -outform DER | openssl base64 -A
}
key=$(public_key)
next_key=$(public_key)
secret=ReleaseSecretNeverPrinted1234x
[ -n "$key" ] && [ -n "$next_key" ] || { echo "openssl could not make test keys" >&2; exit 1; }

good_settings() {
  cat <<EOF
QUORVEL_UPDATE_HOST=update.quorvel.example
QUORVEL_ADDRESS_PAGE_URL=http://update.quorvel.example:9911/address
QUORVEL_OSS_ENDPOINT_CN=oss-cn-beijing.aliyuncs.com
QUORVEL_OSS_ENDPOINT_INTL=oss-cn-hongkong.aliyuncs.com
QUORVEL_OSS_ACCESS_KEY_ID=ReadOnlyKeyId001
QUORVEL_OSS_ACCESS_KEY_SECRET=$secret
QUORVEL_OSS_CA_FILE=
QUORVEL_SETTINGS_KEY_PREFIX=31415926
QUORVEL_PACKAGE_PUBLIC_KEY=$key
EOF
}

rows=(
  "a good release's settings | ok | "
  "an endpoint with a port | ok | QUORVEL_OSS_ENDPOINT_CN=oss.internal.example:8443"
  "an https address page on an IPv6 literal | ok | QUORVEL_ADDRESS_PAGE_URL=https://[2001:db8::1]:443/address"
  "both keys of a rotation | two keys trusted | QUORVEL_PACKAGE_NEXT_PUBLIC_KEY=$next_key"
  "the tests on | The tests run only with the dev profile | -DQUORVEL_BUILD_TESTS=ON"

  "no package key | -DQUORVEL_ALLOW_UNSIGNED_PACKAGES=ON | QUORVEL_PACKAGE_PUBLIC_KEY="
  "the package key line missing | QUORVEL_PACKAGE_PUBLIC_KEY has no value | -QUORVEL_PACKAGE_PUBLIC_KEY"
  "no package key, on purpose | installs packages without checking | QUORVEL_PACKAGE_PUBLIC_KEY=;-DQUORVEL_ALLOW_UNSIGNED_PACKAGES=ON"
  "a misspelt key line | QUORVEL_PACKAGE_PUBLIC_KY, which is not a setting | -QUORVEL_PACKAGE_PUBLIC_KEY;+QUORVEL_PACKAGE_PUBLIC_KY=$key"
  "a blank before = | QUORVEL_PACKAGE_PUBLIC_KEY, which is not a setting | -QUORVEL_PACKAGE_PUBLIC_KEY;+QUORVEL_PACKAGE_PUBLIC_KEY =$key"
  "the opt-out in the file | QUORVEL_ALLOW_UNSIGNED_PACKAGES, which is not a setting | +QUORVEL_ALLOW_UNSIGNED_PACKAGES=ON"
  "a package key that is not one | QUORVEL_PACKAGE_PUBLIC_KEY is not the Base64 of a P-256 | QUORVEL_PACKAGE_PUBLIC_KEY=AAAA"
  "a next key without a current one | given without QUORVEL_PACKAGE_PUBLIC_KEY | QUORVEL_PACKAGE_PUBLIC_KEY=;QUORVEL_PACKAGE_NEXT_PUBLIC_KEY=$next_key;-DQUORVEL_ALLOW_UNSIGNED_PACKAGES=ON"
  "a next key equal to the current one | is the same key as | QUORVEL_PACKAGE_NEXT_PUBLIC_KEY=$key"
  "a next key that is not one | QUORVEL_PACKAGE_NEXT_PUBLIC_KEY is not the Base64 of a P-256 | QUORVEL_PACKAGE_NEXT_PUBLIC_KEY=AAAA"

  "an endpoint with a scheme | QUORVEL_OSS_ENDPOINT_INTL must be a host name | QUORVEL_OSS_ENDPOINT_INTL=https://oss-cn-hongkong.aliyuncs.com"
  "an endpoint with a path | QUORVEL_OSS_ENDPOINT_CN must be a host name | QUORVEL_OSS_ENDPOINT_CN=oss-cn-beijing.aliyuncs.com/update"
  "an endpoint port past 65535 | QUORVEL_OSS_ENDPOINT_CN has a port outside | QUORVEL_OSS_ENDPOINT_CN=oss.example:65536"
  "an endpoint port 0 | QUORVEL_OSS_ENDPOINT_INTL has a port outside | QUORVEL_OSS_ENDPOINT_INTL=oss.example:0"
  "an endpoint from -D with a scheme | QUORVEL_OSS_ENDPOINT_CN must be a host name | -DQUORVEL_OSS_ENDPOINT_CN=https://oss-cn-beijing.aliyuncs.com"
  "an update host with a port | QUORVEL_UPDATE_HOST must be a host name alone | QUORVEL_UPDATE_HOST=update.quorvel.example:9910"
  "an update host with a scheme | QUORVEL_UPDATE_HOST must be a host name alone | QUORVEL_UPDATE_HOST=tcp://update.quorvel.example"
  "an address page without a scheme | QUORVEL_ADDRESS_PAGE_URL must be an http:// or https:// URL | QUORVEL_ADDRESS_PAGE_URL=update.quorvel.example:9911/address"
  "an address page over ftp | QUORVEL_ADDRESS_PAGE_URL must be an http:// or https:// URL | QUORVEL_ADDRESS_PAGE_URL=ftp://update.quorvel.example/address"
  "an address page with a blank | QUORVEL_ADDRESS_PAGE_URL must be an http:// or https:// URL | QUORVEL_ADDRESS_PAGE_URL=http://update.quorvel.example/my address"
  "an address page port past 65535 | QUORVEL_ADDRESS_PAGE_URL has a port outside | QUORVEL_ADDRESS_PAGE_URL=http://update.quorvel.example:99110/address"
  "the dev profile checks endpoints too | QUORVEL_OSS_ENDPOINT_INTL must be a host name | -DQUORVEL_PROFILE=dev;-DQUORVEL_OSS_ENDPOINT_INTL=https://localhost:9443"
)

trim() { sed -e 's/^ *//' -e 's/ *$//' <<<"$1"; }

# Configures row `index` into its own folder; its output, then its status, in files.
configure_row() {
  local index=$1 changes=$2
  local row_folder="$folder/$index"
  mkdir -p "$row_folder"
  good_settings >"$row_folder/settings.txt"
  local arguments=(-DQUORVEL_PROFILE=release -DQUORVEL_BUILD_TESTS=OFF
                   "-DQUORVEL_SECRETS_FILE=$row_folder/settings.txt")
  local change
  IFS=';' read -ra change_list <<<"$changes"
  for change in "${change_list[@]}"; do
    change=$(trim "$change")
    case "$change" in
      "") ;;
      -D*) arguments+=("$change") ;;
      -*) sed -i "/^${change#-}=/d" "$row_folder/settings.txt" ;;
      +*) printf '%s\n' "${change#+}" >>"$row_folder/settings.txt" ;;
      *=*)
        sed -i "/^${change%%=*}=/d" "$row_folder/settings.txt"
        printf '%s\n' "$change" >>"$row_folder/settings.txt"
        ;;
    esac
  done
  "$cmake_program" -S "$source_dir" -B "$row_folder/build" -G Ninja "${arguments[@]}" \
    >"$row_folder/output" 2>&1
  echo $? >"$row_folder/status"
}

for index in "${!rows[@]}"; do
  IFS='|' read -r _ _ changes <<<"${rows[$index]}"
  configure_row "$index" "$changes" &
done
wait

failures=0
for index in "${!rows[@]}"; do
  IFS='|' read -r name expected _ <<<"${rows[$index]}"
  name=$(trim "$name")
  expected=$(trim "$expected")
  status=$(cat "$folder/$index/status")
  # Messages are folded by CMake; join them before looking for the text.
  output=$(tr -s ' \n' ' ' <"$folder/$index/output")
  verdict=""
  if [ "$expected" = ok ]; then
    [ "$status" -eq 0 ] || verdict="refused, but should configure"
  elif [ "$expected" = "two keys trusted" ] || [ "$expected" = "installs packages without checking" ]; then
    [ "$status" -eq 0 ] || verdict="refused, but should configure"
    [ -n "$verdict" ] || grep -qF "$expected" <<<"$output" || verdict="configured without saying '$expected'"
  else
    [ "$status" -ne 0 ] || verdict="configured, but should be refused"
    [ -n "$verdict" ] || grep -qF -- "$expected" <<<"$output" || verdict="refused without saying '$expected'"
  fi
  if grep -qF "$secret" "$folder/$index/output"; then
    verdict="${verdict:+$verdict; }printed the object-store secret"
  fi
  if [ -n "$verdict" ]; then
    failures=$((failures + 1))
    echo "FAILED: $name: $verdict" >&2
    sed 's/^/    /' "$folder/$index/output" | tail -15 >&2
  else
    echo "ok: $name"
  fi
done
echo "$((${#rows[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
