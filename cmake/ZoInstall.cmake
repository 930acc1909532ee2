# `cmake --install`: libzo_core.so with its soname, the public headers under
# include/zo/, the pkg-config files zo_core.pc and zo_core_custom_ops.pc and the CMake
# package zo_core, whose imported targets are zo_core::zo_core and, for hosts of
# zo/zo_custom_ops.hpp, zo_core::custom_ops, which adds zo_core::onnxruntime. Every
# file goes under a name of this package's own, never where another package keeps
# its files (a prefix such as /usr/local holds other programs' onnxruntime, headers
# and all): the onnxruntime the library was built on sits in the library's own folder
# lib/zo_core/ (found through a run path relative to the library's place), the
# runtime's headers in include/zo_core/onnxruntime/, which only this package's files
# name, and the package files name their paths relative to themselves, so a prefix
# copied elsewhere works as it is.
include(CMakePackageConfigHelpers)

set(ZO_ORT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zo_core/onnxruntime)
set(ZO_ORT_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zo_core)

# The runtime under its soname, with the link name beside it for -lonnxruntime.
set(_zo_ort_link ${CMAKE_CURRENT_BINARY_DIR}/ort-install/libonnxruntime.so)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ort-install)
file(CREATE_LINK ${ZO_ORT_SONAME} ${_zo_ort_link} SYMBOLIC)
install(FILES ${ORT_LIBRARY_REAL} DESTINATION ${ZO_ORT_INSTALL_LIBDIR} RENAME ${ZO_ORT_SONAME})
install(FILES ${_zo_ort_link} DESTINATION ${ZO_ORT_INSTALL_LIBDIR})

# The runtime's headers that its C++ surface (zo/zo_custom_ops.hpp) includes, found
# by following its quoted includes from onnxruntime_cxx_api.h.
set(_zo_ort_headers)
set(_zo_ort_todo onnxruntime_cxx_api.h)
while(_zo_ort_todo)
  list(POP_FRONT _zo_ort_todo _zo_h)
  if(_zo_h IN_LIST _zo_ort_headers OR NOT EXISTS "${ORT_INCLUDE_DIR}/${_zo_h}")
    continue()
  endif()
  list(APPEND _zo_ort_headers ${_zo_h})
  file(STRINGS "${ORT_INCLUDE_DIR}/${_zo_h}" _zo_includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(_zo_line IN LISTS _zo_includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _zo_inc "${_zo_line}")
    list(APPEND _zo_ort_todo ${_zo_inc})
  endforeach()
endwhile()
list(TRANSFORM _zo_ort_headers PREPEND "${ORT_INCLUDE_DIR}/")
install(FILES ${_zo_ort_headers} DESTINATION ${ZO_ORT_INSTALL_INCLUDEDIR})

set_target_properties(zo_core PROPERTIES INSTALL_RPATH "$ORIGIN/zo_core")
install(TARGETS zo_core zo_core_custom_ops EXPORT zo_coreTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The stream borrow's header stays the library's own: its class takes the mouth
# geometry, which no installed header offers, so no host could build one.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/zo/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zo
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "zo_zizidav_stream.hpp" EXCLUDE)

set(_zo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zo_core)
install(EXPORT zo_coreTargets NAMESPACE zo_core:: DESTINATION ${_zo_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zo_coreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfig.cmake INSTALL_DESTINATION ${_zo_cmake_dir}
  PATH_VARS ZO_ORT_INSTALL_LIBDIR ZO_ORT_INSTALL_INCLUDEDIR)
# A host gets the release whose soname it asks for: the same minor while the major is 0.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_zo_compatibility SameMinorVersion)
else()
  set(_zo_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfigVersion.cmake
  COMPATIBILITY ${_zo_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zo_coreConfigVersion.cmake
  DESTINATION ${_zo_cmake_dir})

# The .pc files name their prefix relative to themselves, so any --prefix holds.
set(_zo_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZO_PC_TO_PREFIX /prefix/${_zo_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" ZO_PC_TO_PREFIX "${ZO_PC_TO_PREFIX}")
foreach(_zo_pc zo_core zo_core_custom_ops)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_zo_pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${_zo_pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_zo_pc}.pc DESTINATION ${_zo_pc_dir})
endforeach()
