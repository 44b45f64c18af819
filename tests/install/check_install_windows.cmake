# The Windows build's package as a program outside the project sees it: installs the
# build in BUILD_DIR into WORK_DIR/prefix, checks what was installed, builds the
# program in OUTSIDE_DIR against it with the same toolchain (through
# find_package(HalvrinNetwork), so against the import libraries and the installed
# headers only) and runs it under EMULATOR with the installed DLLs as its only ones.
# Run as a script: cmake -DBUILD_DIR=... -P check_install_windows.cmake.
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

# Both DLLs and their import libraries, hnet.exe beside the DLLs, the headers, the
# package files; nothing of the tests, no other program and no static library of the
# project's own.
foreach(file bin/Halvrin.Network.dll bin/Halvrin.System.dll bin/hnet.exe lib/Halvrin.Network.dll.a
        lib/Halvrin.System.dll.a
        include/Network/Link.h include/Network/Types.h include/System/ThreadPool.h include/System/Stream.h
        include/Platform/Sockets.h
        lib/cmake/HalvrinNetwork/HalvrinNetworkConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE unwanted LIST_DIRECTORIES false RELATIVE ${prefix}
     ${prefix}/*test* ${prefix}/*bench* ${prefix}/*Test* ${prefix}/*.exe)
list(REMOVE_ITEM unwanted bin/hnet.exe)
if(unwanted)
  message(FATAL_ERROR "installed but not meant for users: ${unwanted}")
endif()

# The DLLs and hnet.exe need no mingw runtime DLL beside them.
foreach(binary Halvrin.Network.dll Halvrin.System.dll hnet.exe)
  run("reading ${binary}" ${OBJDUMP} -p ${prefix}/bin/${binary})
  if(output MATCHES "DLL Name: (libwinpthread|libstdc\\+\\+|libgcc)[^\n]*")
    message(FATAL_ERROR "${binary} needs a runtime DLL: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# hnet.exe runs from the installed folder, with the DLLs beside it as its only ones.
run("running the installed hnet.exe under ${EMULATOR}"
    ${CMAKE_COMMAND} -E env WINEPATH=${prefix}/bin ${EMULATOR} ${prefix}/bin/hnet.exe --help)
if(NOT output MATCHES "usage: hnet COMMAND")
  message(FATAL_ERROR "the installed hnet.exe did not print its usage:\n${output}")
endif()

# The toolchain confines package searches to the target's root, so the package is
# named by its folder.
run("configuring the outside project" ${CMAKE_COMMAND} -S ${OUTSIDE_DIR} -B ${WORK_DIR}/with-cmake -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DHalvrinNetwork_DIR=${prefix}/lib/cmake/HalvrinNetwork)
run("building the outside project" ${CMAKE_COMMAND} --build ${WORK_DIR}/with-cmake)
# The program finds the DLLs through WINEPATH, in the installed folder only.
run("running the program under ${EMULATOR}"
    ${CMAKE_COMMAND} -E env WINEPATH=${prefix}/bin ${EMULATOR} ${WORK_DIR}/with-cmake/outside.exe)
message(STATUS "built against the installed package and run: ${output}")
if(NOT output MATCHES "the installed package works")
  message(FATAL_ERROR "the outside program did not report success:\n${output}")
endif()
