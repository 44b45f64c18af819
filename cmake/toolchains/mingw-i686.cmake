# Cross-building for 32-bit Windows with the mingw-w64 toolchain (posix threads
# flavour), running what is built under wine:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(HALVRIN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVRIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVRIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVRIN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${HALVRIN_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HALVRIN_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${HALVRIN_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

# Headers and libraries come from the target's root only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVRIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime goes into each DLL and program, so that no mingw runtime DLL
# has to be found when they run. The thread library is named last, after every object
# and library that may need it, and statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(HALVRIN_MINGW_LIBRARIES
    "-Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic -lkernel32 -luser32 -ladvapi32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${HALVRIN_MINGW_LIBRARIES}" CACHE STRING "Libraries linked into every C++ target")
set(CMAKE_C_STANDARD_LIBRARIES "${HALVRIN_MINGW_LIBRARIES}" CACHE STRING "Libraries linked into every C target")

# ctest and the test discovery run the programs under wine, quietly, in a prefix of
# the build's own (scripts/test-windows creates it). A prefix given in WINEPREFIX wins.
if(DEFINED ENV{WINEPREFIX})
  set(HALVRIN_WINEPREFIX $ENV{WINEPREFIX})
else()
  set(HALVRIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEARCH=win32 WINEPREFIX=${HALVRIN_WINEPREFIX} wine)
