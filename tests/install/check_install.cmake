# Installs the build in BUILD_DIR into WORK_DIR/prefix, checks what was installed, then
# builds the program in OUTSIDE_DIR against it with CMake and with pkg-config and runs
# both. Run as a script: cmake -DBUILD_DIR=... -P check_install.cmake.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Both libraries with their version links and SONAME, the headers, the package files;
# nothing of the tests and no static library.
foreach(library Network System)
  foreach(name libHalvrin.${library}.so libHalvrin.${library}.so.0 libHalvrin.${library}.so.${VERSION})
    if(NOT EXISTS ${prefix}/lib/${name})
      message(FATAL_ERROR "not installed: lib/${name}")
    endif()
  endforeach()
  run("reading libHalvrin.${library}.so" ${READELF} -d ${prefix}/lib/libHalvrin.${library}.so.${VERSION})
  if(NOT output MATCHES "\\(SONAME\\)[^\n]*\\[libHalvrin\\.${library}\\.so\\.0\\]")
    message(FATAL_ERROR "libHalvrin.${library}.so lacks the SONAME libHalvrin.${library}.so.0:\n${output}")
  endif()
endforeach()
foreach(file include/Network/Link.h include/Network/Types.h include/System/ThreadPool.h include/System/Stream.h
        include/System/SmartHeap.h include/Platform/Sockets.h lib/cmake/HalvrinNetwork/HalvrinNetworkConfig.cmake
        lib/cmake/HalvrinNetwork/HalvrinNetworkConfigVersion.cmake lib/pkgconfig/halvrin-network.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE unwanted LIST_DIRECTORIES false RELATIVE ${prefix}
     ${prefix}/*.a ${prefix}/*test* ${prefix}/*bench* ${prefix}/*Test*)
if(unwanted)
  message(FATAL_ERROR "installed but not meant for users: ${unwanted}")
endif()

# Through the CMake package. The build's RPATH points into the prefix, so the program
# runs against the installed libraries without help.
run("configuring the outside project" ${CMAKE_COMMAND} -S ${OUTSIDE_DIR} -B ${WORK_DIR}/with-cmake -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${OUTSIDE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${OUTSIDE_FLAGS}")
run("building the outside project" ${CMAKE_COMMAND} --build ${WORK_DIR}/with-cmake)
run("running the program built with CMake" ${WORK_DIR}/with-cmake/outside)
message(STATUS "built with find_package(HalvrinNetwork): ${output}")

# Through pkg-config, with the library folder given at run time.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found when the build was configured (scripts/setup installs it)")
endif()
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG})
run("pkg-config --modversion" ${pkg_config} --modversion halvrin-network)
string(STRIP "${output}" version)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives the version '${version}', not ${VERSION}")
endif()
run("pkg-config --cflags --libs" ${pkg_config} --cflags --libs halvrin-network)
separate_arguments(package_flags UNIX_COMMAND "${output}")
separate_arguments(outside_flags UNIX_COMMAND "${OUTSIDE_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR}/with-pkg-config)
run("compiling with pkg-config" ${CXX} -std=c++20 ${outside_flags} ${OUTSIDE_DIR}/main.cpp ${package_flags}
    -o ${WORK_DIR}/with-pkg-config/outside)
run("running the program built with pkg-config"
    ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK_DIR}/with-pkg-config/outside)
message(STATUS "built with pkg-config: ${output}")
