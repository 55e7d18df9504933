# Cross-build through a switch vendor's own toolchain: its compilers, its
# sysroot, its byte order, and the OpenSSL, cJSON and miniupnpc its image
# ships. Set these on the cmake command line (or copy this file and fill
# them in):
#
#   TARQ_CROSS_PREFIX     the compilers' prefix, directory included:
#                         /opt/vendor/bin/mipsel-vendor-linux-gnu- (gcc, g++
#                         and strip are that prefix and their names)
#   TARQ_CROSS_ENDIAN     big or little (mips or mipsel); checked against what
#                         the compiler builds
#   TARQ_CROSS_SYSROOT    the compiler's sysroot (its C library and headers),
#                         passed as --sysroot; leave empty for a compiler that
#                         knows its own (Debian's cross compilers do)
#   TARQ_CROSS_DEPS       the prefix that holds the vendor's OpenSSL, cJSON and
#                         miniupnpc (include/, lib/, lib/pkgconfig/); default
#                         ${TARQ_CROSS_SYSROOT}/usr
#   TARQ_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR, default mips
#   TARQ_CROSS_EMULATOR   optional: how to run a target program on the build
#                         machine, for the unit tests (qemu-mipsel;-L;/sysroot)
#
# Worked example (scripts/vendor-build.sh, in the test command): Debian's
# mipsel-linux-gnu compilers, with OpenSSL, cJSON and miniupnpc cross-built
# from Debian's sources into a prefix as a vendor's image would carry them:
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/vendor-toolchain.cmake \
#         -DTARQ_CROSS_PREFIX=mipsel-linux-gnu- -DTARQ_CROSS_ENDIAN=little \
#         -DTARQ_CROSS_DEPS=$SYSROOT/usr -DTARQ_CROSS_EMULATOR="qemu-mipsel;-L;$SYSROOT"
#
# OpenSSL is found as OPENSSL_ROOT_DIR=${TARQ_CROSS_DEPS} (static libraries
# when TARQ_CROSS_STATIC is ON, the default of the worked example's sysroot
# being both), cJSON and miniupnpc through their pkg-config files there.
set(CMAKE_SYSTEM_NAME Linux)

foreach(var TARQ_CROSS_PREFIX TARQ_CROSS_ENDIAN TARQ_CROSS_SYSROOT TARQ_CROSS_DEPS TARQ_CROSS_PROCESSOR
            TARQ_CROSS_EMULATOR TARQ_CROSS_STATIC)
  # try_compile projects read this file again: pass the settings on.
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${var})
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()

if(NOT TARQ_CROSS_PREFIX)
  message(FATAL_ERROR "Set TARQ_CROSS_PREFIX to the vendor compilers' prefix (e.g. /opt/vendor/bin/mipsel-linux-gnu-)")
endif()
if(NOT TARQ_CROSS_ENDIAN MATCHES "^(big|little)$")
  message(FATAL_ERROR "Set TARQ_CROSS_ENDIAN to big or little")
endif()
if(NOT TARQ_CROSS_PROCESSOR)
  set(TARQ_CROSS_PROCESSOR mips)
endif()
if(NOT TARQ_CROSS_DEPS)
  set(TARQ_CROSS_DEPS "${TARQ_CROSS_SYSROOT}/usr")
endif()
if(NOT DEFINED TARQ_CROSS_STATIC)
  set(TARQ_CROSS_STATIC ON)
endif()

set(CMAKE_SYSTEM_PROCESSOR ${TARQ_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TARQ_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TARQ_CROSS_PREFIX}g++)
if(TARQ_CROSS_SYSROOT)
  set(CMAKE_SYSROOT ${TARQ_CROSS_SYSROOT})
endif()

# The byte order the compiler builds must be the one asked for: a big-endian
# compiler handed a little-endian sysroot links, and fails on the switch.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dM -E -x c /dev/null OUTPUT_VARIABLE _tarq_macros
                RESULT_VARIABLE _tarq_rc)
if(NOT _tarq_rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_C_COMPILER} does not run")
endif()
if(_tarq_macros MATCHES "__BYTE_ORDER__ __ORDER_LITTLE_ENDIAN__")
  set(_tarq_endian little)
else()
  set(_tarq_endian big)
endif()
if(NOT _tarq_endian STREQUAL TARQ_CROSS_ENDIAN)
  message(FATAL_ERROR "${CMAKE_C_COMPILER} builds ${_tarq_endian}-endian code, TARQ_CROSS_ENDIAN says ${TARQ_CROSS_ENDIAN}")
endif()

# 64-bit time_t and file offsets (glibc 2.34 and later; musl has them always):
# with 32-bit time the clock, certificate checks and log times end in 2038.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

# Libraries and headers from the vendor's prefix only, never the build machine's.
set(CMAKE_FIND_ROOT_PATH "${TARQ_CROSS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${TARQ_CROSS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ${TARQ_CROSS_STATIC})
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${TARQ_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# 64-bit atomics are library calls on 32-bit MIPS (libatomic), in OpenSSL too.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")

if(TARQ_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARQ_CROSS_EMULATOR}")
endif()
