# The hosts of plain_host/, a host project that sets no language standard, built
# against the installed prefix of check_install.cmake: with Clang, whose C++ default is
# older than the headers' C++17, the package's own requirement gets them compiled; and
# with -DZO_ORT_ROOT, under GCC (whose Debian linker drops libraries a host calls
# nothing of) and Clang alike, the host loads that root's onnxruntime, on which the
# library then runs, never the copy beside the library.
list(GET HEADER_C_COMPILERS 0 gcc)
list(GET HEADER_C_COMPILERS -1 clang)
list(GET HEADER_CXX_COMPILERS 0 gxx)
list(GET HEADER_CXX_COMPILERS -1 clangxx)

# Configures and builds plain_host/ in `tree` with the compilers given and the
# further arguments; `targets` lists what to build.
function(plain_host tree cc cxx targets)
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/plain_host" -B "${tree}" -G "${GENERATOR}"
      "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${cc}" "-DCMAKE_CXX_COMPILER=${cxx}"
      "-DCMAKE_PREFIX_PATH=${prefix}" ${ARGN})
  foreach(t IN LISTS targets)
    run(${CMAKE_COMMAND} --build "${tree}" --target ${t})
  endforeach()
endfunction()

# The onnxruntime file a host loads, as the loader resolves it.
function(loaded_runtime host out)
  run(ldd "${host}")
  if(NOT RUN_OUTPUT MATCHES "libonnxruntime\\.so\\.[0-9]+ => ([^ \n]+)")
    message(FATAL_ERROR "${host} loads no onnxruntime:\n${RUN_OUTPUT}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" real)
  set(${out} "${real}" PARENT_SCOPE)
endfunction()

set(beside "${lib}/libonnxruntime.so.1")
file(REAL_PATH "${beside}" beside)

# Clang with its own C++ standard: both hosts build and run.
plain_host("${WORK_DIR}/plain-clang" "${clang}" "${clangxx}" "zo_host;zo_host_cpp")
foreach(host zo_host zo_host_cpp)
  run_in("${elsewhere}" "${WORK_DIR}/plain-clang/${host}" "${bundle}" probe)
  if(NOT RUN_OUTPUT MATCHES "zo_host(_cpp)?: ok")
    message(FATAL_ERROR "plain-clang/${host} did not finish:\n${RUN_OUTPUT}")
  endif()
  loaded_runtime("${WORK_DIR}/plain-clang/${host}" runtime)
  if(NOT runtime STREQUAL beside)
    message(FATAL_ERROR "plain-clang/${host} loads ${runtime}, not the prefix's ${beside}")
  endif()
endforeach()

# Another root of the same interface: the prefix's runtime and headers, elsewhere.
set(other "${WORK_DIR}/other-onnxruntime")
file(MAKE_DIRECTORY "${other}/lib" "${other}/include")
file(COPY "${beside}" DESTINATION "${other}/lib")
get_filename_component(beside_name "${beside}" NAME)
file(RENAME "${other}/lib/${beside_name}" "${other}/lib/libonnxruntime.so.1")
file(CREATE_LINK libonnxruntime.so.1 "${other}/lib/libonnxruntime.so" SYMBOLIC)
file(GLOB ort_headers "${prefix}/include/onnxruntime/*")
file(COPY ${ort_headers} DESTINATION "${other}/include")
foreach(compilers "gcc;${gcc};${gxx}" "clang;${clang};${clangxx}")
  list(GET compilers 0 name)
  list(GET compilers 1 cc)
  list(GET compilers 2 cxx)
  set(tree "${WORK_DIR}/plain-${name}-ort-root")
  plain_host("${tree}" "${cc}" "${cxx}" zo_host "-DZO_ORT_ROOT=${other}")
  loaded_runtime("${tree}/zo_host" runtime)
  if(NOT runtime STREQUAL "${other}/lib/libonnxruntime.so.1")
    message(FATAL_ERROR "with ZO_ORT_ROOT, the ${name} host loads ${runtime}, not ${other}/lib/libonnxruntime.so.1")
  endif()
  run_in("${elsewhere}" "${tree}/zo_host" "${bundle}" probe)
  if(NOT RUN_OUTPUT MATCHES "zo_host: ok")
    message(FATAL_ERROR "the ${name} host on ${other} did not finish:\n${RUN_OUTPUT}")
  endif()
endforeach()
message(STATUS "a host without a standard builds with clang; ZO_ORT_ROOT's runtime loads under gcc and clang")
