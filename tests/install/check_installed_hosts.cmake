# The C host of host.c, built by each C compiler through find_package (the host
# project of host/, installed by its own rules) and through pkg-config, and installed
# beside the library in the prefix's bin/ with the run path such a host has,
# $ORIGIN/../lib: the folder where the other program's runtime is too. Every one runs
# on the library's own runtime, with and without LD_LIBRARY_PATH naming that folder,
# whether its linker drops the libraries a host calls nothing of (Debian's GCC) or
# keeps them (Clang). A sanitizer tree and a cross build take the build's own
# compiler alone (a sanitizer's runtime is the compiler's own).
set(host_compilers "${C_COMPILER}|${CXX_COMPILER}")
if(NOT SANITIZE AND NOT TOOLCHAIN_FILE)
  set(host_compilers)
  foreach(cc cxx IN ZIP_LISTS HEADER_C_COMPILERS HEADER_CXX_COMPILERS)
    list(APPEND host_compilers "${cc}|${cxx}")
  endforeach()
endif()
set(beside "$ORIGIN/../${LIBDIR}")
set(bin "${prefix}/bin")
set(installed_hosts)
foreach(compilers IN LISTS host_compilers)
  string(REPLACE "|" ";" compilers "${compilers}")
  list(GET compilers 0 cc)
  list(GET compilers 1 cxx)
  get_filename_component(name "${cc}" NAME)
  # find_package, then `cmake --install` into the prefix.
  set(tree "${WORK_DIR}/installed-host-${name}")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/host" -B "${tree}" -G "${GENERATOR}"
      "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${cc}" "-DCMAKE_CXX_COMPILER=${cxx}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_INSTALL_RPATH=${beside}" "-DCMAKE_C_FLAGS=${san}"
      "-DCMAKE_EXE_LINKER_FLAGS=${san} ${rpath_link}" ${cross})
  run(${CMAKE_COMMAND} --build "${tree}" --target zo_host)
  run(${CMAKE_COMMAND} --install "${tree}" --prefix "${prefix}")
  file(RENAME "${bin}/zo_host" "${bin}/zo_host-${name}-cmake")
  # pkg-config.
  run(${cc} -std=c11 -Wall -Wextra -Werror ${san} ${cflags} "${SOURCE_DIR}/tests/install/host.c"
      -o "${bin}/zo_host-${name}-pkgconfig" ${libs} "-Wl,-rpath,${beside}" ${rpath_link})
  list(APPEND installed_hosts "${bin}/zo_host-${name}-cmake" "${bin}/zo_host-${name}-pkgconfig")
endforeach()
foreach(host IN LISTS installed_hosts)
  run(readelf -d "${host}")
  if(NOT RUN_OUTPUT MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*\\[\\$ORIGIN/\\.\\./${LIBDIR}\\]")
    message(FATAL_ERROR "${host}'s run path is not $ORIGIN/../${LIBDIR} alone:\n${RUN_OUTPUT}")
  endif()
  run_host("${host}")
endforeach()
list(LENGTH installed_hosts count)
message(STATUS "${count} installed C hosts run on the library's own runtime, with and without LD_LIBRARY_PATH")
