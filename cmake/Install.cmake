# Installation: public headers, the host stand-ins (with SONAMEs), the module,
# the qfs tool, a CMake package (find_package(qfs)) and a pkg-config file.
#
#   <prefix>/include/qfs/{filesystem,qstdlib,rung0,rung1}/...
#   <prefix>/lib/librung0.so.X.Y.Z, libqstdlib.so.X.Y.Z (+ SONAME links)
#   <prefix>/lib/qfs/filesystem_stdio.so     loaded by hosts at run time
#   <prefix>/bin/qfs
#   <prefix>/lib/cmake/qfs/, <prefix>/lib/pkgconfig/qfs.pc
#
# Installed binaries find each other through relative rpaths, so the prefix can
# move after installation.
include(CMakePackageConfigHelpers)

set(QFS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qfs)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/public/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qfs
        FILES_MATCHING PATTERN "*.h")

set_target_properties(qfs_public PROPERTIES EXPORT_NAME headers)
set_target_properties(rung0 qstdlib PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
file(RELATIVE_PATH _qfs_module_to_lib /${QFS_INSTALL_MODULEDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _qfs_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(filesystem_stdio PROPERTIES INSTALL_RPATH "$ORIGIN/${_qfs_module_to_lib}")
set_target_properties(qfs PROPERTIES INSTALL_RPATH "$ORIGIN/${_qfs_bin_to_lib}")

install(TARGETS qfs_public rung0 qstdlib EXPORT qfsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qfs)
install(TARGETS filesystem_stdio LIBRARY DESTINATION ${QFS_INSTALL_MODULEDIR})
install(TARGETS qfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qfs)

install(EXPORT qfsTargets NAMESPACE qfs:: DESTINATION ${QFS_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qfsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/qfsConfig.cmake
  INSTALL_DESTINATION ${QFS_INSTALL_CMAKEDIR}
  PATH_VARS QFS_INSTALL_MODULEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/qfsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/qfsConfig.cmake ${PROJECT_BINARY_DIR}/generated/qfsConfigVersion.cmake
        DESTINATION ${QFS_INSTALL_CMAKEDIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/qfs.pc.in ${PROJECT_BINARY_DIR}/generated/qfs.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/qfs.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
