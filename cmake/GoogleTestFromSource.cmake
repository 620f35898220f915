# GoogleTest for cross builds: compiled from Debian's sources (package
# googletest, /usr/src/googletest) with the cross compiler, since the host's
# libgtest is a Linux library. Defines the same targets find_package(GTest)
# gives: GTest::gtest and GTest::gtest_main.
set(QUORVEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, built into cross builds")
if(NOT EXISTS ${QUORVEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QUORVEL_GOOGLETEST_SOURCE_DIR}: "
                      "install the Debian package googletest (bash scripts/setup)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest is someone else's code: our warning flags (and -Werror under CI)
# are not applied to it.
get_directory_property(_quorvel_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${QUORVEL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_quorvel_compile_options}")

# GoogleTest 1.11 and later define the GTest:: aliases themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
