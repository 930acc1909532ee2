# The hosts of plain_host/, a host project that sets no language standard, built
# against the installed prefix of check_install.cmake: with Clang, whose C++ default is
# older than the headers' C++17, the package's own requirement gets them compiled; and
# with -DZO_ORT_ROOT, under GCC (whose Debian linker drops libraries a host calls
# nothing of) and Clang alike, the host loads that root's onnxruntime, on which the
# library then runs, never the library's own copy; a tree configured again with
# another root, and then with none, follows each time.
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

# Clang with its own C++ standard: both hosts build and run.
plain_host("${WORK_DIR}/plain-clang" "${clang}" "${clangxx}" "zo_host;zo_host_cpp")
foreach(host zo_host zo_host_cpp)
  run_in("${elsewhere}" "${WORK_DIR}/plain-clang/${host}" "${bundle}" probe)
  if(NOT RUN_OUTPUT MATCHES "zo_host(_cpp)?: ok")
    message(FATAL_ERROR "plain-clang/${host} did not finish:\n${RUN_OUTPUT}")
  endif()
  loaded_runtime("${WORK_DIR}/plain-clang/${host}" runtime)
  if(NOT runtime STREQUAL own_runtime)
    message(FATAL_ERROR "plain-clang/${host} loads ${runtime}, not the library's own ${own_runtime}")
  endif()
endforeach()

# Other roots of the same interface: the library's runtime and headers, elsewhere (the
# second root's runtime another name of the first's file).
foreach(n 1 2)
  set(other${n} "${WORK_DIR}/other-onnxruntime-${n}")
  file(MAKE_DIRECTORY "${other${n}}/lib" "${other${n}}/include")
  file(CREATE_LINK libonnxruntime.so.1 "${other${n}}/lib/libonnxruntime.so" SYMBOLIC)
  file(GLOB ort_headers "${prefix}/include/onnxruntime/*")
  file(COPY ${ort_headers} DESTINATION "${other${n}}/include")
endforeach()
file(COPY_FILE "${own_runtime}" "${other1}/lib/libonnxruntime.so.1")
file(CREATE_LINK "${other1}/lib/libonnxruntime.so.1" "${other2}/lib/libonnxruntime.so.1" COPY_ON_ERROR)

# Configures the zo_host of `tree` with the arguments given, then checks that it runs
# on `runtime`.
function(host_on tree cc cxx runtime)
  plain_host("${tree}" "${cc}" "${cxx}" zo_host ${ARGN})
  loaded_runtime("${tree}/zo_host" loaded)
  if(NOT loaded STREQUAL runtime)
    message(FATAL_ERROR "configured with ${ARGN}, ${tree}/zo_host loads ${loaded}, not ${runtime}")
  endif()
  run_in("${elsewhere}" "${tree}/zo_host" "${bundle}" probe)
  if(NOT RUN_OUTPUT MATCHES "zo_host: ok")
    message(FATAL_ERROR "${tree}/zo_host on ${runtime} did not finish:\n${RUN_OUTPUT}")
  endif()
endfunction()
foreach(compilers "gcc;${gcc};${gxx}" "clang;${clang};${clangxx}")
  list(GET compilers 0 name)
  list(GET compilers 1 cc)
  list(GET compilers 2 cxx)
  host_on("${WORK_DIR}/plain-${name}-ort-root" "${cc}" "${cxx}" "${other1}/lib/libonnxruntime.so.1"
          "-DZO_ORT_ROOT=${other1}")
endforeach()
# The GCC tree again, with the second root, then with none.
set(tree "${WORK_DIR}/plain-gcc-ort-root")
host_on("${tree}" "${gcc}" "${gxx}" "${other2}/lib/libonnxruntime.so.1" "-DZO_ORT_ROOT=${other2}")
host_on("${tree}" "${gcc}" "${gxx}" "${own_runtime}" -UZO_ORT_ROOT)
message(STATUS "a host without a standard builds with clang; ZO_ORT_ROOT's runtime loads under gcc and clang, "
               "and the runtime a tree loads follows the root it was configured with last")
