# Helpers for the project's tests and fuzz targets.
#
# quorvel_add_test(NAME <name> SOURCES <files...> LIBS <targets...>
#                  [LABELS <labels...>] [SERIAL])
#   A GoogleTest program, one CTest test per test case. SERIAL tests take the
#   lock "updater-ports": they run Update.exe or services on the fixed ports.
#
# quorvel_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...>)
#   A libFuzzer target (LLVMFuzzerTestOneInput) whose seeds live in
#   tests/fuzz/corpus/<name>/. In the sanitizer build (clang) it is a real
#   libFuzzer binary and CTest runs it for QUORVEL_FUZZ_SECONDS; in other builds
#   it is linked with a small driver that replays the seeds, so every build
#   proves the seeds still pass.

find_package(GTest REQUIRED)
include(GoogleTest)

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

function(quorvel_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE quorvel_test_support ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(_props LABELS "${T_LABELS};unit")
  if(T_SERIAL)
    list(APPEND _props RESOURCE_LOCK updater-ports)
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${_props})
endfunction()

function(quorvel_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(_corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(QUORVEL_SANITIZE)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(_work ${CMAKE_BINARY_DIR}/fuzz/corpus-${F_NAME})
    add_test(NAME fuzz.${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              $<TARGET_FILE:${F_NAME}> -max_total_time=${QUORVEL_FUZZ_SECONDS}
              -rss_limit_mb=4096 -print_final_stats=1 ${_work} ${_corpus})
    set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz)
    file(MAKE_DIRECTORY ${_work})
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_driver.cpp)
    add_test(NAME fuzz-seeds.${F_NAME} COMMAND $<TARGET_FILE:${F_NAME}> ${_corpus})
    set_tests_properties(fuzz-seeds.${F_NAME} PROPERTIES LABELS fuzz-seeds)
  endif()
endfunction()
