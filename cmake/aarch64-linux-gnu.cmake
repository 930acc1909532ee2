# Cross build for AArch64 Linux on an x86_64 Debian machine (`tools/setup-deps.sh
# --aarch64` installs what it needs): Debian's cross compiler, the arm64 -dev packages
# installed beside the native ones (multiarch, under /usr/lib/aarch64-linux-gnu), and
# the arm64 onnxruntime recorded in the cache's "ort-root-aarch64". Tests and test
# discovery run under qemu-aarch64 (tools/qemu-aarch64.sh); QEMU_CPU picks the model.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The cross C library lives under /usr/aarch64-linux-gnu; the -dev packages are in the
# host's own multiarch directories, so libraries and packages are looked up in both.
# Programs (python3, ffmpeg, nm) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config must see only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Tests, test discovery and the tools the tests run go through qemu-aarch64 (see the
# wrapper for why it is not called directly).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/qemu-aarch64.sh")
