# The agent for x86-64 against musl instead of glibc (Debian's musl-tools:
# its C library and specs), with the host's GCC and a libstdc++ built against
# musl. TARQ_MUSL_SYSROOT is the directory that
#   TARQ_SYSROOT_HOST=x86_64-linux-musl scripts/mips-sysroot.sh
# prints: libstdc++, OpenSSL, cJSON, miniupnpc, libcurl and GoogleTest under
# usr/, and the unwinder's dl_find_object.o (cmake/musl/dl_find_object.c).
# Programs run on the build machine through musl's loader
# (/lib/ld-musl-x86_64.so.1), so the unit tests need no emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

set(TARQ_MUSL_SYSROOT "$ENV{TARQ_MUSL_SYSROOT}" CACHE PATH "Sysroot made by scripts/mips-sysroot.sh for musl")
if(NOT TARQ_MUSL_SYSROOT)
  message(FATAL_ERROR "Set TARQ_MUSL_SYSROOT to the directory scripts/mips-sysroot.sh prints")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARQ_MUSL_SYSROOT)

execute_process(COMMAND g++ -dumpfullversion OUTPUT_VARIABLE _tarq_gcc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_tarq_specs "-specs /usr/lib/x86_64-linux-musl/musl-gcc.specs -idirafter ${TARQ_MUSL_SYSROOT}/usr/kernel-include")
set(_tarq_cxx "${TARQ_MUSL_SYSROOT}/usr/include/c++/${_tarq_gcc}")
set(CMAKE_C_FLAGS_INIT "${_tarq_specs}")
set(CMAKE_CXX_FLAGS_INIT "${_tarq_specs} -nostdinc++ -isystem ${_tarq_cxx} -isystem ${_tarq_cxx}/x86_64-linux-musl")
# musl's specs leave out --eh-frame-hdr, without which the unwinder finds no
# tables; the libstdc++ built against musl comes before the host's.
# The run path makes the simulated switch's dlopen of libcurl.so.4 find the
# musl one, not the build machine's.
set(_tarq_link "-Wl,--eh-frame-hdr ${TARQ_MUSL_SYSROOT}/usr/lib/dl_find_object.o -L${TARQ_MUSL_SYSROOT}/usr/lib \
-Wl,-rpath,${TARQ_MUSL_SYSROOT}/usr/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tarq_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tarq_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tarq_link}")

set(CMAKE_FIND_ROOT_PATH "${TARQ_MUSL_SYSROOT}/usr")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${TARQ_MUSL_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
