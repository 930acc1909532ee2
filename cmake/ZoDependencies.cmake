# Third-party dependencies: Debian's packages, and onnxruntime from ZO_ORT_ROOT
# (filled by tools/setup-deps.sh unless the user points it elsewhere).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(hwy REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)

if(NOT ZO_ORT_ROOT)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_zo_cache "$ENV{XDG_CACHE_HOME}")
  else()
    set(_zo_cache "$ENV{HOME}/.cache")
  endif()
  # A cross build takes the runtime of its own processor ("ort-root-aarch64").
  set(_zo_ort_file "${_zo_cache}/zo_core/ort-root")
  if(CMAKE_CROSSCOMPILING)
    set(_zo_ort_file "${_zo_ort_file}-${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(EXISTS "${_zo_ort_file}")
    file(READ "${_zo_ort_file}" _zo_ort)
    string(STRIP "${_zo_ort}" _zo_ort)
    set(ZO_ORT_ROOT "${_zo_ort}" CACHE PATH "onnxruntime root holding include/ and lib/" FORCE)
  endif()
endif()
find_path(ORT_INCLUDE_DIR onnxruntime_c_api.h
  PATHS "${ZO_ORT_ROOT}/include" "${ZO_ORT_ROOT}/include/onnxruntime" NO_DEFAULT_PATH)
find_library(ORT_LIBRARY NAMES onnxruntime libonnxruntime.so.1
  PATHS "${ZO_ORT_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT ORT_INCLUDE_DIR OR NOT ORT_LIBRARY)
  message(FATAL_ERROR "onnxruntime not found under ZO_ORT_ROOT='${ZO_ORT_ROOT}'; run tools/setup-deps.sh or set ZO_ORT_ROOT")
endif()
file(STRINGS "${ORT_INCLUDE_DIR}/onnxruntime_c_api.h" _zo_api REGEX "^#define ORT_API_VERSION [0-9]+")
string(REGEX REPLACE "^#define ORT_API_VERSION ([0-9]+).*" "\\1" ORT_HEADER_API "${_zo_api}")
# The interface version the library asks the runtime for (base/zo_ort.h).
set(ZO_ORT_API 26)
if(ORT_HEADER_API LESS ZO_ORT_API)
  message(FATAL_ERROR "onnxruntime headers in ${ORT_INCLUDE_DIR} serve API ${ORT_HEADER_API}; ${ZO_ORT_API} or later is needed")
endif()
# The runtime's soname: "libonnxruntime.so." and the first number of its version.
file(REAL_PATH "${ORT_LIBRARY}" ORT_LIBRARY_REAL)
get_filename_component(_zo_ort_real_name "${ORT_LIBRARY_REAL}" NAME)
if(NOT _zo_ort_real_name MATCHES "^(libonnxruntime\\.so\\.[0-9]+)")
  message(FATAL_ERROR "onnxruntime ${ORT_LIBRARY_REAL} is not named libonnxruntime.so.N...: its soname is unknown")
endif()
set(ZO_ORT_SONAME ${CMAKE_MATCH_1})
# What links onnxruntime links this stand-in of the runtime's soname instead, which
# exports the runtime's one entry without a symbol version: onnxruntime names its
# version node after its release, and an import bound to that node loads on that
# release alone. Unversioned, the import binds to whatever release the process loads,
# and the library asks that one for the API version it needs. The stand-in is only a
# link name ("libonnxruntime.so"): no run path finds it in place of the runtime.
add_library(zo_ort_link SHARED ${CMAKE_CURRENT_LIST_DIR}/ort_link.c)
set_target_properties(zo_ort_link PROPERTIES OUTPUT_NAME onnxruntime NO_SONAME ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ort-link)
target_link_options(zo_ort_link PRIVATE "-Wl,-soname,${ZO_ORT_SONAME}")
add_library(zo_onnxruntime INTERFACE)
add_library(zo::onnxruntime ALIAS zo_onnxruntime)
target_link_libraries(zo_onnxruntime INTERFACE zo_ort_link)
target_include_directories(zo_onnxruntime INTERFACE "${ORT_INCLUDE_DIR}")
target_compile_definitions(zo_onnxruntime INTERFACE ORT_API_MANUAL_INIT)
get_filename_component(ORT_LIBRARY_DIR "${ORT_LIBRARY}" DIRECTORY)
set(CMAKE_BUILD_RPATH "${ORT_LIBRARY_DIR}")

# Test fixtures are written by Debian's interpreter, the one that imports onnx.
set(ZO_FIXTURE_PYTHON "" CACHE FILEPATH "Python interpreter that imports onnx and numpy")
if(NOT ZO_FIXTURE_PYTHON)
  foreach(_py /usr/bin/python3 python3)
    find_program(_zo_py_${_py} NAMES ${_py})
    if(_zo_py_${_py})
      execute_process(COMMAND ${_zo_py_${_py}} -c "import onnx, numpy" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(ZO_FIXTURE_PYTHON "${_zo_py_${_py}}" CACHE FILEPATH "" FORCE)
        break()
      endif()
    endif()
  endforeach()
endif()
find_program(ZO_FFMPEG_TOOL ffmpeg)
