# GoogleTest for a cross build: no GoogleTest is installed for the target, so it is
# built from Debian's source package (googletest, under /usr/src/googletest) inside
# this build, with the target's compiler, from HALVRIN_GOOGLETEST_SOURCE. It defines the
# same targets that find_package(GTest) gives: GTest::gtest and GTest::gtest_main.

# The tests link the static libraries with the same C runtime as everything else; no
# mock library, nothing installed with the project.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${HALVRIN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# GoogleTest's own sources are not held to this project's warnings-as-errors.
foreach(target gtest gtest_main)
  target_compile_options(${target} PRIVATE -Wno-error)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()
