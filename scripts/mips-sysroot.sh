#!/usr/bin/env bash
# Cross-builds the agent's dependencies for the MIPS32 big-endian target
# (mips-linux-gnu) from Debian's source packages into a sysroot, and prints
# the sysroot's path on the last line of its output.
#
#   scripts/mips-sysroot.sh
#   TARQ_SYSROOT_HOST=mipsel-linux-gnu scripts/mips-sysroot.sh
#
# The second builds the same for little-endian MIPS32 through
# cmake/vendor-toolchain.cmake: the worked example of a vendor's toolchain,
# whose image carries these libraries (scripts/vendor-build.sh).
#
#   TARQ_SYSROOT_HOST=x86_64-linux-musl scripts/mips-sysroot.sh
#
# The third builds them for x86-64 against musl (Debian's musl-tools), with
# a C++ standard library of its own: Debian has none built against musl, so
# libstdc++ is built from Debian's GCC sources with the host's g++ and musl's
# specs (cmake/musl.cmake; scripts/musl.sh).
#
# The sysroot lives outside the source tree, in
# ${TARQ_CACHE:-$HOME/.cache/tarq}/mips-sysroot-<key>, where the key hashes
# this file, the source package versions and the cross compiler's version:
# a second run with the same recipe finds it and builds nothing. Debian has
# no big-endian MIPS libraries, hence the builds from source.
#
# Layout: usr/ holds what was built (static cJSON, miniupnpc, OpenSSL and
# GoogleTest for the link; libcurl.so.4, which the simulated switch loads on
# its first download; OpenSSL's shared libraries beside its static ones);
# shared/usr/ holds cJSON and miniupnpc as shared libraries, apart so that
# the static build's -lcjson cannot pick them (scripts/mips.sh shared); lib/
# points at the cross toolchain's C and C++ run-time, so the directory is
# also the prefix for `qemu-mips -L`.
#
# Everything is built with 64-bit time_t and file offsets (the toolchain
# file's flags, and OpenSSL's below): with 32-bit time the switch's clock,
# certificate checks and log times end in January 2038.
set -euo pipefail

# Pinned so that the key, and with it the cache, changes only when chosen.
# A version no longer in the archive falls back to the current one (with a
# warning), which then keys the sysroot.
declare -A want=(
  [openssl]=3.0.20-1~deb12u2
  [cjson]=1.7.15-1+deb12u4
  [miniupnpc]=2.2.4-1
  [curl]=7.88.1-10+deb12u15
)
packages=(openssl cjson miniupnpc curl)

cache=${TARQ_CACHE:-$HOME/.cache/tarq}
host=${TARQ_SYSROOT_HOST:-mips-linux-gnu}
arch=${host%%-*}
case "$host" in
  mips-linux-gnu | mipsel-linux-gnu) ;;
  x86_64-linux-musl)
    packages+=(gcc-12)
    want[gcc-12]=12.2.0-14+deb12u1
    musl_specs=/usr/lib/x86_64-linux-musl/musl-gcc.specs
    ;;
  *) echo "mips-sysroot: TARQ_SYSROOT_HOST is mips-linux-gnu, mipsel-linux-gnu or x86_64-linux-musl" >&2; exit 2 ;;
esac
jobs=$(nproc)
self=$(readlink -f "$0")
log() { printf 'mips-sysroot: %s\n' "$*" >&2; }

ensure_tools() {
  local need=() p
  local cross=("g++-$host" qemu-user)
  [ "$host" != x86_64-linux-musl ] || cross=(musl-tools g++)
  for p in "${cross[@]}" dpkg-dev cmake make pkg-config perl googletest; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  ((${#need[@]} == 0)) && return
  log "installing ${need[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >&2
}

# apt with deb-src entries of its own: the same archives as the machine's
# deb entries, in a private state directory, so /etc/apt is left alone.
apt_dir=$cache/mips-apt
setup_apt() {
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial"
  rm -f "$apt_dir/parts/"*
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [ -s /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/parts/main.list"
  fi
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt_dir/parts";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
  export APT_CONFIG=$apt_dir/apt.conf
  # A day-old index still names the pinned versions; refresh only when stale.
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
    log "reading the source package index"
    apt-get update -qq >&2
  fi
}

declare -A version
resolve_versions() {
  local p v
  for p in "${packages[@]}"; do
    if apt-get source --print-uris "$p=${want[$p]}" >/dev/null 2>&1; then
      version[$p]=${want[$p]}
    else
      v=$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
      [ -n "$v" ] || { log "no source package $p"; exit 1; }
      log "warning: $p ${want[$p]} is not in the archive; using $v"
      version[$p]=$v
    fi
  done
}

sysroot_key() {
  {
    sha256sum "$self" "$(dirname "$self")/../cmake/$(toolchain_file)" | cut -d' ' -f1
    local p
    for p in "${packages[@]}"; do echo "$p=${version[$p]}"; done
    if [ "$host" = x86_64-linux-musl ]; then
      dpkg-query -W -f='${Version}\n' musl-dev g++-12 googletest
      gcc -dumpfullversion
    else
      dpkg-query -W -f='${Version}\n' "libc6-dev-$arch-cross" "libstdc++-12-dev-$arch-cross" googletest
    fi
    [ "$host" = x86_64-linux-musl ] || $host-gcc -dumpfullversion
  } | sha256sum | cut -c1-16
}

fetch() { # package -> unpacked source directory on stdout
  local p=$1 v=${version[$1]} src=$cache/mips-src
  mkdir -p "$src"
  local dsc
  dsc=$src/${p}_${v#*:}.dsc
  if [ ! -e "$dsc" ]; then
    (cd "$src" && apt-get source -qq --download-only "$p=$v" >&2)
  fi
  rm -rf "$work/$p"
  dpkg-source -q -x "$dsc" "$work/$p" >/dev/null
  echo "$work/$p"
}

# Big-endian through the project's own toolchain file, little-endian through
# the vendor template (so that the worked example builds its "vendor" libraries
# with the file a vendor would fill in).
toolchain_file() {
  case "$host" in
    mips-linux-gnu) echo mips-linux-gnu.cmake ;;
    x86_64-linux-musl) echo musl.cmake ;;
    *) echo vendor-toolchain.cmake ;;
  esac
}
toolchain_args() {
  if [ "$host" = mips-linux-gnu ]; then
    echo "-DTARQ_MIPS_SYSROOT=$stage"
  elif [ "$host" = x86_64-linux-musl ]; then
    echo "-DTARQ_MUSL_SYSROOT=$stage"
  else
    echo "-DTARQ_CROSS_PREFIX=$host- -DTARQ_CROSS_ENDIAN=little -DTARQ_CROSS_DEPS=$stage/usr"
  fi
}

cmake_cross() { # source-dir build-dir [cmake args...]
  local s=$1 b=$2
  shift 2
  # shellcheck disable=SC2046
  cmake -S "$s" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$(dirname "$self")/../cmake/$(toolchain_file)" \
    $(toolchain_args) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage/usr" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >"$b.log" 2>&1 ||
    { tail -30 "$b.log" >&2; return 1; }
  cmake --build "$b" -j"$jobs" >>"$b.log" 2>&1 || { tail -30 "$b.log" >&2; return 1; }
  cmake --install "$b" >>"$b.log" 2>&1
}

build_cjson() {
  local s
  s=$(fetch cjson)
  cmake_cross "$s" "$work/cjson-build" -DBUILD_SHARED_LIBS=OFF -DENABLE_CJSON_TEST=OFF \
    -DENABLE_CJSON_UTILS=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
  cmake_cross "$s" "$work/cjson-shared" -DBUILD_SHARED_LIBS=ON -DENABLE_CJSON_TEST=OFF \
    -DENABLE_CJSON_UTILS=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF -DCMAKE_INSTALL_PREFIX="$stage/shared/usr"
}

build_miniupnpc() {
  local s
  s=$(fetch miniupnpc)
  cmake_cross "$s" "$work/miniupnpc-build" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF \
    -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF
  cmake_cross "$s" "$work/miniupnpc-shared" -DUPNPC_BUILD_STATIC=OFF -DUPNPC_BUILD_SHARED=ON \
    -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF -DCMAKE_INSTALL_PREFIX="$stage/shared/usr"
}

# libstdc++ for musl: its sources from Debian's GCC package, configured on
# their own with the host's compilers and musl's specs (GCC's build would
# make gthr-default.h, the thread model's header, and libiberty's demangler
# is taken from beside it). The host's libgcc_eh finds unwind tables through
# glibc's _dl_find_object, which musl lacks: dl_find_object.c provides it
# over dl_iterate_phdr, and programs link with --eh-frame-hdr (musl's specs
# leave it out) so that there are tables to find.
build_libstdcxx() {
  [ "$host" = x86_64-linux-musl ] || return 0
  local v=${version[gcc-12]} src=$cache/mips-src g
  mkdir -p "$src"
  [ -e "$src/gcc-12_${v#*:}.dsc" ] || (cd "$src" && apt-get source -qq --download-only "gcc-12=$v" >&2)
  g=$work/gcc
  mkdir -p "$g/orig" "$g/src"
  tar -xzf "$src"/gcc-12_*.orig.tar.gz -C "$g/orig" --wildcards '*/gcc-*-dfsg.tar.xz'
  tar -xJf "$g"/orig/*/gcc-*-dfsg.tar.xz -C "$g/src" --wildcards '*/libstdc++-v3/*' '*/libgcc/*' '*/libiberty/*' \
    '*/config/*' '*/include/*' '*/config.sub' '*/config.guess' '*/install-sh' '*/ltmain.sh' '*/missing' \
    '*/mkinstalldirs' '*/move-if-change' '*/config-ml.in' '*/gcc/BASE-VER' '*/gcc/DATESTAMP' '*/depcomp'
  local top
  top=$(echo "$g"/src/gcc-*)
  cp "$top/libgcc/gthr-posix.h" "$top/libgcc/gthr-default.h"
  mkdir -p "$g/build"
  (cd "$g/build" && "$top/libstdc++-v3/configure" --host=x86_64-linux-musl --build=x86_64-linux-gnu \
    --prefix="$stage/usr" --disable-multilib --disable-nls --disable-libstdcxx-pch --disable-shared \
    --enable-static --with-pic "CC=gcc -specs $musl_specs" "CXX=g++ -specs $musl_specs" \
    "CFLAGS=-O2 -fPIC" "CXXFLAGS=-O2 -fPIC" >"$work/libstdcxx.log" 2>&1 &&
    make -j"$jobs" >>"$work/libstdcxx.log" 2>&1 && make install >>"$work/libstdcxx.log" 2>&1) ||
    { tail -30 "$work/libstdcxx.log" >&2; return 1; }
  gcc -specs "$musl_specs" -O2 -fPIC -c "$(dirname "$self")/../cmake/musl/dl_find_object.c" \
    -o "$stage/usr/lib/dl_find_object.o"
  # musl brings no kernel headers; OpenSSL and libcurl include a few. The
  # host's, after musl's own (-idirafter in cmake/musl.cmake and below).
  mkdir -p "$stage/usr/kernel-include"
  ln -s /usr/include/linux /usr/include/asm-generic "$stage/usr/kernel-include/"
  ln -s /usr/include/x86_64-linux-gnu/asm "$stage/usr/kernel-include/asm"
}

build_openssl() {
  local s target=linux-mips32 cross=(--cross-compile-prefix=$host-) cc=()
  s=$(fetch openssl)
  if [ "$host" = x86_64-linux-musl ]; then
    target=linux-x86_64
    cross=()
    cc=("CC=gcc -specs $musl_specs -idirafter $stage/usr/kernel-include")
  fi
  # Static and shared (firmware images ship the shared libraries), both
  # position-independent: libcurl.so links the static ones in as well.
  (cd "$s" && env "${cc[@]}" ./Configure "$target" shared no-tests no-engine no-dso -fPIC \
    -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
    "${cross[@]}" --prefix="$stage/usr" --libdir=lib --openssldir=/usr/lib/ssl \
    >"$work/openssl.log" 2>&1 &&
    make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
    make install_dev >>"$work/openssl.log" 2>&1) || { tail -30 "$work/openssl.log" >&2; return 1; }
}

build_curl() {
  local s
  s=$(fetch curl)
  # Only what the simulated switch's downloads use: HTTP, HTTPS and TFTP.
  # OpenSSL is linked in and kept out of the exported symbols, so it cannot
  # clash with the agent's own copy.
  cmake_cross "$s" "$work/curl-build" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$stage/usr" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_TFTP=OFF -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=none \
    -DCMAKE_SHARED_LINKER_FLAGS="-Wl,--exclude-libs,ALL $([ "$host" = x86_64-linux-musl ] || echo -latomic)"
}

build_gtest() {
  cmake_cross /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
}

ensure_tools
mkdir -p "$cache"
setup_apt
resolve_versions
key=$(sysroot_key)
sysroot=$cache/$arch-sysroot-$key
if [ -e "$sysroot/.complete" ]; then
  log "reusing $sysroot"
  echo "$sysroot"
  exit 0
fi

# Built in place (pkg-config and CMake files record the prefix); the marker
# comes last, so a run cut short is built again from the start.
stage=$sysroot
work=$cache/$arch-work-$key
rm -rf "$stage" "$work"
mkdir -p "$stage/usr" "$work"
[ "$host" = x86_64-linux-musl ] || ln -s "/usr/$host/lib" "$stage/lib"
for step in libstdcxx openssl cjson miniupnpc curl gtest; do
  start=$SECONDS
  log "building $step"
  "build_$step"
  log "$step: $((SECONDS - start)) s"
done
rm -rf "$work"
touch "$sysroot/.complete"
# Older sysroots of this cache are of no further use.
for old in "$cache/$arch"-sysroot-*; do
  [ "$old" = "$sysroot" ] || rm -rf "$old"
done
log "built $sysroot"
echo "$sysroot"
