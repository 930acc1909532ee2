# zo_component(NAME DEPS ...): the static component library of one folder, made of
# every .cpp in it (an interface library while the folder has none yet).
function(zo_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    add_library(zo_${name} INTERFACE)
    target_include_directories(zo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(zo_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(zo_${name} STATIC ${_srcs})
  zo_unity_build(zo_${name} "${_srcs}")
  target_include_directories(zo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zo_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Sources are compiled a few to a translation unit: the onnxruntime, FFmpeg and
# standard headers most of them include are then parsed once per batch, not per file.
set(ZO_UNITY_BATCH 6 CACHE STRING "Sources per unity translation unit (0: one per file)")
function(zo_unity_build target srcs)
  if(ZO_UNITY_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZO_UNITY_BATCH})
  endif()
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} _hwy REGEX "hwy/foreach_target.h" LIMIT_COUNT 1)
    if(_hwy)
      # A Highway file re-includes itself once per target and must stay alone.
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      # AddressSanitizer's scope marks take the address of every local, which keeps a
      # kernel's vector accumulators in memory: the native render ran ten times slower
      # than its plain build. Heap, global and stack-bounds checks stay.
      if(ZO_SANITIZE MATCHES "address")
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize-address-use-after-scope)
      endif()
    endif()
  endforeach()
endfunction()
