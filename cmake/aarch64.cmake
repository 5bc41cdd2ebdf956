# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler, against
# the arm64 libraries of Debian's multiarch (/usr/lib/aarch64-linux-gnu), and
# runs the built programs under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The host's MPI compiler wrappers build for the host.
set(CMAKE_DISABLE_FIND_PACKAGE_MPI ON)
# No arm64 hwloc: libhwloc15:arm64 must match the host's libudev1 to the
# version, which would upgrade the build machine's systemd.
set(VANTOR_HWLOC OFF CACHE BOOL "Describe the machine's topology with hwloc")

# No -L prefix: the programs load the multiarch libc6:arm64. The cross
# toolchain's own libc.so.6 (/usr/aarch64-linux-gnu/lib, 2.36-8cross1) never
# returns from pthread_create under qemu 7.2; the multiarch one does.
# The tests run on an emulated CPU with SVE at 512 bits; tests/CMakeLists.txt
# runs the exactness tests on further CPUs too.
find_program(VANTOR_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTOR_QEMU_AARCH64} -cpu max,sve512=on)
