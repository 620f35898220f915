# Cross toolchain for 32-bit Windows (mingw-w64, GCC, posix threads). The
# machines here cannot execute 32-bit x86 code, so there is no 32-bit Wine and
# no emulator: this build is compiled and linked, never run.
set(QUORVEL_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR X86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
