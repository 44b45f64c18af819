# What `cmake --install` puts in place: both shared libraries (versioned, with their
# SONAME links), the headers a program includes, a CMake package with the imported
# targets Halvrin::Network and Halvrin::System, and the pkg-config file
# halvrin-network.pc; on Windows also hnet.exe, beside the DLLs (tools/hnet installs
# it). Tests, benchmarks, examples and the internal static library stay in the build
# tree. The package and the pkg-config file find the rest relative to
# where they lie, so `cmake --install <build> --prefix <anywhere>` works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The network library finds the System library beside it, wherever the two are put.
set_target_properties(halvrin_network PROPERTIES EXPORT_NAME Network INSTALL_RPATH "\$ORIGIN")
set_target_properties(halvrin_system PROPERTIES EXPORT_NAME System)
# On Windows the DLLs go to the program folder and their import libraries to the
# library folder.
install(TARGETS halvrin_network halvrin_system EXPORT HalvrinNetworkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The interface, and what of the System library a program on it includes: the pool,
# blocks, streams, heaps, locks, the last error and the socket layer. The System
# library's test switches are for this project's tests only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Network
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
# The portable headers and those of the platform built for (HALVRIN_PLATFORM_DIR, set
# by platform/) go into the same folders.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/common/include/System ${HALVRIN_PLATFORM_DIR}/include/System
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "TestSwitches.h" EXCLUDE)
install(FILES ${HALVRIN_PLATFORM_DIR}/include/Platform/Sockets.h
              ${PROJECT_SOURCE_DIR}/platform/common/include/Platform/SocketNames.h
              ${PROJECT_SOURCE_DIR}/platform/common/include/Platform/SocketByteOrder.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Platform)

set(HALVRIN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HalvrinNetwork)
install(EXPORT HalvrinNetworkTargets NAMESPACE Halvrin:: DESTINATION ${HALVRIN_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HalvrinNetworkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalvrinNetworkConfig.cmake INSTALL_DESTINATION ${HALVRIN_PACKAGE_DIR})
# The SONAME carries the major version, so the same major version is what a program
# built against another release of the package can rely on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvrinNetworkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvrinNetworkConfig.cmake ${PROJECT_BINARY_DIR}/HalvrinNetworkConfigVersion.cmake
  DESTINATION ${HALVRIN_PACKAGE_DIR})

# pkg-config: the prefix is found from the file's own folder, unless the library folder
# was given as an absolute path.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(HALVRIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH HALVRIN_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" HALVRIN_PC_UP "${HALVRIN_PC_UP}")
  set(HALVRIN_PC_PREFIX "\${pcfiledir}/${HALVRIN_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(HALVRIN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(HALVRIN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvrin-network.pc.in ${PROJECT_BINARY_DIR}/halvrin-network.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvrin-network.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
