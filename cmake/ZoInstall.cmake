# `cmake --install`: libzo_core.so with its soname, the public headers under
# include/zo/, a pkg-config file zo_core.pc and the CMake package zo_core, whose
# imported target zo_core::zo_core carries the onnxruntime the library was built on.
include(CMakePackageConfigHelpers)

# The installed library finds onnxruntime (outside the system's directories) where
# it was linked from.
set_target_properties(zo_core PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
install(TARGETS zo_core EXPORT zo_coreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The stream borrow's header stays the library's own: its class takes the mouth
# geometry, which no installed header offers, so no host could build one.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/zo/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zo
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "zo_zizidav_stream.hpp" EXCLUDE)

set(_zo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zo_core)
install(EXPORT zo_coreTargets NAMESPACE zo_core:: DESTINATION ${_zo_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zo_coreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfig.cmake INSTALL_DESTINATION ${_zo_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfigVersion.cmake
  DESTINATION ${_zo_cmake_dir})

# The .pc file names its prefix relative to itself, so any --prefix holds.
set(_zo_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZO_PC_TO_PREFIX /prefix/${_zo_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" ZO_PC_TO_PREFIX "${ZO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zo_core.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zo_core.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zo_core.pc DESTINATION ${_zo_pc_dir})
