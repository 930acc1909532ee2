# zo_component(NAME DEPS ...): the static component library of one folder, made of
# every .cpp in it. Its tests are tests/NAME/*.cpp, built into one executable.
function(zo_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_library(zo_${name} STATIC ${_srcs})
  target_include_directories(zo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(zo_${name} PRIVATE ZO_BUILDING_LIBRARY)
  target_link_libraries(zo_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()
