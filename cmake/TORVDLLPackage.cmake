# Included by the top CMakeLists.txt once the TORVDLL target exists: its
# exports and SOVERSION, the install rules, the CMake package
# (TORVDLLConfig.cmake, imported target TORVDLL::TORVDLL) and torv.pc.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/TORVDLLExports.cmake)

set(TORV_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/torv/torv.h)
torv_read_exports(${TORV_PUBLIC_HEADER} TORV_EXPORTS)
if(NOT WIN32 AND NOT APPLE)
  set(script "{\n  global:\n")
  foreach(name IN LISTS TORV_EXPORTS)
    string(APPEND script "    ${name};\n")
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  file(WRITE ${PROJECT_BINARY_DIR}/torv_exports.map.in "${script}")
  configure_file(${PROJECT_BINARY_DIR}/torv_exports.map.in ${PROJECT_BINARY_DIR}/torv_exports.map COPYONLY)
  target_link_options(TORVDLL PRIVATE "LINKER:--version-script=${PROJECT_BINARY_DIR}/torv_exports.map")
  set_property(TARGET TORVDLL APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/torv_exports.map)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TORV_PUBLIC_HEADER})
endif()

# The Python wheel carries one file named libTORVDLL.so inside the package
# (a wheel holds no symbolic links); everywhere else the library is versioned.
# Before 1.0 a minor release may change the interface, so it is part of the soname.
if(NOT SKBUILD)
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(TORV_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(TORV_SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(TORVDLL PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${TORV_SOVERSION})
endif()

if(NOT TORV_INSTALL)
  return()
endif()

if(SKBUILD)
  # The wheel: the library (and, from tools/, the program and the OpenGL
  # context library) inside the torv package, found by the package's loader.
  set(TORV_PY_DIR torv)
  set_target_properties(TORVDLL PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS TORVDLL LIBRARY DESTINATION ${TORV_PY_DIR} RUNTIME DESTINATION ${TORV_PY_DIR})
  return()
endif()

target_include_directories(TORVDLL PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS TORVDLL EXPORT TORVDLLTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TORV_PUBLIC_HEADER} ${PROJECT_BINARY_DIR}/include/torv/torv_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torv)

set(TORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TORVDLL)
install(EXPORT TORVDLLTargets NAMESPACE TORVDLL:: DESTINATION ${TORV_CMAKE_DIR})
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TORVDLLConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TORVDLLConfig.cmake INSTALL_DESTINATION ${TORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TORVDLLConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TORVDLLConfig.cmake ${PROJECT_BINARY_DIR}/TORVDLLConfigVersion.cmake
  DESTINATION ${TORV_CMAKE_DIR})

# pkg-config: the prefix is found from where torv.pc lies, so the installed
# tree can be moved (or installed with cmake --install --prefix).
file(RELATIVE_PATH TORV_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" TORV_PC_TO_PREFIX "${TORV_PC_TO_PREFIX}")
set(TORV_PC_PREFIX "\${pcfiledir}/${TORV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/torv.pc.in ${PROJECT_BINARY_DIR}/torv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/torv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
