# The hosts of plain_host/, a host project that sets no language standard, built
# against the installed prefix of check_install.cmake: with Clang, whose C++ default is
# older than the headers' C++17, the package's own requirement gets them compiled; and
# with -DZO_ORT_ROOT, under GCC (whose Debian linker drops libraries a host calls
# nothing of) and Clang alike, the host loads that root's onnxruntime, of this release
# or the next, on which the library then runs, never the library's own copy, and the
# host compiles with that root's headers; a tree configured again with another root,
# and then with none, follows each time; a root whose headers serve an older interface
# is refused.
list(GET HEADER_C_COMPILERS 0 gcc)
list(GET HEADER_C_COMPILERS -1 clang)
list(GET HEADER_CXX_COMPILERS 0 gxx)
list(GET HEADER_CXX_COMPILERS -1 clangxx)

# Configures plain_host/ in `tree` with the compilers given and the further arguments
# and builds `targets`.
function(plain_host tree cc cxx targets)
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/plain_host" -B "${tree}" -G "${GENERATOR}"
      "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${cc}" "-DCMAKE_CXX_COMPILER=${cxx}"
      "-DCMAKE_PREFIX_PATH=${prefix}" ${ARGN})
  foreach(t IN LISTS targets)
    run(${CMAKE_COMMAND} --build "${tree}" --target ${t})
  endforeach()
endfunction()

# Clang with its own C++ standard: both hosts build and run.
plain_host("${WORK_DIR}/plain-clang" "${clang}" "${clangxx}" "zo_host;zo_host_cpp")
foreach(host zo_host zo_host_cpp)
  run_host("${WORK_DIR}/plain-clang/${host}")
endforeach()

# Other roots, each with headers that mark themselves: two of this release (the
# library's runtime and headers, elsewhere; the second root's runtime another name of
# the first's file), one of the next release, whose runtime names its version node
# after that release and serves the same interface (a stand-in that says so when
# asked for it and hands on the library's own runtime), and one whose headers serve
# an older interface.
function(ort_root root marker api)
  file(MAKE_DIRECTORY "${root}/lib" "${root}/include")
  file(CREATE_LINK libonnxruntime.so.1 "${root}/lib/libonnxruntime.so" SYMBOLIC)
  file(GLOB headers "${own_headers}/*")
  file(COPY ${headers} DESTINATION "${root}/include")
  file(READ "${root}/include/onnxruntime_c_api.h" text)
  if(api)
    string(REGEX REPLACE "\n#define ORT_API_VERSION [0-9]+" "\n#define ORT_API_VERSION ${api}" text "${text}")
  endif()
  file(WRITE "${root}/include/onnxruntime_c_api.h" "${text}\n#define ZO_TEST_HEADERS_MARKER \"${marker}\"\n")
endfunction()
foreach(n 1 2)
  set(other${n} "${WORK_DIR}/other-onnxruntime-${n}")
  ort_root("${other${n}}" "root ${n}" "")
endforeach()
file(COPY_FILE "${own_runtime}" "${other1}/lib/libonnxruntime.so.1")
file(CREATE_LINK "${other1}/lib/libonnxruntime.so.1" "${other2}/lib/libonnxruntime.so.1" COPY_ON_ERROR)
set(next "${WORK_DIR}/next-onnxruntime")
ort_root("${next}" "the next release" "")
file(WRITE "${WORK_DIR}/next_runtime.c" [=[
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
typedef const void* (*ApiBase)(void);
const void* OrtGetApiBase(void) {
  static ApiBase runtime;
  if (!runtime) {
    void* handle = dlopen(ZO_RUNTIME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      fprintf(stderr, "%s\n", dlerror());
      abort();
    }
    runtime = (ApiBase)dlsym(handle, "OrtGetApiBase");
    printf("onnxruntime of the next release serves the library\n");
    fflush(stdout);
  }
  return runtime();
}
]=])
file(WRITE "${WORK_DIR}/next_runtime.map" "VERS_1.31.0 { global: OrtGetApiBase; local: *; };\n")
run(${gcc} -shared -fPIC -Wl,-soname,libonnxruntime.so.1 "-Wl,--version-script=${WORK_DIR}/next_runtime.map"
    "-DZO_RUNTIME=\"${own_runtime}\"" "${WORK_DIR}/next_runtime.c" -o "${next}/lib/libonnxruntime.so.1" -ldl)
set(old "${WORK_DIR}/old-onnxruntime")
ort_root("${old}" "an older interface" 1)
file(CREATE_LINK "${other1}/lib/libonnxruntime.so.1" "${old}/lib/libonnxruntime.so.1" COPY_ON_ERROR)

# host_on(TREE CC CXX RUNTIME MARKER [configure arguments]): configures TREE with the
# arguments given; its zo_host then loads RUNTIME, with and without LD_LIBRARY_PATH,
# and finishes (printing the next release's words where that is RUNTIME), and its
# zo_ort_headers was compiled with the headers that MARKER marks.
function(host_on tree cc cxx runtime marker)
  plain_host("${tree}" "${cc}" "${cxx}" "zo_host;zo_ort_headers" ${ARGN})
  expect_runtime("${tree}/zo_host" "${runtime}")
  foreach(env IN LISTS host_envs)
    run_in("${elsewhere}" ${CMAKE_COMMAND} -E env ${env} "${tree}/zo_host" "${bundle}" probe)
    if(NOT RUN_OUTPUT MATCHES "zo_host: ok")
      message(FATAL_ERROR "${tree}/zo_host (${env}) on ${runtime} did not finish:\n${RUN_OUTPUT}")
    endif()
    string(FIND "${RUN_OUTPUT}" "onnxruntime of the next release serves the library" said)
    set(on_next FALSE)
    if(runtime STREQUAL "${next}/lib/libonnxruntime.so.1")
      set(on_next TRUE)
    endif()
    if((on_next AND said EQUAL -1) OR (NOT on_next AND NOT said EQUAL -1))
      message(FATAL_ERROR "${tree}/zo_host (${env}) on ${runtime}: the library ran on another runtime\n${RUN_OUTPUT}")
    endif()
  endforeach()
  run("${tree}/zo_ort_headers")
  if(NOT RUN_OUTPUT MATCHES "onnxruntime headers: ${marker}, API")
    message(FATAL_ERROR "configured with ${ARGN}, ${tree} compiles with the headers '${RUN_OUTPUT}', not '${marker}'")
  endif()
endfunction()
foreach(compilers "gcc;${gcc};${gxx}" "clang;${clang};${clangxx}")
  list(GET compilers 0 name)
  list(GET compilers 1 cc)
  list(GET compilers 2 cxx)
  host_on("${WORK_DIR}/plain-${name}-ort-root" "${cc}" "${cxx}" "${other1}/lib/libonnxruntime.so.1" "root 1"
          "-DZO_ORT_ROOT=${other1}")
  host_on("${WORK_DIR}/plain-${name}-next" "${cc}" "${cxx}" "${next}/lib/libonnxruntime.so.1" "the next release"
          "-DZO_ORT_ROOT=${next}")
endforeach()
# The GCC tree again, with the second root, then with none.
set(tree "${WORK_DIR}/plain-gcc-ort-root")
host_on("${tree}" "${gcc}" "${gxx}" "${other2}/lib/libonnxruntime.so.1" "root 2" "-DZO_ORT_ROOT=${other2}")
host_on("${tree}" "${gcc}" "${gxx}" "${own_runtime}" "unmarked" -UZO_ORT_ROOT)
# A root whose headers serve an older interface than the library asks for.
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/plain_host" -B "${WORK_DIR}/plain-old"
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${gcc}" "-DCMAKE_CXX_COMPILER=${gxx}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DZO_ORT_ROOT=${old}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps the reason it shows.
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(rc EQUAL 0 OR NOT err MATCHES "zo_core needs onnxruntime API [0-9]+: the headers in [^ ]*/old-onnxruntime/include serve API 1 ")
  message(FATAL_ERROR "a root whose headers serve API 1 was not refused (${rc}):\n${out}\n${err}")
endif()
message(STATUS "a host without a standard builds with clang; ZO_ORT_ROOT's runtime, of this release or the next, "
               "loads under gcc and clang with the root's headers, the runtime a tree loads follows the root it "
               "was configured with last, and a root of an older interface is refused")
