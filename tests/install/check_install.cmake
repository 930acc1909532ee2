# Installs the built library into a fresh prefix that already holds another program's
# onnxruntime in its lib/, moves it, checks the installed tree, builds
# the C host of host.c and the C++ host of host.cpp against it, each twice (through
# pkg-config, the C host by the README's recipe from a relative prefix, and through
# find_package), and runs all four on a synthetic bundle from another folder; then
# builds the live-session example through find_package and has it speak
# (check_live_session.cmake), and builds a host project that sets no standard, also
# on another onnxruntime root (check_plain_host.cmake).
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
# Another program's onnxruntime in the prefix's lib/, as /usr/local/lib may hold one: a
# library of that soname without the runtime's functions, which fails any process that
# loads it in the runtime's place. The install leaves it as it is.
set(other_runtime "${installed}/${LIBDIR}/libonnxruntime.so.1")
file(MAKE_DIRECTORY "${installed}/${LIBDIR}")
file(WRITE "${WORK_DIR}/other_runtime.c" "int another_programs_runtime = 1;\n")
run(${C_COMPILER} -shared -fPIC -Wl,-soname,libonnxruntime.so.1 "${WORK_DIR}/other_runtime.c" -o "${other_runtime}")
file(CREATE_LINK libonnxruntime.so.1 "${installed}/${LIBDIR}/libonnxruntime.so" SYMBOLIC)
file(SHA256 "${other_runtime}" other_runtime_sum)
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${installed}")
file(COPY "${installed}/" DESTINATION "${prefix}")
file(REMOVE_RECURSE "${installed}")

set(lib "${prefix}/${LIBDIR}")
set(own_runtime "${lib}/zo_core/libonnxruntime.so.1")
foreach(f "${lib}/libzo_core.so.${VERSION}" "${own_runtime}" "${lib}/zo_core/libonnxruntime.so"
          "${prefix}/include/zo/zo.h" "${prefix}/include/zo/zo_export.h" "${prefix}/include/zo/zo_manifest.hpp"
          "${prefix}/include/onnxruntime/onnxruntime_cxx_api.h" "${lib}/pkgconfig/zo_core.pc"
          "${lib}/cmake/zo_core/zo_coreConfig.cmake" "${lib}/cmake/zo_core/zo_coreConfigVersion.cmake")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(SHA256 "${lib}/libonnxruntime.so.1" sum)
file(READ_SYMLINK "${lib}/libonnxruntime.so" link)
if(NOT sum STREQUAL other_runtime_sum OR NOT link STREQUAL "libonnxruntime.so.1")
  message(FATAL_ERROR "the install replaced the onnxruntime another program keeps in ${lib}")
endif()
# The library finds its own runtime in its own folder, wherever the prefix is, and
# nothing else there.
run(readelf -d "${lib}/libzo_core.so.${VERSION}")
if(NOT RUN_OUTPUT MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/zo_core\\]")
  message(FATAL_ERROR "libzo_core's run path is not $ORIGIN/zo_core alone:\n${RUN_OUTPUT}")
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

# pkg-config, seeing only the installed package.
set(ENV{PKG_CONFIG_LIBDIR} "${lib}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
run(pkg-config --cflags zo_core)
separate_arguments(cflags UNIX_COMMAND "${RUN_OUTPUT}")
run(pkg-config --libs zo_core)
separate_arguments(libs UNIX_COMMAND "${RUN_OUTPUT}")
run(pkg-config --variable=libdir zo_core)
string(STRIP "${RUN_OUTPUT}" pc_libdir)
run(pkg-config --variable=ort_libdir zo_core)
string(STRIP "${RUN_OUTPUT}" pc_ort_libdir)
# The C host as the README builds it, from the prefix named relatively (the host runs
# from another folder below): pkg-config on the prefix's real path.
set(host_pc "${WORK_DIR}/zo_host_pkgconfig")
file(RELATIVE_PATH relative_prefix "${WORK_DIR}" "${prefix}")
set(readme_recipe [=[
export PKG_CONFIG_PATH="$(realpath "$1")/lib/pkgconfig"
shift
"$@" $(pkg-config --cflags --libs zo_core) \
    -Wl,-rpath,"$(pkg-config --variable=ort_libdir zo_core)" -Wl,-rpath,"$(pkg-config --variable=libdir zo_core)"
]=])
unset(ENV{PKG_CONFIG_LIBDIR})
run_in("${WORK_DIR}" sh -c "${readme_recipe}" sh "${relative_prefix}" ${C_COMPILER} -std=c11 -Wall -Wextra -Werror
       ${san} "${SOURCE_DIR}/tests/install/host.c" -o "${host_pc}" ${rpath_link})
set(ENV{PKG_CONFIG_LIBDIR} "${lib}/pkgconfig")
set(host_cpp_pc "${WORK_DIR}/zo_host_cpp_pkgconfig")
run(${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${san} ${cflags} "${SOURCE_DIR}/tests/install/host.cpp"
    -o "${host_cpp_pc}" ${libs} "-Wl,-rpath,${pc_ort_libdir}" "-Wl,-rpath,${pc_libdir}" ${rpath_link})
# Every installed header compiles alone, as C11 (the .h files), C++17 and C++20,
# strictly, under each compiler given. Its standards do not depend on the build, so
# a sanitizer tree leaves it to the plain one. The checks of one header run at once.
if(NOT SANITIZE)
  string(REPLACE "|" ";" HEADER_C_COMPILERS "${HEADER_C_COMPILERS}")
  string(REPLACE "|" ";" HEADER_CXX_COMPILERS "${HEADER_CXX_COMPILERS}")
  set(strict -Wall -Wextra -Werror -pedantic -fsyntax-only ${cflags})
  set(checked 0)
  foreach(h IN LISTS installed_headers)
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
  execute_process(COMMAND ${clangxx} -std=c++20 -fsyntax-only ${cflags} -Xclang -ast-dump=json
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

# The live-session example, built as a host builds it from the installed package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK_DIR}/examples-build" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_FLAGS=${san}" "-DCMAKE_EXE_LINKER_FLAGS=${san} ${rpath_link}" ${cross})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/examples-build")

# The onnxruntime file a host (or the library) loads, as the loader resolves it.
function(loaded_runtime binary out)
  run(ldd "${binary}")
  if(NOT RUN_OUTPUT MATCHES "libonnxruntime\\.so\\.[0-9]+ => ([^ \n]+)")
    message(FATAL_ERROR "${binary} loads no onnxruntime:\n${RUN_OUTPUT}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" real)
  set(${out} "${real}" PARENT_SCOPE)
endfunction()

# The hosts run from a folder of their own: nothing they load is found from the
# folder they were built in. Each runs on the library's own runtime, never on the
# other program's in lib/ (which would fail it).
set(elsewhere "${WORK_DIR}/elsewhere")
file(MAKE_DIRECTORY "${elsewhere}")
foreach(host "${host_pc}" "${WORK_DIR}/host-build/zo_host" "${host_cpp_pc}" "${WORK_DIR}/host-build/zo_host_cpp")
  run_in("${elsewhere}" ${EMULATOR} "${host}" "${bundle}" probe)
  if(NOT RUN_OUTPUT MATCHES "zo_host(_cpp)?: ok")
    message(FATAL_ERROR "${host} did not finish:\n${RUN_OUTPUT}")
  endif()
  message(STATUS "${host}: ${RUN_OUTPUT}")
endforeach()
if(NOT TOOLCHAIN_FILE)
  foreach(binary "${lib}/libzo_core.so.${VERSION}" "${host_pc}" "${WORK_DIR}/host-build/zo_host" "${host_cpp_pc}"
                 "${WORK_DIR}/host-build/zo_host_cpp" "${WORK_DIR}/examples-build/zo_live_session")
    loaded_runtime("${binary}" runtime)
    if(NOT runtime STREQUAL own_runtime)
      message(FATAL_ERROR "${binary} loads ${runtime}, not the library's own ${own_runtime}")
    endif()
  endforeach()
endif()

# The live-session example on a tone, a WAV written to a pipe, an empty WAV and a
# director that fails. Paced in real time, it is left to native runs.
if(NOT EMULATOR)
  include(${CMAKE_CURRENT_LIST_DIR}/check_live_session.cmake)
endif()

# A host that sets no language standard, and one that takes another onnxruntime.
if(NOT SANITIZE AND NOT TOOLCHAIN_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/check_plain_host.cmake)
endif()
