# Cross-compiling for aarch64 (arm64) Linux with Debian's cross toolchain
# (crossbuild-essential-arm64): scripts/build.sh's VARIANT=arm64, and
# cmake/build_static_deps.sh for the libraries that build links. Libraries
# and headers are searched for only in the cross C library's folder and in
# the prefix of the libraries built for aarch64 (cmake/static_deps.cmake adds
# it), never among the build machine's own. CTest runs the test programs
# through qemu-user (Debian's qemu-user-static); the programs they start are
# run by the same emulator through binfmt_misc (scripts/qemu_binfmt.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(POD_REBALANCER_QEMU qemu-aarch64-static)
if(POD_REBALANCER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${POD_REBALANCER_QEMU})
endif()
