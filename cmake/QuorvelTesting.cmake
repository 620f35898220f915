# Helpers for the project's tests and fuzz targets.
#
# quorvel_add_test(NAME <name> SOURCES <files...> LIBS <targets...>
#                  [LINUX_SOURCES <files...>] [LINUX_LIBS <targets...>]
#                  [WINDOWS_SOURCES <files...>] [WINDOWS_LIBS <targets...>]
#                  [LINUX_ONLY | WINDOWS_ONLY] [WINDOWS_SANDBOX [DISPLAY] [SERVICES]]
#                  [DEPENDS <targets...>] [LABELS <labels...>]
#                  [ENVIRONMENT <VAR=VALUE...>] [ISOLATED])
#   A GoogleTest program, one CTest test per test case. ISOLATED tests run
#   Update.exe or services on the fixed ports, or count Update.exe processes:
#   each case runs in a world of its own (tests/run-isolated: own loopback,
#   process table and /tmp), so they run in parallel like the rest. Where no
#   namespace can be made (not root; a Windows build's programs under Wine)
#   they take the lock "updater-ports" instead and run one at a time.
#   Programs labelled e2e are left out when QUORVEL_BUILD_E2E_TESTS is off.
#   ENVIRONMENT is set for every test case (under Wine, LC_ALL decides the
#   system code page).
#   SOURCES and LIBS build the program on every system; the LINUX_ and
#   WINDOWS_ lists add what only one system's build has (a POSIX or Win32
#   fixture, a library that exists only there). A LINUX_ONLY program is not
#   built for Windows: it tests the Linux backend or needs Linux programs
#   (fork, SDL's offscreen driver, X11, the reference services in-process);
#   a WINDOWS_ONLY program tests what only the Windows backend does.
#   DEPENDS names the programs the test runs (Update.exe, the tools), built
#   before it.
#   WINDOWS_SANDBOX: in a Windows build the whole program runs as one CTest
#   test inside wine-sandbox (its own network with the store's host names,
#   its own wineserver), with DISPLAY a private Xvfb as well, with SERVICES
#   the service broker that starts the Linux services the test asks for
#   (support/service_process.h): cases that need a window, the host names or
#   a service cannot run outside it.
#   The same declaration serves the Linux and the Windows builds. A Windows
#   test program is a console program linked statically, carries the
#   application's manifest (so it sees the Windows version Update.exe sees) and
#   runs under Wine (cmake/WineTesting.cmake); its test cases are listed when
#   CTest starts, never at build time. The i686 build compiles it only.
#
# quorvel_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...>)
#   A libFuzzer target (LLVMFuzzerTestOneInput) whose seeds live in
#   tests/fuzz/corpus/<name>/. In the sanitizer build (clang) it is a real
#   libFuzzer binary and CTest runs it for QUORVEL_FUZZ_SECONDS; in other builds
#   it is linked with a small driver that replays the seeds, so every build
#   proves the seeds still pass.

if(CMAKE_CROSSCOMPILING)
  include(GoogleTestFromSource)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
set(QUORVEL_TEST_EMULATOR "")
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(WineTesting)
endif()

# Whether ISOLATED tests get namespaces of their own: tried once, here.
set(QUORVEL_TEST_ISOLATION "")
if(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated true
                  RESULT_VARIABLE _isolation_result OUTPUT_QUIET
                  ERROR_VARIABLE _isolation_error ERROR_STRIP_TRAILING_WHITESPACE)
  if(_isolation_result EQUAL 0)
    set(QUORVEL_TEST_ISOLATION ${CMAKE_SOURCE_DIR}/tests/run-isolated)
  else()
    # On standard error, which the test scripts leave visible.
    string(REGEX REPLACE "\n.*" "" _isolation_error "${_isolation_error}")
    message(NOTICE "Tests on the fixed ports run one at a time under a lock: tests/run-isolated "
                   "cannot make namespaces here (it needs root): ${_isolation_error}")
  endif()
endif()

set(QUORVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the sanitizer build")

# Facts that tests need about this build: where things are, the dev ports.
set(QUORVEL_TEST_CONFIG_DIR "${CMAKE_BINARY_DIR}/generated/test")
configure_file(${CMAKE_SOURCE_DIR}/tests/test_config.h.in
               ${QUORVEL_TEST_CONFIG_DIR}/test_config.h @ONLY)

add_library(quorvel_test_support INTERFACE)
target_include_directories(quorvel_test_support INTERFACE
  ${QUORVEL_TEST_CONFIG_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_support INTERFACE GTest::gtest GTest::gtest_main
                      Threads::Threads)

# Prepares a test program for the build's target system and tells whether
# CTest can run it here: natively, or under Wine for the x86-64 Windows build.
function(quorvel_prepare_test_program target runnable)
  if(WIN32)
    target_link_libraries(${target} PRIVATE quorvel_windows_resources)
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    set(${runnable} TRUE PARENT_SCOPE)
  elseif(QUORVEL_TEST_EMULATOR)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QUORVEL_TEST_EMULATOR}")
    set(${runnable} TRUE PARENT_SCOPE)
  else()
    set(${runnable} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A whole Windows test program as one CTest test inside the sandbox, with a
# display and with the service broker (tests/wine/service-broker) when asked.
function(quorvel_add_sandboxed_windows_test name display services labels environment)
  set(_sandbox_options)
  if(display)
    list(APPEND _sandbox_options --display)
  endif()
  set(_broker)
  if(services)
    set(_broker bash ${CMAKE_SOURCE_DIR}/tests/wine/with-service-broker ${QUORVEL_DEV_SERVICES_BUILD_DIR}/bin --)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_BINARY_DIR}/wine-sandbox ${_sandbox_options} -- ${_broker}
            ${CMAKE_COMMAND} -E env ${environment} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${labels};unit;wine-sandbox")
endfunction()

function(quorvel_add_test)
  cmake_parse_arguments(T "ISOLATED;LINUX_ONLY;WINDOWS_ONLY;WINDOWS_SANDBOX;DISPLAY;SERVICES" "NAME"
    "SOURCES;LIBS;LINUX_SOURCES;LINUX_LIBS;WINDOWS_SOURCES;WINDOWS_LIBS;DEPENDS;LABELS;ENVIRONMENT" ${ARGN})
  if("e2e" IN_LIST T_LABELS AND NOT QUORVEL_BUILD_E2E_TESTS)
    return()
  endif()
  if(WIN32)
    if(T_LINUX_ONLY)
      return()
    endif()
    list(APPEND T_SOURCES ${T_WINDOWS_SOURCES})
    list(APPEND T_LIBS ${T_WINDOWS_LIBS})
  else()
    if(T_WINDOWS_ONLY)
      return()
    endif()
    list(APPEND T_SOURCES ${T_LINUX_SOURCES})
    list(APPEND T_LIBS ${T_LINUX_LIBS})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE quorvel_test_support ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  foreach(_program IN LISTS T_DEPENDS)
    if(TARGET ${_program})  # the reference services exist in the Linux build only
      add_dependencies(${T_NAME} ${_program})
    endif()
  endforeach()
  quorvel_prepare_test_program(${T_NAME} _runnable)
  if(NOT _runnable)
    return()
  endif()
  if(WIN32 AND T_WINDOWS_SANDBOX)
    quorvel_add_sandboxed_windows_test(${T_NAME} "${T_DISPLAY}" "${T_SERVICES}" "${T_LABELS}" "${T_ENVIRONMENT}")
    return()
  endif()
  set(_labels ${T_LABELS} unit)
  set(_properties "LABELS [==[${_labels}]==]")
  if("e2e" IN_LIST T_LABELS)
    # Whole runs take seconds each: started first, they do not form the tail
    # of a parallel run (CTest learns real costs from the runs after).
    string(APPEND _properties " COST 10")
  endif()
  if(T_ISOLATED)
    if(QUORVEL_TEST_ISOLATION)
      set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${QUORVEL_TEST_ISOLATION})
    else()
      string(APPEND _properties " RESOURCE_LOCK updater-ports")
    endif()
  endif()
  set_property(TARGET ${T_NAME} PROPERTY QUORVEL_TEST_PROPERTIES "${_properties}")
  quorvel_discover_test_cases(${T_NAME} "" "${_properties}" "${T_ENVIRONMENT}")
endfunction()

# The test cases of a program of quorvel_add_test once more, with SUFFIX on
# their names and ENVIRONMENT set: the same suite against another variant of
# what it tests, each case still a CTest test of its own.
#   quorvel_add_test_variant(NAME <program> SUFFIX <suffix> ENVIRONMENT <VAR=VALUE...>)
function(quorvel_add_test_variant)
  cmake_parse_arguments(V "" "NAME;SUFFIX" "ENVIRONMENT" ${ARGN})
  if(NOT TARGET ${V_NAME})
    return()  # a program this build leaves out
  endif()
  get_property(_properties TARGET ${V_NAME} PROPERTY QUORVEL_TEST_PROPERTIES)
  quorvel_discover_test_cases(${V_NAME} "${V_SUFFIX}" "${_properties}" "${V_ENVIRONMENT}")
endfunction()

function(quorvel_discover_test_cases target suffix properties environment)
  set(_discovery DISCOVERY_TIMEOUT 60)
  if(CMAKE_CROSSCOMPILING)
    # Listing the test cases runs the program, under Wine: do it when CTest
    # starts, so that building never needs Wine. The first listing may also
    # make the Wine prefix, which takes minutes on a busy machine.
    set(_discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600)
  endif()
  string(MAKE_C_IDENTIFIER "${target}${suffix}_TESTS" _list)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    NO_PRETTY_VALUES
    TEST_SUFFIX "${suffix}"
    TEST_LIST ${_list}
    ${_discovery})

  # The test properties are set by a CTest script that runs after the
  # discovered cases are added (the list ${_list}): properties passed
  # through gtest_discover_tests lose every list value past its first item,
  # and with it the pairing of the names and values that follow.
  if(environment)
    string(APPEND properties " ENVIRONMENT [==[${environment}]==]")
  endif()
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${_list}_properties.cmake)
  file(WRITE ${_script}
    "if(${_list})\n"
    "  set_tests_properties(\${${_list}} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

function(quorvel_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(_corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(QUORVEL_SANITIZE)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(_work ${CMAKE_BINARY_DIR}/fuzz/corpus-${F_NAME})
    add_test(NAME fuzz.${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              $<TARGET_FILE:${F_NAME}> -max_total_time=${QUORVEL_FUZZ_SECONDS}
              -rss_limit_mb=4096 -print_final_stats=1 ${_work} ${_corpus})
    # A fuzz target keeps a processor busy for all of its time, where other
    # tests mostly wait: it counts as the four tests a processor is given.
    set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz PROCESSORS 4)
    file(MAKE_DIRECTORY ${_work})
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_driver.cpp)
    quorvel_prepare_test_program(${F_NAME} _runnable)
    if(_runnable)
      # CTest puts the target's emulator (Wine) in front of a target's file.
      add_test(NAME fuzz-seeds.${F_NAME} COMMAND ${F_NAME} ${_corpus})
      set_tests_properties(fuzz-seeds.${F_NAME} PROPERTIES LABELS fuzz-seeds)
    endif()
  endif()
endfunction()
