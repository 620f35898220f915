# The package signing key settings: QUORVEL_PACKAGE_PUBLIC_KEY, the Base64 of
# the DER SubjectPublicKeyInfo of the vendor's P-256 public key, and during a
# key rotation QUORVEL_PACKAGE_NEXT_PUBLIC_KEY, the key the vendor moves to.
# The updater installs a package only when its signature verifies under one
# of them.
#
# Like the other settings they come from -D or from QUORVEL_SECRETS_FILE. The
# dev profile has a default current key: a key pair made once per build
# folder with the openssl command, the private key in
# dev-secrets/package-signing-key.pem (mode 600, beside the dev object-store
# secret), where the tests and the demo sign their packages. The private key
# is never printed; only its path is.
#
# Safe by default: a release build without a key would install any package
# and any pushed executable, so an empty QUORVEL_PACKAGE_PUBLIC_KEY fails the
# configure step unless -DQUORVEL_ALLOW_UNSIGNED_PACKAGES=ON says that is
# meant. Each value is checked here (alphabet, and with openssl that it is
# exactly a P-256 key in the form `openssl pkey -pubout -outform DER`
# writes), so that a broken key fails the configure step rather than every
# update.
# Sets QUORVEL_VALUE_QUORVEL_PACKAGE_PUBLIC_KEY and
# QUORVEL_VALUE_QUORVEL_PACKAGE_NEXT_PUBLIC_KEY for the generated header.

option(QUORVEL_ALLOW_UNSIGNED_PACKAGES
       "Allow a build without QUORVEL_PACKAGE_PUBLIC_KEY: it installs unsigned packages and pushes" OFF)

find_program(QUORVEL_OPENSSL_EXECUTABLE openssl)
set(QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE
    "${QUORVEL_DEV_SERVICES_BUILD_DIR}/dev-secrets/package-signing-key.pem")

# -D first, then the secrets file, as for every other setting; into `out`.
function(_quorvel_package_key_setting name out)
  set(_value "")
  if(DEFINED ${name} AND NOT "${${name}}" STREQUAL "")
    set(_value "${${name}}")
  elseif(QUORVEL_SECRETS_FILE)
    file(STRINGS "${QUORVEL_SECRETS_FILE}" _lines REGEX "^${name}=")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^${name}=" "" _value "${_line}")
    endforeach()
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()
_quorvel_package_key_setting(QUORVEL_PACKAGE_PUBLIC_KEY _package_key)
_quorvel_package_key_setting(QUORVEL_PACKAGE_NEXT_PUBLIC_KEY _package_next_key)

# The dev key pair, made once; a key file that exists is kept, so signatures
# made earlier in this build folder stay valid.
function(_quorvel_make_dev_package_key key_file)
  if(NOT QUORVEL_OPENSSL_EXECUTABLE)
    message(FATAL_ERROR "The dev profile makes its package signing key with the openssl "
                        "command, which is missing (bash scripts/setup installs it)")
  endif()
  get_filename_component(_folder "${key_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  # Made under a partial name and renamed, so an interrupted run leaves no
  # half key behind; openssl creates private key files readable by the owner only.
  set(_partial "${key_file}.partial")
  file(REMOVE "${_partial}")
  execute_process(
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} genpkey -algorithm EC
            -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve
            -out "${_partial}"
    RESULT_VARIABLE _result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _result EQUAL 0)
    file(REMOVE "${_partial}")
    message(FATAL_ERROR "openssl could not make the dev package signing key ${key_file}")
  endif()
  file(CHMOD "${_partial}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${_partial}" "${key_file}")
endfunction()

# Base64 of the DER public key of the private key in `key_file`, into `out`.
function(_quorvel_public_key_of key_file out)
  execute_process(
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} pkey -in "${key_file}" -pubout -outform DER
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} base64 -A
    RESULTS_VARIABLE _results OUTPUT_VARIABLE _value ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _results STREQUAL "0;0" OR _value STREQUAL "")
    message(FATAL_ERROR "openssl could not read the package signing key ${key_file}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# True in `out` when `value` decodes to exactly a named-curve P-256 public key
# in its uncompressed DER form, which both backends read.
function(_quorvel_is_p256_public_key value out)
  set(_uncompressed_size 91)  # 26 bytes naming id-ecPublicKey and prime256v1, 0x04, X, Y
  set(_work "${CMAKE_BINARY_DIR}/CMakeFiles/quorvel-package-key")
  file(MAKE_DIRECTORY "${_work}")
  file(WRITE "${_work}/key.b64" "${value}")
  execute_process(
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} base64 -d -A -in "${_work}/key.b64" -out "${_work}/key.der"
    RESULT_VARIABLE _decoded OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} pkey -pubin -inform DER -in "${_work}/key.der" -noout -text
    RESULT_VARIABLE _parsed OUTPUT_VARIABLE _text ERROR_QUIET)
  execute_process(
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} pkey -pubin -inform DER -in "${_work}/key.der"
            -pubout -outform DER
    COMMAND ${QUORVEL_OPENSSL_EXECUTABLE} base64 -A
    RESULTS_VARIABLE _reencoded OUTPUT_VARIABLE _again ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_size 0)
  if(EXISTS "${_work}/key.der")
    file(SIZE "${_work}/key.der" _size)
  endif()
  file(REMOVE_RECURSE "${_work}")
  # openssl keeps a compressed point compressed when it writes the key back,
  # so only the size tells the two forms apart.
  if(_decoded EQUAL 0 AND _parsed EQUAL 0 AND _reencoded STREQUAL "0;0" AND
     _size EQUAL _uncompressed_size AND
     _text MATCHES "ASN1 OID: prime256v1" AND _again STREQUAL value)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(QUORVEL_PROFILE STREQUAL "dev" AND _package_key STREQUAL "")
  if(NOT EXISTS "${QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE}")
    _quorvel_make_dev_package_key("${QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE}")
  endif()
  _quorvel_public_key_of("${QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE}" _package_key)
  message(STATUS "Package signatures: checked; the dev signing key is "
                 "${QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE}")
endif()

# Fails the configure step, naming `name`, unless `value` is the Base64 of a
# P-256 public key.
function(_quorvel_check_package_key name value)
  string(LENGTH "${value}" _length)
  math(EXPR _rest "${_length} % 4")
  if(NOT value MATCHES "^[A-Za-z0-9+/]+(|=|==)$" OR NOT _rest EQUAL 0)
    message(FATAL_ERROR "${name} must be Base64 (A-Z a-z 0-9 + /, "
                        "'=' padding, a multiple of 4 characters, no line breaks)")
  endif()
  if(QUORVEL_OPENSSL_EXECUTABLE)
    _quorvel_is_p256_public_key("${value}" _is_p256)
    if(NOT _is_p256)
      message(FATAL_ERROR "${name} is not the Base64 of a P-256 public key "
                          "(the DER SubjectPublicKeyInfo that `quorvel-pack keygen` prints)")
    endif()
  else()
    message(STATUS "Package signatures: openssl is missing, so ${name} is "
                   "checked for its alphabet only; the updater refuses every package if it "
                   "is not a P-256 key")
  endif()
endfunction()

if(_package_key STREQUAL "")
  if(NOT _package_next_key STREQUAL "")
    message(FATAL_ERROR "QUORVEL_PACKAGE_NEXT_PUBLIC_KEY is given without "
                        "QUORVEL_PACKAGE_PUBLIC_KEY: a build trusts the next key only beside "
                        "the current one")
  endif()
  if(NOT QUORVEL_ALLOW_UNSIGNED_PACKAGES)
    message(FATAL_ERROR "QUORVEL_PACKAGE_PUBLIC_KEY has no value: give the key `quorvel-pack "
                        "keygen` printed with -DQUORVEL_PACKAGE_PUBLIC_KEY=... or in "
                        "QUORVEL_SECRETS_FILE. A build without it installs unsigned packages "
                        "and any pushed executable; to build one on purpose, add "
                        "-DQUORVEL_ALLOW_UNSIGNED_PACKAGES=ON")
  endif()
  message(WARNING "QUORVEL_PACKAGE_PUBLIC_KEY is empty and QUORVEL_ALLOW_UNSIGNED_PACKAGES is "
                  "ON: this build installs packages without checking their signature")
else()
  _quorvel_check_package_key(QUORVEL_PACKAGE_PUBLIC_KEY "${_package_key}")
endif()
if(NOT _package_next_key STREQUAL "")
  _quorvel_check_package_key(QUORVEL_PACKAGE_NEXT_PUBLIC_KEY "${_package_next_key}")
  if(_package_next_key STREQUAL _package_key)
    message(FATAL_ERROR "QUORVEL_PACKAGE_NEXT_PUBLIC_KEY is the same key as "
                        "QUORVEL_PACKAGE_PUBLIC_KEY: the next key is the new one being rolled out")
  endif()
  message(STATUS "Package signatures: two keys trusted, the current and the next")
endif()
set(QUORVEL_VALUE_QUORVEL_PACKAGE_PUBLIC_KEY "${_package_key}")
set(QUORVEL_VALUE_QUORVEL_PACKAGE_NEXT_PUBLIC_KEY "${_package_next_key}")
