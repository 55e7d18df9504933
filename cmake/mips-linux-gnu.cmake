# Cross-build for the switch's CPU: MIPS32 big-endian, Debian's
# g++-mips-linux-gnu. TARQ_MIPS_SYSROOT is the directory that
# scripts/mips-sysroot.sh prints (the dependencies under usr/); tests run
# under qemu-mips with that directory as the library prefix.
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
#         -DTARQ_MIPS_SYSROOT=$(scripts/mips-sysroot.sh | tail -1)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
# 64-bit time_t and file offsets for everything built with this file, the
# sysroot's dependencies as well as the agent: glibc's default on MIPS32 is
# 32-bit time, which ends in January 2038.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

set(TARQ_MIPS_SYSROOT "$ENV{TARQ_MIPS_SYSROOT}" CACHE PATH "Sysroot made by scripts/mips-sysroot.sh")
if(NOT TARQ_MIPS_SYSROOT)
  message(FATAL_ERROR "Set TARQ_MIPS_SYSROOT to the directory scripts/mips-sysroot.sh prints")
endif()
# try_compile projects read this file again; pass the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARQ_MIPS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${TARQ_MIPS_SYSROOT}/usr" "/usr/mips-linux-gnu")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# TARQ_MIPS_SHARED: link OpenSSL, cJSON and miniupnpc as shared libraries, as
# firmware images ship them (the shared cJSON and miniupnpc live under
# shared/usr of the sysroot). Else they are static. libcrypto's 64-bit
# atomics are library calls on MIPS32 (libatomic) either way.
option(TARQ_MIPS_SHARED "Link OpenSSL, cJSON and miniupnpc as shared libraries" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARQ_MIPS_SHARED)
if(TARQ_MIPS_SHARED)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARQ_MIPS_SYSROOT}/shared/usr/lib/pkgconfig:${TARQ_MIPS_SYSROOT}/usr/lib/pkgconfig")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TARQ_MIPS_SYSROOT}/shared/usr")
  set(OPENSSL_USE_STATIC_LIBS FALSE)
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${TARQ_MIPS_SYSROOT}/usr/lib/pkgconfig")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-mips;-L;${TARQ_MIPS_SYSROOT}")
