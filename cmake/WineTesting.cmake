# Windows test programs run under Wine, in a prefix of this build's own
# (build-windows/wine-prefix, made by tests/wine/make-prefix on first use) and
# with one persistent wineserver per test session. Building never runs Wine:
# tests are discovered when CTest starts (DISCOVERY_MODE PRE_TEST).
#
# Sets QUORVEL_TEST_EMULATOR: the command that runs a test program of this
# build, empty when none can run here (the i686 build: no 32-bit Wine).
# Generates two commands into the build folder:
#   wine-run PROGRAM.exe [ARGS...]     a program under Wine in the test prefix
#   wine-sandbox [OPTIONS] -- COMMAND  a command in tests/wine/sandbox, with a
#                                      wineserver of its own for the prefix
# and the target wine-prefix, which makes the prefix ahead of time.
set(QUORVEL_TEST_EMULATOR "")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

set(QUORVEL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix that this build's tests run in")
set(QUORVEL_TEST_CA_FILE "${QUORVEL_TEST_PKI_DIR}/ca.pem")

# The prefix trusts the local object store's test CA. The Linux dev build
# makes it; when this build comes first, the same script makes it here, in the
# shared folder, and the Linux build keeps it.
if(NOT EXISTS "${QUORVEL_TEST_CA_FILE}")
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/quorvel-oss-server/make-test-pki ${QUORVEL_TEST_PKI_DIR}
    RESULT_VARIABLE _pki_result)
  if(NOT _pki_result EQUAL 0)
    message(FATAL_ERROR "Could not make the test PKI in ${QUORVEL_TEST_PKI_DIR}")
  endif()
endif()

foreach(_command IN ITEMS wine-run wine-sandbox)
  configure_file(${CMAKE_SOURCE_DIR}/tests/wine/${_command}.in ${CMAKE_BINARY_DIR}/${_command}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                 GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(QUORVEL_TEST_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")

add_custom_target(wine-prefix
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/make-prefix ${QUORVEL_WINE_PREFIX} ${QUORVEL_TEST_CA_FILE}
  COMMENT "Making the Wine prefix of the tests"
  USES_TERMINAL)
