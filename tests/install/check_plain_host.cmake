# The hosts of plain_host/, a host project that sets no language standard, built
# against the installed prefix of check_install.cmake with Clang, whose C++ default is
# older than the headers' C++17: the package's own requirement gets them compiled.
list(GET HEADER_C_COMPILERS -1 clang)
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

message(STATUS "a host without a standard builds with clang")
