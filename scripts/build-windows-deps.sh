#!/usr/bin/env bash
# Cross-builds, as static libraries for Windows x86-64 (mingw-w64, posix thread
# model), every library the server and its tests link, from Debian's own
# source packages (Debian's patches applied). Prints the prefix on stdout.
#
# The sources are fetched through a private sources list and apt state, so the
# system's apt sources stay untouched. The prefix is kept outside the checkout,
# keyed by the source package names, the compiler, this recipe and the
# toolchain file: with an unchanged key the whole step is a no-op.
#
#   LUMBRA_WIN_CACHE  cache root (default ~/.cache/lumbra/win-deps)
#   JOBS              parallel compile jobs per library (default: the cores)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
RECIPE=$HERE/$(basename "$0")
TC=$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake
CACHE=${LUMBRA_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumbra/win-deps}
JOBS=${JOBS:-$(nproc)}
T=x86_64-w64-mingw32
CCW=/usr/bin/$T-gcc-posix
CXXW=/usr/bin/$T-g++-posix
PKGS="zlib openssl curl sqlite3 re2 pugixml nlohmann-json3 libzip libpng1.6 libjpeg-turbo giflib googletest"
SRC=$CACHE/src
mkdir -p "$CACHE" "$SRC"

note() { printf '%s windows deps: %s\n' "$(date +%T)" "$*" >&2; }

# ---- sources: fetched once, kept in the cache
fetch() {
  [ -f "$SRC/.fetched" ] && return 0
  local apt=$CACHE/apt
  rm -rf "$apt" "$SRC"; mkdir -p "$apt/lists/partial" "$SRC"
  {
    echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main'
    echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main'
  } >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  note "fetching sources: $PKGS"
  apt-get "${opts[@]}" -qq update
  # The mirror here carries no source packages of bookworm-security: main and
  # bookworm-updates give the newest sources that can be fetched.
  # shellcheck disable=SC2086
  (cd "$SRC" && apt-get "${opts[@]}" -qq source --download-only $PKGS) >/dev/null
  (cd "$SRC" && for d in *.dsc; do dpkg-source -x "$d" >/dev/null; done)
  touch "$SRC/.fetched"
}
srcdir() { ls -d "$SRC/$1"-[0-9]*/ | head -1; }

key() {
  { (cd "$SRC" && ls ./*.dsc); $CXXW --version | head -1; $CCW --version | head -1; nasm -v
    cat "$RECIPE" "$TC"; cat /usr/include/boost/version.hpp; md5sum /usr/include/kainjow/mustache.hpp; } |
    sha256sum | cut -c1-16
}

# ---- one library each; every function runs in its own build directory
cmake_lib() {  # cmake_lib NAME srcdir extra-args...
  local name=$1 s=$2 b=$BLD/$1; shift 2; rm -rf "$b"
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DWIN_DEPS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$b" -j "$JOBS"
  cmake --install "$b"
}

lib_zlib() {  # its own configure: its CMake builds a DLL
  rm -rf "$BLD/zlib"; cp -a "$(srcdir zlib)" "$BLD/zlib"; cd "$BLD/zlib"
  CHOST=$T CC=$CCW AR=$T-ar RANLIB=$T-ranlib CFLAGS=-O2 ./configure --static --prefix="$PREFIX"
  make -j "$JOBS" libz.a
  make install-libs install-headers 2>/dev/null || make install
}

lib_openssl() {
  rm -rf "$BLD/openssl"; mkdir -p "$BLD/openssl"; cd "$BLD/openssl"
  CC=$CCW CXX=$CXXW AR=$T-ar RANLIB=$T-ranlib RC=$T-windres \
    perl "$(srcdir openssl)/Configure" mingw64 no-shared no-tests no-module no-engine zlib \
      --with-zlib-include="$PREFIX/include" --with-zlib-lib="$PREFIX/lib" \
      --prefix="$PREFIX" --libdir=lib --openssldir="C:/ProgramData/lumbra-ssl" -D_WIN32_WINNT=0x0601
  make -j "$JOBS" build_libs
  make install_dev
}

lib_curl() {
  cmake_lib curl "$(srcdir curl)" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON \
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_GOPHER=ON \
    -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_MQTT=ON \
    -DCURL_DISABLE_SMB=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_UNICODE=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
}

# Debian's own compile options for SQLite (debian/rules), with FTS4/FTS5 as its configure enables them.
SQLITE_DEFS="-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE=1
 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
 -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION
 -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
 -DSQLITE_MAX_VARIABLE_NUMBER=250000"
lib_sqlite3() {  # the amalgamation is made natively from the patched tree, then compiled once
  local s; s=$(srcdir sqlite3); rm -rf "$BLD/sqlite3"; mkdir -p "$BLD/sqlite3"; cd "$BLD/sqlite3"
  "$s/configure" --disable-tcl >/dev/null
  make -j "$JOBS" sqlite3.c
  # shellcheck disable=SC2086
  $CCW -O2 -fno-strict-aliasing $SQLITE_DEFS -c sqlite3.c -o sqlite3.o
  $T-ar rcs libsqlite3.a sqlite3.o
  install -D -m644 libsqlite3.a "$PREFIX/lib/libsqlite3.a"
  install -m644 sqlite3.h sqlite3ext.h "$PREFIX/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$PREFIX" "$(cat "$s/VERSION")" >"$PREFIX/lib/pkgconfig/sqlite3.pc"
}

lib_re2() {  # the dfsg tarball drops the generated tables: regenerate them as debian/rules does
  local s=$BLD/re2-src; rm -rf "$s"; cp -a "$(srcdir re2)" "$s"
  (cd "$s" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
     python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
     python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib re2 "$s" -DRE2_BUILD_TESTING=OFF
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\nName: re2\nDescription: RE2 regular expressions\nVersion: 0.0.0\nLibs: -L${libdir} -lre2\nLibs.private: -lpthread\nCflags: -I${includedir}\n' \
    "$PREFIX" >"$PREFIX/lib/pkgconfig/re2.pc"
}

lib_pugixml() { cmake_lib pugixml "$(srcdir pugixml)" -DPUGIXML_BUILD_TESTS=OFF; }
lib_nlohmann() { cmake_lib nlohmann "$(srcdir nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON; }
lib_libzip() {
  cmake_lib libzip "$(srcdir libzip)" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}
lib_libpng() {
  cmake_lib libpng "$(srcdir libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF
}
lib_libjpeg() {
  cmake_lib libjpeg "$(srcdir libjpeg-turbo)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
}
lib_giflib() {  # its Makefile builds shared objects only: compile the library sources directly
  local s; s=$(srcdir giflib); rm -rf "$BLD/giflib"; mkdir -p "$BLD/giflib"; cd "$BLD/giflib"
  local f objs=()
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $CCW -O2 -c "$s/$f.c" -o "$f.o"; objs+=("$f.o")
  done
  $T-ar rcs libgif.a "${objs[@]}"
  install -m644 libgif.a "$PREFIX/lib/"; install -m644 "$s/gif_lib.h" "$PREFIX/include/"
}
lib_googletest() { cmake_lib googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

lib_headers() {  # header-only libraries the host carries in the same versions: Boost, mustache
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  ln -sfn /usr/include/kainjow "$PREFIX/include/kainjow"
  # Boost.URL is one translation unit
  mkdir -p "$BLD/boost"; cd "$BLD/boost"
  echo '#include <boost/url/src.hpp>' >url_src.cpp
  $CXXW -std=c++20 -O2 -I"$PREFIX/include" -D_WIN32_WINNT=0x0A00 -c url_src.cpp -o url_src.o
  $T-ar rcs libboost_url.a url_src.o; install -m644 libboost_url.a "$PREFIX/lib/"
  local c=$PREFIX/lib/cmake/Boost-1.81.0; mkdir -p "$c"
  cat >"$c/BoostConfigVersion.cmake" <<'CM'
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
elseif(PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
CM
  cat >"$c/BoostConfig.cmake" <<'CM'
# Boost::headers and the static Boost::url of the cross prefix.
get_filename_component(_bp "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_VERSION 1.81.0)
set(Boost_VERSION_STRING 1.81.0)
set(Boost_INCLUDE_DIRS "${_bp}/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_bp}/include"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
  add_library(Boost::url STATIC IMPORTED)
  set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION "${_bp}/lib/libboost_url.a"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
foreach(_c IN LISTS Boost_FIND_COMPONENTS)
  if(_c STREQUAL "url")
    set(Boost_url_FOUND TRUE)
  else()
    set(Boost_${_c}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${_c})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "component ${_c} not built in this prefix")
    endif()
  endif()
endforeach()
CM
}

build_one() {  # build_one NAME: logs to $LOG/NAME.log, prints the time
  local t0=$SECONDS
  if ! ( set -e; "lib_$1" ) >"$LOG/$1.log" 2>&1; then
    note "$1 FAILED (log: $LOG/$1.log)"; tail -25 "$LOG/$1.log" >&2; return 1
  fi
  note "$1 $((SECONDS - t0)) s"
}
lane() { local l; for l in "$@"; do build_one "$l" || return 1; done; }

fetch
PREFIX=$CACHE/$(key)
if [ -f "$PREFIX/.complete" ]; then echo "$PREFIX"; exit 0; fi
note "building into $PREFIX"
BLD=$CACHE/build; LOG=$CACHE/logs
rm -rf "$PREFIX" "$BLD"; mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig" "$BLD" "$LOG"
export WIN_DEPS_PREFIX=$PREFIX
t0=$SECONDS
# Three lanes after zlib, which most need: the TLS chain (curl needs
# OpenSSL), the SQLite amalgamation (one long single-threaded compile), and
# the rest. Each lane's make or ninja runs JOBS jobs: the lanes' busy
# stretches seldom meet, and a lane's job that waits on another costs little.
build_one zlib || exit 1
lane openssl curl & a=$!
lane sqlite3 & b=$!
lane headers re2 libzip libpng pugixml nlohmann libjpeg giflib googletest & c=$!
rc=0; wait $a || rc=1; wait $b || rc=1; wait $c || rc=1
[ $rc -eq 0 ] || exit 1
rm -rf "$BLD"
touch "$PREFIX/.complete"
note "all libraries in $((SECONDS - t0)) s"
echo "$PREFIX"
