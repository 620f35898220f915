# The package signing key setting, QUORVEL_PACKAGE_PUBLIC_KEY: the Base64 of
# the DER SubjectPublicKeyInfo of the vendor's P-256 public key. When it is
# set, the updater installs a package only when its signature verifies; when
# it is empty, packages are installed unchecked.
#
# Like the other settings it comes from -D or from QUORVEL_SECRETS_FILE. The
# dev profile has a default: a key pair made once per build folder with the
# openssl command, the private key in dev-secrets/package-signing-key.pem
# (mode 600, beside the dev object-store secret), where the tests and the demo
# sign their packages. The private key is never printed; only its path is.
#
# The value is checked here (alphabet, and with openssl that it is exactly a
# P-256 key in the form `openssl pkey -pubout -outform DER` writes), so that
# a broken key fails the configure step rather than every update.
# Sets QUORVEL_VALUE_QUORVEL_PACKAGE_PUBLIC_KEY for the generated header.

find_program(QUORVEL_OPENSSL_EXECUTABLE openssl)
set(QUORVEL_DEV_PACKAGE_SIGNING_KEY_FILE
    "${QUORVEL_DEV_SERVICES_BUILD_DIR}/dev-secrets/package-signing-key.pem")

# -D first, then the secrets file, as for every other setting.
set(_package_key "")
if(DEFINED QUORVEL_PACKAGE_PUBLIC_KEY AND NOT "${QUORVEL_PACKAGE_PUBLIC_KEY}" STREQUAL "")
  set(_package_key "${QUORVEL_PACKAGE_PUBLIC_KEY}")
elseif(QUORVEL_SECRETS_FILE)
  file(STRINGS "${QUORVEL_SECRETS_FILE}" _package_key_lines REGEX "^QUORVEL_PACKAGE_PUBLIC_KEY=")
  foreach(_line IN LISTS _package_key_lines)
    string(REGEX REPLACE "^QUORVEL_PACKAGE_PUBLIC_KEY=" "" _package_key "${_line}")
  endforeach()
endif()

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

if(_package_key STREQUAL "")
  message(WARNING "QUORVEL_PACKAGE_PUBLIC_KEY is empty: this build installs packages "
                  "without checking their signature")
else()
  string(LENGTH "${_package_key}" _length)
  math(EXPR _rest "${_length} % 4")
  if(NOT _package_key MATCHES "^[A-Za-z0-9+/]+(|=|==)$" OR NOT _rest EQUAL 0)
    message(FATAL_ERROR "QUORVEL_PACKAGE_PUBLIC_KEY must be Base64 (A-Z a-z 0-9 + /, "
                        "'=' padding, a multiple of 4 characters, no line breaks)")
  endif()
  if(QUORVEL_OPENSSL_EXECUTABLE)
    _quorvel_is_p256_public_key("${_package_key}" _is_p256)
    if(NOT _is_p256)
      message(FATAL_ERROR "QUORVEL_PACKAGE_PUBLIC_KEY is not the Base64 of a P-256 public key "
                          "(the DER SubjectPublicKeyInfo that `quorvel-pack keygen` prints)")
    endif()
  else()
    message(STATUS "Package signatures: openssl is missing, so QUORVEL_PACKAGE_PUBLIC_KEY is "
                   "checked for its alphabet only; the updater refuses every package if it "
                   "is not a P-256 key")
  endif()
endif()
set(QUORVEL_VALUE_QUORVEL_PACKAGE_PUBLIC_KEY "${_package_key}")
