# Cross toolchain for 64-bit Windows (mingw-w64, GCC, posix threads). This is
# the Windows build that is tested: CTest runs its programs under 64-bit Wine.
set(QUORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# try_run and the tests' programs run under Wine. The project points test
# programs at its own wrapper (prefix, wineserver); this plain emulator serves
# anything else built with this toolchain file.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
