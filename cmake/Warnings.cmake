# Warning and sanitizer flags shared by every target of the project, in the
# spelling of the compiler at hand (GCC and Clang, mingw-w64 included, or MSVC).
if(MSVC)
  add_compile_options(/W4 /utf-8)
  if(QUORVEL_WERROR)
    add_compile_options(/WX)
  endif()
else()
  add_compile_options(-Wall -Wextra -Wpedantic)
  if(QUORVEL_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

if(QUORVEL_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_SANITIZE needs clang (libFuzzer is built into it)")
  endif()
  # fuzzer-no-link: every library carries libFuzzer's coverage counters, so
  # a fuzz target is guided by the code it feeds, not only by its own file.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
