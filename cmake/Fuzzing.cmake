# HALVRIN_BUILD_FUZZ=ON builds the libFuzzer targets of fuzz/. libFuzzer comes with
# clang only. Every target of the project is then compiled with the fuzzer's coverage
# instrumentation, under AddressSanitizer and UndefinedBehaviorSanitizer, so that the
# fuzzer sees which branches of the libraries an input reached.
if(NOT HALVRIN_BUILD_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "HALVRIN_BUILD_FUZZ=ON needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(HALVRIN_SANITIZE STREQUAL "")
  set(HALVRIN_SANITIZE address CACHE STRING "Sanitizer build: empty, 'address' (with undefined) or 'thread'" FORCE)
elseif(NOT HALVRIN_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "HALVRIN_BUILD_FUZZ=ON runs under AddressSanitizer: HALVRIN_SANITIZE must be empty or 'address'")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
