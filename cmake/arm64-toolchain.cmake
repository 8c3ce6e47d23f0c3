# Cross build for arm64 (aarch64) Debian 12 with Debian's cross compiler, against a sysroot of the
# arm64 -dev packages that scripts/build-arm64.sh extracts into build-arm64/sysroot. Nothing arm64
# runs on the build machine directly: tests run through qemu-user with the sysroot as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

get_filename_component(KERV_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot"
                       ABSOLUTE)
if(NOT EXISTS "${KERV_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "no arm64 sysroot at ${KERV_ARM64_SYSROOT}: run scripts/build-arm64.sh")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${KERV_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${KERV_ARM64_SYSROOT}")
# Programs (pkg-config, the compilers' helpers) are the host's; everything linked is the sysroot's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config reads only the sysroot's .pc files and prefixes the paths they give.
set(ENV{PKG_CONFIG_LIBDIR}
    "${KERV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KERV_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KERV_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and gtest's test discovery) run the arm64 programs under user-mode emulation, with the
# sysroot's dynamic loader and libraries. There is no binfmt registration to rely on.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${KERV_ARM64_SYSROOT}")

# The package is for arm64, whatever dpkg says the build machine is.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
