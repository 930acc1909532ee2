# Installs the built library into a fresh prefix that already holds another program's
# onnxruntime, runtime and headers, where onnxruntime's own install keeps them (lib/,
# include/onnxruntime/); checks that the install and an uninstall by its manifest
# leave those files as they were and that the install writes only under the package's
# own names; moves the prefix, checks the installed tree, builds the C host of host.c
# and the C++ host of host.cpp against it, each twice (through pkg-config, the C host
# by the README's recipe from a relative prefix, and through find_package), and runs
# all four on a synthetic bundle from another folder, with and without LD_LIBRARY_PATH
# naming the prefix's lib/; checks which releases find_package accepts; builds the C
# host with each compiler by both recipes and installs it beside the library
# (check_installed_hosts.cmake); then builds the live-session example through
# find_package and has it speak (check_live_session.cmake), and builds a host project
# that sets no standard, also on other onnxruntime roots (check_plain_host.cmake).
#
# -D: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR (the install's lib directory),
#     C_COMPILER, CXX_COMPILER, TOOLCHAIN_FILE (may be empty), EMULATOR (may be empty),
#     MAKE_BUNDLE (the bundle tool), SANITIZE (the build's sanitizer list, may be empty),
#     GENERATOR, MAKE_PROGRAM, VERSION, SOVERSION, ORT_ROOT (the onnxruntime built on),
#     HEADER_C_COMPILERS, HEADER_CXX_COMPILERS (the compilers each installed header is
#     checked with, separated by "|"; clang's last), PYTHON (reads clang's dump of the headers),
#     FFMPEG, FFPROBE (make and read the live session's sound and video)
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
# The prefix is moved before anything uses it: installed into one folder, copied to
# another, the original removed. What still works then names no path of the
# install or of the builder's machine.
set(installed "${WORK_DIR}/installed")
set(prefix "${WORK_DIR}/prefix")
# Another program's onnxruntime in the prefix, as /usr/local may hold one: in lib/ a
# runtime of that soname, with the runtime's entry under another release's version
# node, that ends any process loading it with a text of its own; in include/onnxruntime/
# the thirteen headers of a runtime's install, each of its own content.
set(other_lib "${installed}/${LIBDIR}")
set(other_include "${installed}/include/onnxruntime")
file(MAKE_DIRECTORY "${other_lib}" "${other_include}")
file(WRITE "${WORK_DIR}/other_runtime.c" [=[
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void refuse(void) {
  fputs("another program's onnxruntime was loaded\n", stderr);
  _exit(86);
}
const void* OrtGetApiBase(void) { return 0; }
]=])
file(WRITE "${WORK_DIR}/other_runtime.map" "VERS_1.22.0 { global: OrtGetApiBase; local: *; };\n")
run(${C_COMPILER} -shared -fPIC -Wl,-soname,libonnxruntime.so.1 "-Wl,--version-script=${WORK_DIR}/other_runtime.map"
    "${WORK_DIR}/other_runtime.c" -o "${other_lib}/libonnxruntime.so.1.22.0")
file(CREATE_LINK libonnxruntime.so.1.22.0 "${other_lib}/libonnxruntime.so.1" SYMBOLIC)
file(CREATE_LINK libonnxruntime.so.1 "${other_lib}/libonnxruntime.so" SYMBOLIC)
foreach(h cpu_provider_factory dnnl_provider_options onnxruntime_c_api onnxruntime_cxx_api onnxruntime_cxx_inline
          onnxruntime_env_config_keys onnxruntime_ep_c_api onnxruntime_ep_device_ep_metadata_keys onnxruntime_float16
          onnxruntime_lite_custom_op onnxruntime_run_options_config_keys onnxruntime_session_options_config_keys
          provider_options)
  file(WRITE "${other_include}/${h}.h" "/* another program's onnxruntime: ${h}.h */\n")
endforeach()
# Each of the other program's files by its path below the prefix: a link's target, a
# file's digest.
function(other_files root out)
  file(GLOB found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/${LIBDIR}/libonnxruntime*"
       "${root}/include/onnxruntime/*")
  set(state)
  foreach(f IN LISTS found)
    if(IS_SYMLINK "${root}/${f}")
      file(READ_SYMLINK "${root}/${f}" what)
      list(APPEND state "${f} -> ${what}")
    else()
      file(SHA256 "${root}/${f}" what)
      list(APPEND state "${f} ${what}")
    endif()
  endforeach()
  list(SORT state)
  list(SORT found)
  set(${out} "${state}" PARENT_SCOPE)
  set(${out}_names "${found}" PARENT_SCOPE)
endfunction()
other_files("${installed}" other_before)
list(LENGTH other_before count)
if(NOT count EQUAL 16)
  message(FATAL_ERROR "the other program's files are not all there: ${other_before}")
endif()
function(expect_other_files when)
  other_files("${installed}" now)
  if(NOT now STREQUAL other_before)
    string(REPLACE ";" "\n  " was "${other_before}")
    string(REPLACE ";" "\n  " is "${now}")
    message(FATAL_ERROR "${when} changed the files another program keeps in the prefix:\nwas\n  ${was}\nis\n  ${is}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${installed}")
expect_other_files("the install")
# Every file the install wrote is under a name of the package's own.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" manifest)
set(own_names "${LIBDIR}/libzo_core\\.so[.0-9]*" "${LIBDIR}/zo_core/[^/]+" "${LIBDIR}/cmake/zo_core/[^/]+"
    "${LIBDIR}/pkgconfig/zo_core(_custom_ops)?\\.pc" "include/zo/[^/]+" "include/zo_core/onnxruntime/[^/]+")
string(REPLACE ";" "|" own_names "${own_names}")
foreach(f IN LISTS manifest)
  file(RELATIVE_PATH below "${installed}" "${f}")
  if(NOT below MATCHES "^(${own_names})$")
    message(FATAL_ERROR "the install wrote ${f}, a name that is not the package's own")
  endif()
endforeach()
file(COPY "${installed}/" DESTINATION "${prefix}")
# Uninstalled by its manifest, the package leaves the other program's files, and
# nothing of its own.
foreach(f IN LISTS manifest)
  file(REMOVE "${f}")
endforeach()
expect_other_files("an uninstall by install_manifest.txt")
file(GLOB_RECURSE left LIST_DIRECTORIES false RELATIVE "${installed}" "${installed}/*")
list(REMOVE_ITEM left ${other_before_names})
if(left)
  message(FATAL_ERROR "the uninstall left files of the package's own: ${left}")
endif()
file(REMOVE_RECURSE "${installed}")

set(lib "${prefix}/${LIBDIR}")
set(own_runtime "${lib}/zo_core/libonnxruntime.so.1")
set(own_headers "${prefix}/include/zo_core/onnxruntime")
foreach(f "${lib}/libzo_core.so.${VERSION}" "${own_runtime}" "${lib}/zo_core/libonnxruntime.so"
          "${prefix}/include/zo/zo.h" "${prefix}/include/zo/zo_export.h" "${prefix}/include/zo/zo_manifest.hpp"
          "${own_headers}/onnxruntime_cxx_api.h" "${lib}/pkgconfig/zo_core.pc" "${lib}/pkgconfig/zo_core_custom_ops.pc"
          "${lib}/cmake/zo_core/zo_coreConfig.cmake" "${lib}/cmake/zo_core/zo_coreConfigVersion.cmake")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The library finds its own runtime in its own folder, wherever the prefix is, and
# nothing else there, before any folder LD_LIBRARY_PATH names.
run(readelf -d "${lib}/libzo_core.so.${VERSION}")
if(NOT RUN_OUTPUT MATCHES "\\(RPATH\\)[^\n]*\\[\\$ORIGIN/zo_core\\]" OR RUN_OUTPUT MATCHES "\\(RUNPATH\\)")
  message(FATAL_ERROR "libzo_core's run path is not the DT_RPATH $ORIGIN/zo_core alone:\n${RUN_OUTPUT}")
endif()
# The soname carries the major version, and the minor while the major is 0: a host
# built on other headers is refused at load.
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.")
  message(FATAL_ERROR "not a version: ${VERSION}")
endif()
set(due_soversion ${CMAKE_MATCH_1})
if(CMAKE_MATCH_1 EQUAL 0)
  set(due_soversion 0.${CMAKE_MATCH_2})
endif()
if(NOT SOVERSION STREQUAL due_soversion OR NOT RUN_OUTPUT MATCHES "\\(SONAME\\)[^\n]*\\[libzo_core\\.so\\.${due_soversion}\\]")
  message(FATAL_ERROR "libzo_core ${VERSION} should have the soname libzo_core.so.${due_soversion}:\n${RUN_OUTPUT}")
endif()
file(GLOB package_files "${lib}/pkgconfig/*.pc" "${lib}/cmake/zo_core/*.cmake")
foreach(f IN LISTS package_files)
  file(READ "${f}" text)
  foreach(path "${installed}" "${BUILD_DIR}" "${ORT_ROOT}")
    string(FIND "${text}" "${path}" at)
    if(path AND NOT at EQUAL -1)
      message(FATAL_ERROR "${f} names ${path}")
    endif()
  endforeach()
endforeach()
# The stream borrow takes the mouth geometry, which no installed header offers: a
# host could not build one, so its header stays the library's own.
if(EXISTS "${prefix}/include/zo/zo_zizidav_stream.hpp")
  message(FATAL_ERROR "installed a header whose class no host can build: zo_zizidav_stream.hpp")
endif()
# Every installed header is one a host can include on its own, with nothing but the
# installed tree (and onnxruntime's headers) to find.
file(GLOB installed_headers RELATIVE "${prefix}/include" "${prefix}/include/zo/*")
file(READ_SYMLINK "${lib}/libzo_core.so" dev)
file(READ_SYMLINK "${lib}/libzo_core.so.${SOVERSION}" soname)
if(NOT dev STREQUAL "libzo_core.so.${SOVERSION}" OR NOT soname STREQUAL "libzo_core.so.${VERSION}")
  message(FATAL_ERROR "libzo_core.so -> ${dev}, libzo_core.so.${SOVERSION} -> ${soname}")
endif()

set(bundle "${WORK_DIR}/bundle")
run(${EMULATOR} "${MAKE_BUNDLE}" --out "${bundle}" --prior both --director probe --teeth --motion-pipeline)

set(san)
if(SANITIZE)
  set(san "-fsanitize=${SANITIZE}")
endif()
# A cross linker looks for the library's own dependencies only where it is told.
set(rpath_link)
if(TOOLCHAIN_FILE)
  set(rpath_link "-Wl,-rpath-link,/usr/lib/aarch64-linux-gnu")
endif()

# pkg-config, seeing only the installed package: zo_core for a host of the library,
# zo_core_custom_ops for one of zo/zo_custom_ops.hpp.
set(ENV{PKG_CONFIG_LIBDIR} "${lib}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
function(pc out)
  run(pkg-config ${ARGN})
  separate_arguments(words UNIX_COMMAND "${RUN_OUTPUT}")
  set(${out} "${words}" PARENT_SCOPE)
endfunction()
pc(cflags --cflags zo_core)
pc(libs --libs zo_core)
pc(ops_cflags --cflags zo_core_custom_ops)
pc(ops_libs --libs zo_core_custom_ops)
pc(pc_libdir --variable=libdir zo_core)
pc(pc_ort_libdir --variable=ort_libdir zo_core_custom_ops)
# The C host as the README builds it, from the prefix named relatively (the host runs
# from another folder below): pkg-config on the prefix's real path.
set(host_pc "${WORK_DIR}/zo_host_pkgconfig")
file(RELATIVE_PATH relative_prefix "${WORK_DIR}" "${prefix}")
set(readme_recipe [=[
export PKG_CONFIG_PATH="$(realpath "$1")/lib/pkgconfig"
shift
"$@" $(pkg-config --cflags --libs zo_core) -Wl,-rpath,"$(pkg-config --variable=libdir zo_core)"
]=])
unset(ENV{PKG_CONFIG_LIBDIR})
run_in("${WORK_DIR}" sh -c "${readme_recipe}" sh "${relative_prefix}" ${C_COMPILER} -std=c11 -Wall -Wextra -Werror
       ${san} "${SOURCE_DIR}/tests/install/host.c" -o "${host_pc}" ${rpath_link})
set(ENV{PKG_CONFIG_LIBDIR} "${lib}/pkgconfig")
# The C++ host, of the custom operators, by the README's recipe for one.
set(host_cpp_pc "${WORK_DIR}/zo_host_cpp_pkgconfig")
run(${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${san} ${ops_cflags} "${SOURCE_DIR}/tests/install/host.cpp"
    -o "${host_cpp_pc}" ${ops_libs} "-Wl,-rpath,${pc_ort_libdir}" "-Wl,-rpath,${pc_libdir}" ${rpath_link})
# Every installed header compiles alone, as C11 (the .h files), C++17 and C++20,
# strictly, under each compiler given, with zo_core's flags (zo/zo_custom_ops.hpp with
# zo_core_custom_ops's, which add onnxruntime's headers). Its standards do not depend on the build, so
# a sanitizer tree leaves it to the plain one. The checks of one header run at once.
if(NOT SANITIZE)
  string(REPLACE "|" ";" HEADER_C_COMPILERS "${HEADER_C_COMPILERS}")
  string(REPLACE "|" ";" HEADER_CXX_COMPILERS "${HEADER_CXX_COMPILERS}")
  set(checked 0)
  foreach(h IN LISTS installed_headers)
    set(strict -Wall -Wextra -Werror -pedantic -fsyntax-only ${cflags})
    if(h STREQUAL "zo/zo_custom_ops.hpp")
      set(strict -Wall -Wextra -Werror -pedantic -fsyntax-only ${ops_cflags})
    endif()
    string(MAKE_C_IDENTIFIER "${h}" stem)
    # One declaration of the unit's own: a header of macros alone is no empty unit.
    file(WRITE "${WORK_DIR}/alone_${stem}.c" "#include \"${h}\"\ntypedef int zo_alone_unit;\n")
    file(WRITE "${WORK_DIR}/alone_${stem}.cpp" "#include \"${h}\"\ntypedef int zo_alone_unit;\n")
    set(commands)
    set(names)
    foreach(cxx IN LISTS HEADER_CXX_COMPILERS)
      foreach(std c++17 c++20)
        list(APPEND commands COMMAND ${cxx} -std=${std} ${strict} "${WORK_DIR}/alone_${stem}.cpp")
        list(APPEND names "${cxx} -std=${std}")
      endforeach()
    endforeach()
    if(h MATCHES "\\.h$")
      foreach(cc IN LISTS HEADER_C_COMPILERS)
        list(APPEND commands COMMAND ${cc} -std=c11 ${strict} "${WORK_DIR}/alone_${stem}.c")
        list(APPEND names "${cc} -std=c11")
      endforeach()
    endif()
    execute_process(${commands} RESULTS_VARIABLE rcs ERROR_VARIABLE err OUTPUT_QUIET)
    foreach(rc name IN ZIP_LISTS rcs names)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${h} does not compile alone with ${name}:\n${err}")
      endif()
      math(EXPR checked "${checked} + 1")
    endforeach()
  endforeach()
  message(STATUS "installed headers compile alone: ${checked} compilations")
endif()

# The library exports exactly what the installed headers declare: clang's dump of a
# unit holding every header gives the declarations, nm the exports (a native build's
# ABI is the one clang takes; the dump does not depend on a sanitizer). zo_ctx's
# constructor is exported as well although zo/zo.h keeps the context opaque: it is
# the context's C++ entry, which throws where zo_create returns NULL.
if(NOT SANITIZE AND NOT TOOLCHAIN_FILE)
  set(every "${WORK_DIR}/every_header.cpp")
  file(WRITE "${every}" "")
  foreach(h IN LISTS installed_headers)
    file(APPEND "${every}" "#include \"${h}\"\n")
  endforeach()
  list(GET HEADER_CXX_COMPILERS -1 clangxx)
  execute_process(COMMAND ${clangxx} -std=c++20 -fsyntax-only ${ops_cflags} -Xclang -ast-dump=json
      -Xclang -ast-dump-filter=zo "${every}"
    OUTPUT_FILE "${WORK_DIR}/declared.json" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang could not dump the installed headers:\n${err}")
  endif()
  execute_process(COMMAND nm -D --defined-only "${lib}/libzo_core.so.${VERSION}"
    OUTPUT_FILE "${WORK_DIR}/exported.txt" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}/libzo_core.so.${VERSION}")
  endif()
  run(${PYTHON} "${SOURCE_DIR}/tests/install/declared_symbols.py" "${WORK_DIR}/declared.json" "${prefix}/include"
      "${WORK_DIR}/exported.txt" _ZN6zo_ctxC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_iS7_b)
  message(STATUS "${RUN_OUTPUT}")
endif()

# find_package, with the build's own toolchain.
set(configure ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/host" -B "${WORK_DIR}/host-build" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_FLAGS=${san}" "-DCMAKE_CXX_FLAGS=${san}"
    "-DCMAKE_EXE_LINKER_FLAGS=${san} ${rpath_link}")
set(cross)
if(TOOLCHAIN_FILE)
  set(cross "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" "-Dzo_core_DIR=${lib}/cmake/zo_core")
endif()
run(${configure} ${cross})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/host-build")

# find_package accepts the releases whose soname a host built on them asks for: the
# major version, and the minor too while the major is 0; never a newer release than
# this one, nor one of another soname.
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "not a version: ${VERSION}")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
set(wanted "${major}.${minor}" "${VERSION}" "${major}.${minor}.${next_patch}" "${major}.${next_minor}" "${next_major}.0")
if(minor GREATER 0)
  math(EXPR earlier "${minor} - 1")
  list(APPEND wanted "${major}.${earlier}")
endif()
if(major GREATER 0)
  math(EXPR earlier "${major} - 1")
  list(APPEND wanted "${earlier}.${minor}")
endif()
set(version_host "${WORK_DIR}/version-host")
file(WRITE "${version_host}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(zo_version_host NONE)
string(REPLACE "|" ";" WANTED "${WANTED}")
foreach(want IN LISTS WANTED)
  find_package(zo_core ${want} CONFIG QUIET NO_DEFAULT_PATH PATHS "${PREFIX}")
  message(STATUS "find_package(zo_core ${want}): ${zo_core_FOUND}")
  unset(zo_core_FOUND)
  unset(zo_core_DIR CACHE)
endforeach()
]=])
string(REPLACE ";" "|" wanted_words "${wanted}")
run(${CMAKE_COMMAND} -S "${version_host}" -B "${version_host}/build" "-DWANTED=${wanted_words}" "-DPREFIX=${prefix}")
foreach(want IN LISTS wanted)
  set(accepted FALSE)
  if(NOT want VERSION_GREATER VERSION AND want MATCHES "^([0-9]+)\\.([0-9]+)")
    if(CMAKE_MATCH_1 EQUAL major AND (major GREATER 0 OR CMAKE_MATCH_2 EQUAL minor))
      set(accepted TRUE)
    endif()
  endif()
  string(REPLACE "." "\\." shown "${want}")
  if(accepted)
    set(found 1)
  else()
    set(found 0)
  endif()
  if(NOT RUN_OUTPUT MATCHES "find_package\\(zo_core ${shown}\\): ${found}\n")
    message(FATAL_ERROR "find_package(zo_core ${want}) on ${VERSION} should give ${found}:\n${RUN_OUTPUT}")
  endif()
endforeach()

# The live-session example, built as a host builds it from the installed package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK_DIR}/examples-build" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_FLAGS=${san}" "-DCMAKE_EXE_LINKER_FLAGS=${san} ${rpath_link}" ${cross})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/examples-build")

# The onnxruntime file a host (or the library) loads in the environment given (a
# `cmake -E env` argument), as the loader resolves it.
function(loaded_runtime binary env out)
  run(${CMAKE_COMMAND} -E env ${env} ldd "${binary}")
  if(NOT RUN_OUTPUT MATCHES "libonnxruntime\\.so\\.[0-9]+ => ([^ \n]+)")
    message(FATAL_ERROR "${binary} loads no onnxruntime:\n${RUN_OUTPUT}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" real)
  set(${out} "${real}" PARENT_SCOPE)
endfunction()

# The environments every host runs in: without LD_LIBRARY_PATH, and with it naming the
# prefix's lib/, where the other program's runtime is, as a host is run against a prefix.
set(host_envs --unset=LD_LIBRARY_PATH "LD_LIBRARY_PATH=${lib}")
# expect_runtime(BINARY RUNTIME): in each of those, BINARY loads RUNTIME.
function(expect_runtime binary runtime)
  foreach(env IN LISTS host_envs)
    loaded_runtime("${binary}" "${env}" loaded)
    if(NOT loaded STREQUAL runtime)
      message(FATAL_ERROR "${binary} (${env}) loads ${loaded}, not ${runtime}")
    endif()
  endforeach()
endfunction()
# The hosts run from a folder of their own: nothing they load is found from the
# folder they were built in. run_host(HOST): in each of those environments HOST
# finishes and, on a native build, loads the library's own runtime, never the other
# program's in lib/ (which ends it); the output of its last run is left in HOST_OUTPUT.
set(elsewhere "${WORK_DIR}/elsewhere")
file(MAKE_DIRECTORY "${elsewhere}")
file(REAL_PATH "${own_runtime}" own_runtime_file)
function(run_host host)
  foreach(env IN LISTS host_envs)
    run_in("${elsewhere}" ${CMAKE_COMMAND} -E env ${env} ${EMULATOR} "${host}" "${bundle}" probe)
    if(NOT RUN_OUTPUT MATCHES "zo_host(_cpp)?: ok")
      message(FATAL_ERROR "${host} (${env}) did not finish:\n${RUN_OUTPUT}")
    endif()
    # What the process mapped, as it says: the library's own runtime alone.
    string(REGEX MATCHALL "onnxruntime mapped: [^\n]+" mapped "${RUN_OUTPUT}")
    list(TRANSFORM mapped REPLACE "^onnxruntime mapped: " "")
    set(files)
    foreach(m IN LISTS mapped)
      file(REAL_PATH "${m}" real)
      list(APPEND files "${real}")
    endforeach()
    if(NOT TOOLCHAIN_FILE AND NOT files STREQUAL own_runtime_file)
      message(FATAL_ERROR "${host} (${env}) mapped ${mapped}, not the library's own ${own_runtime_file} alone")
    endif()
  endforeach()
  if(NOT TOOLCHAIN_FILE)
    expect_runtime("${host}" "${own_runtime}")
  endif()
  set(HOST_OUTPUT "${RUN_OUTPUT}" PARENT_SCOPE)
endfunction()
foreach(host "${host_pc}" "${WORK_DIR}/host-build/zo_host" "${host_cpp_pc}" "${WORK_DIR}/host-build/zo_host_cpp")
  run_host("${host}")
  message(STATUS "${host}: ${HOST_OUTPUT}")
endforeach()
if(NOT TOOLCHAIN_FILE)
  expect_runtime("${lib}/libzo_core.so.${VERSION}" "${own_runtime}")
  expect_runtime("${WORK_DIR}/examples-build/zo_live_session" "${own_runtime}")
endif()

# The C host of every compiler by both recipes, installed beside the library.
include(${CMAKE_CURRENT_LIST_DIR}/check_installed_hosts.cmake)

# The live-session example on a tone, a WAV written to a pipe, an empty WAV and a
# director that fails. Paced in real time, it is left to native runs.
if(NOT EMULATOR)
  include(${CMAKE_CURRENT_LIST_DIR}/check_live_session.cmake)
endif()

# A host that sets no language standard, and hosts that take other onnxruntime roots.
if(NOT SANITIZE AND NOT TOOLCHAIN_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/check_plain_host.cmake)
endif()
