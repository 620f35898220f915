# The updater's configuration values are build settings: cache variables that
# end up as constants in the generated header build_settings.h. Update.exe
# reads no environment variable and takes no command-line option.
#
# QUORVEL_PROFILE=dev points every setting at the local reference services on
# loopback, with test credentials. QUORVEL_PROFILE=release takes the vendor's
# values, which must all be given, with -D or in QUORVEL_SECRETS_FILE.
#
# The object-store secret never enters the repository, the configure output or
# a log: it comes from -D, from QUORVEL_SECRETS_FILE (a file outside the tree
# holding NAME=VALUE lines), or, in the dev profile only, from a random test
# secret generated once into the build folder, which the local object store of
# the tests reads too.

set(QUORVEL_PROFILE "dev" CACHE STRING "Which default settings apply: dev or release")
set_property(CACHE QUORVEL_PROFILE PROPERTY STRINGS dev release)

set(QUORVEL_SECRETS_FILE "" CACHE FILEPATH
    "File outside the source tree with NAME=VALUE lines for any QUORVEL_* setting")

# Where the dev profile keeps its generated object-store secret (dev-secrets/)
# and its test PKI (test-pki/): a build folder. The local services of the tests
# are Linux programs of the Linux dev build and read that build's secret and
# certificate, so a cross build (the Windows presets) names the Linux build
# here and bakes in the same secret and trusts the same CA; its own secret
# would make every signature it sends wrong for the store it talks to. Either
# build may run first: the secret and the PKI are made once and then kept.
set(QUORVEL_DEV_SERVICES_BUILD_DIR "${CMAKE_BINARY_DIR}" CACHE PATH
    "Build folder whose dev-secrets/ and test-pki/ this build shares with the local test services")
set(QUORVEL_TEST_PKI_DIR "${QUORVEL_DEV_SERVICES_BUILD_DIR}/test-pki")
# A CA nothing trusts, for a store whose certificate must be refused.
set(QUORVEL_UNTRUSTED_PKI_DIR "${QUORVEL_DEV_SERVICES_BUILD_DIR}/test-pki-untrusted")

# Test services of the dev profile; tests and the demo start them on these ports.
set(QUORVEL_DEV_ADDRESS_PAGE_PORT 9911)
set(QUORVEL_DEV_OSS_PORT_INTL 9443)
set(QUORVEL_DEV_OSS_PORT_CN 9444)

set(_quorvel_settings
  QUORVEL_UPDATE_HOST QUORVEL_ADDRESS_PAGE_URL
  QUORVEL_OSS_ENDPOINT_CN QUORVEL_OSS_ENDPOINT_INTL
  QUORVEL_OSS_ACCESS_KEY_ID QUORVEL_OSS_ACCESS_KEY_SECRET
  QUORVEL_OSS_CA_FILE QUORVEL_SETTINGS_KEY_PREFIX QUORVEL_VERDICT_DEADLINE_SECONDS)

# How long a run waits for the update server's verdict once its hello has
# gone out: a server that takes the hello and stays silent then ends the run
# as a failed one. A few minutes, so that a slow server still answers in
# time; the dev profile's 20 s lets the tests reach it.
set(_default_QUORVEL_VERDICT_DEADLINE_SECONDS 180)

if(QUORVEL_PROFILE STREQUAL "dev")
  set(_default_QUORVEL_VERDICT_DEADLINE_SECONDS 20)
  set(_default_QUORVEL_UPDATE_HOST "localhost")
  set(_default_QUORVEL_ADDRESS_PAGE_URL
      "http://127.0.0.1:${QUORVEL_DEV_ADDRESS_PAGE_PORT}/address")
  set(_default_QUORVEL_OSS_ENDPOINT_CN "localhost:${QUORVEL_DEV_OSS_PORT_CN}")
  set(_default_QUORVEL_OSS_ENDPOINT_INTL "localhost:${QUORVEL_DEV_OSS_PORT_INTL}")
  set(_default_QUORVEL_OSS_ACCESS_KEY_ID "QuorvelDevKey001")
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # Read under Wine, whose drive Z: is the host's root folder.
    set(_default_QUORVEL_OSS_CA_FILE "Z:${QUORVEL_TEST_PKI_DIR}/ca.pem")
  else()
    set(_default_QUORVEL_OSS_CA_FILE "${QUORVEL_TEST_PKI_DIR}/ca.pem")
  endif()
  set(_default_QUORVEL_SETTINGS_KEY_PREFIX "27182818")
elseif(NOT QUORVEL_PROFILE STREQUAL "release")
  message(FATAL_ERROR "QUORVEL_PROFILE must be dev or release, not '${QUORVEL_PROFILE}'")
endif()

# Values from the secrets file; -D on the command line wins over them. A
# QUORVEL_ name the file may not set stops the run: a misspelt line would
# otherwise leave its setting empty without a word (an empty next key, say,
# ships a build that cannot follow a key rotation).
set(_quorvel_file_settings ${_quorvel_settings}
    QUORVEL_PACKAGE_PUBLIC_KEY QUORVEL_PACKAGE_NEXT_PUBLIC_KEY)
if(QUORVEL_SECRETS_FILE)
  if(NOT EXISTS "${QUORVEL_SECRETS_FILE}")
    message(FATAL_ERROR "QUORVEL_SECRETS_FILE names a missing file: ${QUORVEL_SECRETS_FILE}")
  endif()
  file(STRINGS "${QUORVEL_SECRETS_FILE}" _secret_lines REGEX "^[A-Za-z0-9_]+[ \t]*=")
  foreach(_line IN LISTS _secret_lines)
    string(REGEX MATCH "^([A-Za-z0-9_]+)([ \t]*)=(.*)$" _ "${_line}")
    set(_line_name "${CMAKE_MATCH_1}")
    set(_line_value "${CMAKE_MATCH_3}")
    if(_line_name IN_LIST _quorvel_file_settings AND CMAKE_MATCH_2 STREQUAL "")
      if(_line_name IN_LIST _quorvel_settings)
        set(_file_${_line_name} "${_line_value}")
      endif()
    elseif(_line_name MATCHES "^QUORVEL_")
      message(FATAL_ERROR "QUORVEL_SECRETS_FILE has a line for ${_line_name}, which is not a "
                          "setting it may hold (misspelt, a blank before '=', or an option to "
                          "give with -D). Its settings: ${_quorvel_file_settings}")
    endif()
  endforeach()
endif()

foreach(_name IN LISTS _quorvel_settings)
  if(DEFINED ${_name} AND NOT "${${_name}}" STREQUAL "")
    set(_value "${${_name}}")
  elseif(DEFINED _file_${_name})
    set(_value "${_file_${_name}}")
  else()
    set(_value "${_default_${_name}}")
  endif()
  set(QUORVEL_VALUE_${_name} "${_value}")
endforeach()

# The dev profile's object-store secret: random, generated once per build folder.
set(QUORVEL_DEV_SECRETS_FILE "${QUORVEL_DEV_SERVICES_BUILD_DIR}/dev-secrets/oss-secret")
if(QUORVEL_PROFILE STREQUAL "dev" AND QUORVEL_VALUE_QUORVEL_OSS_ACCESS_KEY_SECRET STREQUAL "")
  if(NOT EXISTS "${QUORVEL_DEV_SECRETS_FILE}")
    string(RANDOM LENGTH 30
           ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
           _generated)
    file(WRITE "${QUORVEL_DEV_SECRETS_FILE}" "${_generated}")
    file(CHMOD "${QUORVEL_DEV_SECRETS_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(READ "${QUORVEL_DEV_SECRETS_FILE}" QUORVEL_VALUE_QUORVEL_OSS_ACCESS_KEY_SECRET)
endif()

# Checks that hold in every profile. Messages name the setting, never a secret value.
foreach(_name IN ITEMS QUORVEL_UPDATE_HOST QUORVEL_ADDRESS_PAGE_URL
        QUORVEL_OSS_ENDPOINT_CN QUORVEL_OSS_ENDPOINT_INTL
        QUORVEL_OSS_ACCESS_KEY_ID QUORVEL_OSS_ACCESS_KEY_SECRET
        QUORVEL_SETTINGS_KEY_PREFIX)
  if(QUORVEL_VALUE_${_name} STREQUAL "")
    message(FATAL_ERROR "${_name} has no value: give it with -D${_name}=... "
                        "or in QUORVEL_SECRETS_FILE")
  endif()
  if(QUORVEL_VALUE_${_name} MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_name} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
if(NOT QUORVEL_VALUE_QUORVEL_SETTINGS_KEY_PREFIX MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "QUORVEL_SETTINGS_KEY_PREFIX must be exactly 8 decimal digits")
endif()
if(NOT QUORVEL_VALUE_QUORVEL_VERDICT_DEADLINE_SECONDS MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "QUORVEL_VERDICT_DEADLINE_SECONDS must be a whole number of seconds from 1 to 99999")
endif()
if(NOT QUORVEL_VALUE_QUORVEL_OSS_ACCESS_KEY_ID MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "QUORVEL_OSS_ACCESS_KEY_ID must be alphanumeric")
endif()
if(NOT QUORVEL_VALUE_QUORVEL_OSS_ACCESS_KEY_SECRET MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "QUORVEL_OSS_ACCESS_KEY_SECRET must be alphanumeric")
endif()

# Where the updater connects: host names as the HTTP and TCP services take
# them, and the address page as a URL. A scheme in an endpoint configures
# but fails in every client (the client puts "BUCKET." before the endpoint
# and speaks HTTPS itself), so the form is checked here, in every profile.
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_host_name "${_label}(\\.${_label})*")
# Fails the configure step unless `port` (digits) is from 1 to 65535.
function(_quorvel_check_port name port)
  string(LENGTH "${port}" _digits)
  if(_digits GREATER 5 OR port LESS 1 OR port GREATER 65535)
    message(FATAL_ERROR "${name} has a port outside 1 to 65535")
  endif()
endfunction()
foreach(_name IN ITEMS QUORVEL_OSS_ENDPOINT_CN QUORVEL_OSS_ENDPOINT_INTL)
  if(NOT QUORVEL_VALUE_${_name} MATCHES "^${_host_name}(:[0-9]+)?$")
    message(FATAL_ERROR "${_name} must be a host name with an optional :port and nothing else "
                        "(no scheme such as https://, no path), like oss-cn-hongkong.aliyuncs.com: "
                        "the updater puts the bucket before it and always speaks HTTPS")
  endif()
  if(QUORVEL_VALUE_${_name} MATCHES ":([0-9]+)$")
    _quorvel_check_port(${_name} "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT QUORVEL_VALUE_QUORVEL_UPDATE_HOST MATCHES "^${_host_name}$")
  message(FATAL_ERROR "QUORVEL_UPDATE_HOST must be a host name alone (no scheme, no port: "
                      "the update server's port is always 9910), like update.quorvel.example")
endif()
if(NOT QUORVEL_VALUE_QUORVEL_ADDRESS_PAGE_URL MATCHES
   "^https?://(${_host_name}|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?(/[!-~]*)?$")
  message(FATAL_ERROR "QUORVEL_ADDRESS_PAGE_URL must be an http:// or https:// URL: a host, an "
                      "optional :port and a path without blanks, like "
                      "http://update.quorvel.example:9911/address")
endif()
if(QUORVEL_VALUE_QUORVEL_ADDRESS_PAGE_URL MATCHES "^https?://[^/]*:([0-9]+)(/|$)")
  _quorvel_check_port(QUORVEL_ADDRESS_PAGE_URL "${CMAKE_MATCH_1}")
endif()

# The package signing key: a setting of its own, with its own dev key pair.
include(PackageSigningKey)

# Two headers: the settings every part may read, and the object store's
# credentials, in a folder of their own that only the store's options see.
set(QUORVEL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(QUORVEL_CREDENTIALS_DIR "${CMAKE_BINARY_DIR}/generated-credentials")
configure_file(${CMAKE_SOURCE_DIR}/core/build_settings.h.in
               ${QUORVEL_GENERATED_DIR}/build_settings.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/oss/oss_credentials.h.in
               ${QUORVEL_CREDENTIALS_DIR}/oss_credentials.h @ONLY)
# The header holds the secret: its owner alone may read it, also when an
# earlier configure step left it readable.
file(CHMOD ${QUORVEL_CREDENTIALS_DIR}/oss_credentials.h PERMISSIONS OWNER_READ OWNER_WRITE)
