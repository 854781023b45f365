#!/usr/bin/env bash
# Cross-builds, for Windows x86-64, the third-party libraries that vonra.exe,
# vonrad.exe and the unit test programs link, from Debian's source packages at
# the versions of the Linux build's installed -dev packages, with Debian's
# mingw-w64 compiler (POSIX threads). Static libraries only, into a prefix
# outside the repository, kept per key (the libraries' versions and the
# compiler's): a second run finds it and takes seconds. Each library's build
# is stamped with a hash of its recipe in this script, so a changed recipe
# rebuilds that library and the ones after it, nothing else. Runs niced, one
# build at a time on the machine (a lock in the cache).
#
#   bash scripts/windows-deps.sh           build (or find) the prefix, print it
#   bash scripts/windows-deps.sh --check   also run the smoke test again
#
# Then: cmake --preset windows && cmake --build --preset windows
#
# What goes into the prefix:
#   lib/, include/        zlib, gmp, nettle (+hogweed), GnuTLS, ngtcp2 (+its
#                         crypto_gnutls helper), OpenSSL 3, curl (OpenSSL TLS),
#                         GoogleTest, libzip; pkg-config files rewritten for
#                         static use
#   header-only/include/  links to Debian's Boost, fmt, tl-expected and CLI11
#                         headers (never /usr/include itself)
#   lib/cmake/            package files for what CMake's own modules cannot
#                         describe statically (GnuTLS, Boost, fmt, tl-expected,
#                         CLI11)
#   versions.txt          what the key was made of
# The prefix's path is also linked from build/mingw-deps in this checkout,
# where cmake/mingw-w64-x86_64.cmake finds it (or VONRA_MINGW_PREFIX).
#
# Environment: VONRA_MINGW_DEPS_CACHE (default ~/.cache/vonra/mingw-deps).
set -euo pipefail

# A shared machine: everything below runs at lower priority.
if [ -z "${VONRA_WINDEPS_NICED:-}" ]; then
  export VONRA_WINDEPS_NICED=1
  exec nice -n 10 bash "$0" "$@"
fi

# Nothing here reads the terminal; a build tool that touches it from the
# background would be stopped (SIGTTIN) and hang the run.
exec </dev/null

cd "$(dirname "$0")/.."
repo=$PWD
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/wine.sh
. "$repo/scripts/wine.sh"
say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }
started=$(date +%s)

bash "$repo/scripts/install-deps.sh" --windows

HOST=x86_64-w64-mingw32
CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"
JOBS=$(nproc)
command -v "$CXX_W" >/dev/null || die "$CXX_W missing (scripts/install-deps.sh --windows installs it)"

# Source package : the -dev package whose installed version is built.
LIBRARIES=(
  zlib:zlib1g-dev
  gmp:libgmp-dev
  nettle:nettle-dev
  gnutls28:libgnutls28-dev
  ngtcp2:libngtcp2-dev
  openssl:libssl-dev
  curl:libcurl4-openssl-dev
  libzip:libzip-dev
  googletest:libgtest-dev
)
# Header-only pieces, used from the installed Debian headers.
HEADER_ONLY=(
  boost1.81:libboost1.81-dev
  fmtlib:libfmt-dev
  tl-expected:libexpected-dev
  cli11:libcli11-dev
)

cache=${VONRA_MINGW_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vonra/mingw-deps}
downloads="$cache/sources"
mkdir -p "$downloads"

installed_source_version() {  # -dev package -> its source package's version
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

upstream_version() {  # 1:2.3.4+dfsg-1+deb12u1 -> 2.3.4
  sed -E 's/^[0-9]+://; s/-[^-]*$//; s/[+~].*$//' <<<"$1"
}

# Fetches source package $1 at version $2 into downloads/ (kept, so a rebuild
# needs no download). Fails when the archive does not serve it.
fetch_source() {
  local src=$1 ver=$2 dir="$downloads/$1_$2"
  [ -f "$dir/.complete" ] && return 0
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -qq --download-only "$src=$ver" >"$dir/.log" 2>&1); then
    rm -rf "$dir"
    return 1
  fi
  touch "$dir/.complete"
}

# The archive may no longer serve the source of an installed version (a point
# release or security update replaced it). Then the Linux packages of that
# source move to the newest version whose source it serves, so that both
# builds keep using one version.
follow_archive() {
  local src=$1 dev=$2 have=$3 v
  local candidates=()
  while read -r v; do
    if dpkg --compare-versions "$v" gt "$have"; then candidates+=("$v"); fi
  done < <(apt-cache showsrc --only-source "$src" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u)
  # newest first, in Debian's version order
  local i j t
  for ((i = 0; i < ${#candidates[@]}; i++)); do
    for ((j = i + 1; j < ${#candidates[@]}; j++)); do
      if dpkg --compare-versions "${candidates[j]}" gt "${candidates[i]}"; then
        t=${candidates[i]}; candidates[i]=${candidates[j]}; candidates[j]=$t
      fi
    done
  done
  local binaries
  mapfile -t binaries < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${source:Package}\n' |
    awk -v s="$src" '$1 == "ii" && $3 == s {print $2}')
  for v in "${candidates[@]}"; do
    [ -n "$v" ] || continue
    fetch_source "$src" "$v" || continue
    local pins=() b ok=1
    for b in "${binaries[@]}"; do
      if apt-cache madison "$b" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -qxF "$v"; then
        pins+=("$b=$v")
      else
        ok=0
      fi
    done
    [ "$ok" -eq 1 ] || continue
    say "the archive no longer serves $src $have (installed $dev); moving the Linux packages to $v: ${pins[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${pins[@]}" >/dev/null
    return 0
  done
  die "the archive serves neither $src $have (installed $dev) nor a newer version with its binaries; $(apt-cache showsrc --only-source "$src" | awk '/^Version:/ {printf "%s ", $2}')"
}

declare -A VERSION
for entry in "${LIBRARIES[@]}"; do
  src=${entry%%:*} dev=${entry#*:}
  ver=$(installed_source_version "$dev")
  [ -n "$ver" ] || die "$dev is not installed (scripts/install-deps.sh installs it)"
  if ! fetch_source "$src" "$ver"; then
    follow_archive "$src" "$dev" "$ver"
    ver=$(installed_source_version "$dev")
    fetch_source "$src" "$ver" || die "cannot fetch the source of $src $ver"
  fi
  VERSION[$src]=$ver
done
for entry in "${HEADER_ONLY[@]}"; do
  src=${entry%%:*} dev=${entry#*:}
  ver=$(installed_source_version "$dev")
  [ -n "$ver" ] || die "$dev is not installed (scripts/install-deps.sh installs it)"
  VERSION[$src]=$ver
done

# The key: every version, the compiler and the mingw-w64 runtime.
manifest=$(
  echo "compiler $("$CXX_W" -dumpfullversion) mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
  for entry in "${LIBRARIES[@]}" "${HEADER_ONLY[@]}"; do
    src=${entry%%:*}
    echo "$src ${VERSION[$src]}"
  done
)
key=$(sha256sum <<<"$manifest" | cut -c1-16)
prefix="$cache/$key"
work="$cache/build-$key"

link_into_checkout() {
  mkdir -p "$repo/build"
  ln -sfn "$prefix" "$repo/build/mingw-deps"
}

smoke_test() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vonra-windows-smoke.XXXXXX")
  local log="$dir/log"
  if ! cmake -S "$repo/scripts/windows-smoke" -B "$dir/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
      -DVONRA_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 ||
     ! cmake --build "$dir/build" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "smoke test: hello.exe did not build"
  fi
  # Statically linked: only DLLs that come with Windows.
  local exe dll bad=()
  for exe in hello hello_test; do
    while read -r dll; do
      case "${dll,,}" in
        kernel32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | crypt32.dll | advapi32.dll | \
        bcrypt.dll | ncrypt.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll | \
        iphlpapi.dll | secur32.dll | wldap32.dll | normaliz.dll | api-ms-win-*) ;;
        *) bad+=("$exe.exe: $dll") ;;
      esac
    done < <("$HOST-objdump" -p "$dir/build/$exe.exe" | awk '/DLL Name:/ {print $3}')
  done
  [ ${#bad[@]} -eq 0 ] || die "smoke test: DLLs that Windows does not have: ${bad[*]}"
  # A fresh Wine prefix, ended with the test.
  local out status=0
  wine_begin "$dir/wine"
  out=$(timeout 300 "$VONRA_WINE" "$dir/build/hello.exe" 2>"$dir/wine.err") || status=$?
  if [ "$status" -eq 0 ]; then
    out+=$'\n'$(timeout 120 "$VONRA_WINE" "$dir/build/hello_test.exe" 2>>"$dir/wine.err") || status=$?
  fi
  wine_end
  echo "$out" | grep -E '^(ok|FAIL|hello:)|PASSED|FAILED' | sed 's/^/  /' >&2
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$dir/wine.err" >&2
    die "smoke test: failed under wine64 (status $status)"
  fi
  grep -q '^hello: ok' <<<"$out" && grep -q 'PASSED.*1 test' <<<"$out" ||
    die "smoke test: hello.exe or hello_test.exe did not report success"
  rm -rf "$dir"  # kept on failure, for a look
}

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
export CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0"
autotools_env=(CC="$CC_W" CXX="$CXX_W" AR="$HOST-ar" RANLIB="$HOST-ranlib" NM="$HOST-nm"
  STRIP="$HOST-strip" RC="$HOST-windres" WINDRES="$HOST-windres" CC_FOR_BUILD=gcc)
# The dependency builds' own CMake settings (not the project's toolchain file,
# so that its changes never invalidate this cache).
cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER="$CC_W" -DCMAKE_CXX_COMPILER="$CXX_W" -DCMAKE_RC_COMPILER="$HOST-windres"
  -DCMAKE_C_FLAGS="$CPPFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS"
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$HOST" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_PREFIX_PATH="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)

# unpack <source package> -> prints the unpacked source folder (Debian's
# patches applied, as dpkg-source does for every Debian build)
unpack() {
  local src=$1 ver=${VERSION[$1]}
  local dsc
  dsc=$(ls "$downloads/${src}_$ver/"*.dsc)
  rm -rf "$work/$src"
  dpkg-source --no-check -q -x "$dsc" "$work/$src" >"$work/$src.unpack.log" 2>&1 ||
    { cat "$work/$src.unpack.log" >&2; die "$src: dpkg-source failed"; }
  echo "$work/$src"
}

# step <name> <log> <command...>: runs quietly; on failure shows the log's end.
step() {
  local name=$1 log=$2
  shift 2
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    die "$name failed; whole log: $log"
  fi
}

# A static-only prefix: what pkg-config calls private is needed by every
# link, so it moves into Libs and Requires (CMake's pkg_check_modules and the
# libraries' configure checks read only those).
pc_static() {
  local pc=$1
  [ -f "$pc" ] || return 0
  awk '
    /^Libs.private:/    { sub(/^Libs.private:[ \t]*/, ""); lp = lp " " $0; next }
    /^Requires.private:/ { sub(/^Requires.private:[ \t]*/, ""); rp = rp (rp == "" ? "" : ", ") $0; next }
    { lines[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        l = lines[i]
        if (l ~ /^Libs:/ && lp != "") l = l lp
        if (l ~ /^Requires:/ && rp != "") { sub(/[ \t]*$/, "", l); l = l (l ~ /:$/ ? " " : ", ") rp; rp = "" }
        print l
      }
      if (rp != "") print "Requires: " rp
    }' "$pc" >"$pc.new"
  mv "$pc.new" "$pc"
}

build_zlib() {
  local s log="$work/zlib.log"
  s=$(unpack zlib)
  (cd "$s" && step zlib "$log" env CHOST=$HOST "${autotools_env[@]}" CFLAGS="$CFLAGS" \
    ./configure --static --prefix="$prefix" --libdir="$prefix/lib")
  step zlib "$log" make -C "$s" -j"$JOBS" libz.a
  step zlib "$log" make -C "$s" install
}

autoreconf_quiet() {  # Debian builds these with dh_autoreconf; so do we
  (cd "$1" && step "$2 autoreconf" "$work/$2.log" env "${@:3}" autoreconf -fi)
}

configure_make() {  # <name> <source> <configure args...>
  local name=$1 s=$2 log="$work/$1.log"
  shift 2
  (cd "$s" && step "$name" "$log" env "${autotools_env[@]}" ./configure --host=$HOST \
    --build="$(gcc -dumpmachine)" --prefix="$prefix" --libdir="$prefix/lib" \
    --enable-static --disable-shared "$@")
  step "$name" "$log" make -C "$s" -j"$JOBS"
  step "$name" "$log" make -C "$s" install
}

build_gmp() {
  local s
  s=$(unpack gmp)
  autoreconf_quiet "$s" gmp
  # fat: code for every x86-64 processor, chosen at run time (as Debian does)
  configure_make gmp "$s" --enable-fat
}

build_nettle() {
  local s
  s=$(unpack nettle)
  autoreconf_quiet "$s" nettle
  configure_make nettle "$s" --disable-documentation --disable-openssl --enable-fat
  pc_static "$prefix/lib/pkgconfig/nettle.pc"
  pc_static "$prefix/lib/pkgconfig/hogweed.pc"
}

build_gnutls28() {
  local s
  s=$(unpack gnutls28)
  # As debian/rules does: gettext's 0.20 macros out, no gtk-doc.
  (cd "$s" && grep -rl gettext-0.20 m4/ | xargs -r rm -f)
  autoreconf_quiet "$s" gnutls28 GTKDOCIZE="echo gtkdocize disabled"
  configure_make gnutls28 "$s" \
    --disable-doc --disable-gtk-doc --disable-manpages --disable-tools --disable-tests \
    --disable-cxx --disable-nls --disable-guile --disable-libdane --disable-rpath \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit \
    --without-tpm --without-tpm2 --without-idn --without-zlib --without-brotli --without-zstd \
    --with-packager=Debian --with-packager-version="${VERSION[gnutls28]}"
  pc_static "$prefix/lib/pkgconfig/gnutls.pc"
}

build_ngtcp2() {
  local s
  s=$(unpack ngtcp2)
  autoreconf_quiet "$s" ngtcp2
  configure_make ngtcp2 "$s" --enable-lib-only --with-gnutls --without-openssl \
    --without-boringssl --without-picotls --without-wolfssl --without-libev \
    --without-libnghttp3 --without-jemalloc --without-cunit
  # Static on Windows: the headers must not declare the functions dllimport.
  local pc
  for pc in libngtcp2 libngtcp2_crypto_gnutls; do
    sed -i -E 's/^Cflags:(.*)$/Cflags:\1 -DNGTCP2_STATICLIB/' "$prefix/lib/pkgconfig/$pc.pc"
  done
  # The helper needs ngtcp2 and GnuTLS; its .pc does not say so.
  grep -q '^Requires:' "$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc" ||
    echo "Requires: libngtcp2, gnutls" >>"$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
}

build_openssl() {
  local s log="$work/openssl.log"
  s=$(unpack openssl)
  # no-module: the legacy provider inside libcrypto, no DLLs to load.
  (cd "$s" && step openssl "$log" ./Configure mingw64 no-shared no-module no-tests \
    --prefix="$prefix" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    CC="$CC_W" CXX="$CXX_W" AR="$HOST-ar" RANLIB="$HOST-ranlib" RC="$HOST-windres" \
    CFLAGS="-O2 -g0")
  step openssl "$log" make -C "$s" -j"$JOBS" build_libs
  step openssl "$log" make -C "$s" install_dev
  rm -f "$prefix"/lib/*.dll.a
  pc_static "$prefix/lib/pkgconfig/libcrypto.pc"
  pc_static "$prefix/lib/pkgconfig/libssl.pc"
  pc_static "$prefix/lib/pkgconfig/openssl.pc"
}

build_curl() {
  local s log="$work/curl.log"
  s=$(unpack curl)
  # CMake rather than autotools: its package file carries CURL_STATICLIB and
  # the static link's needs (OpenSSL, zlib, Winsock) to the project.
  step curl "$log" cmake -S "$s" -B "$s/_build" "${cmake_cross[@]}" \
    -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_USE_STATIC_LIBS=ON \
    -DOPENSSL_ROOT_DIR="$prefix" -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNICODE=OFF
  step curl "$log" cmake --build "$s/_build" -j"$JOBS"
  step curl "$log" cmake --install "$s/_build"
  rm -f "$prefix/bin/curl-config"
  pc_static "$prefix/lib/pkgconfig/libcurl.pc"
}

build_libzip() {
  local s log="$work/libzip.log"
  s=$(unpack libzip)
  # Only what vonra update needs: reading archives, deflate through zlib; no
  # encryption backends, no tools.
  step libzip "$log" cmake -S "$s" -B "$s/_build" "${cmake_cross[@]}" \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
  step libzip "$log" cmake --build "$s/_build" -j"$JOBS"
  step libzip "$log" cmake --install "$s/_build"
  # Static on Windows: the header must not declare the functions dllimport.
  sed -i -E 's/^Cflags:(.*)$/Cflags:\1 -DZIP_STATIC/' "$prefix/lib/pkgconfig/libzip.pc"
  pc_static "$prefix/lib/pkgconfig/libzip.pc"
}

build_googletest() {
  local s log="$work/googletest.log"
  s=$(unpack googletest)
  step googletest "$log" cmake -S "$s" -B "$s/_build" "${cmake_cross[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  step googletest "$log" cmake --build "$s/_build" -j"$JOBS"
  step googletest "$log" cmake --install "$s/_build"
}

# CMake package files for the prefix: <Package> <namespaced target> <version>
# <libraries...> (full paths or Windows system library names).
write_static_package() {
  local package=$1 target=$2 version=$3
  shift 3
  local dir="$prefix/lib/cmake/$package"
  mkdir -p "$dir"
  local first=$1
  shift
  cat >"$dir/${package}Config.cmake" <<EOF
# Written by scripts/windows-deps.sh: $package as a static library of this prefix.
get_filename_component(_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET $target)
  add_library($target STATIC IMPORTED)
  set_target_properties($target PROPERTIES
    IMPORTED_LOCATION "\${_prefix}/lib/$first"
    INTERFACE_INCLUDE_DIRECTORIES "\${_prefix}/include"
    INTERFACE_LINK_LIBRARIES "$*")
endif()
EOF
  write_version_file "$dir/${package}ConfigVersion.cmake" "$version"
}

write_version_file() {  # any version at or below ours is satisfied
  cat >"$1" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# pkg-config's static link line of module $1, as CMake link items.
pc_link_items() {
  local item items=()
  for item in $(pkg-config --libs "$1"); do
    case "$item" in
      -L*) ;;
      -l*)
        if [ -f "$prefix/lib/lib${item#-l}.a" ]; then
          items+=("\${_prefix}/lib/lib${item#-l}.a")
        else
          items+=("${item#-l}")
        fi ;;
      *) items+=("$item") ;;
    esac
  done
  # the library itself comes first in the pkg-config line; drop it
  local IFS=';'
  echo "${items[*]:1}"
}

write_packages() {
  # GnuTLS's header declares its variables (gnutls_free, gnutls_malloc, …)
  # dllimport on Windows, as its DLL exports them; linked statically they
  # are plain variables.
  sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' \
    "$prefix/include/gnutls/gnutls.h"

  # GnuTLS: CMake's FindGnuTLS knows only libgnutls itself.
  local gnutls_version
  gnutls_version=$(pkg-config --modversion gnutls)
  write_static_package GnuTLS GnuTLS::GnuTLS "$gnutls_version" libgnutls.a "$(pc_link_items gnutls)"
  cat >>"$prefix/lib/cmake/GnuTLS/GnuTLSConfig.cmake" <<EOF
# The variables FindGnuTLS sets.
set(GNUTLS_FOUND TRUE)
set(GnuTLS_FOUND TRUE)
set(GNUTLS_VERSION "$gnutls_version")
set(GNUTLS_INCLUDE_DIR "\${_prefix}/include")
set(GNUTLS_INCLUDE_DIRS "\${_prefix}/include")
set(GNUTLS_LIBRARIES GnuTLS::GnuTLS)
set(GNUTLS_DEFINITIONS "")
EOF

  # Header-only pieces: a folder of links to Debian's headers, and a package
  # file for each, as their Linux packages define them.
  local inc="$prefix/header-only/include"
  mkdir -p "$inc"
  ln -sfn /usr/include/boost "$inc/boost"
  ln -sfn /usr/include/fmt "$inc/fmt"
  ln -sfn /usr/include/tl "$inc/tl"
  ln -sfn /usr/include/CLI "$inc/CLI"
  header_package() {  # <Package> <config file name> <target> <version> [definitions]
    local dir="$prefix/lib/cmake/$1"
    mkdir -p "$dir"
    cat >"$dir/$2.cmake" <<EOF
# Written by scripts/windows-deps.sh: $1 from Debian's headers (header-only).
get_filename_component(_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET $3)
  add_library($3 INTERFACE IMPORTED)
  set_target_properties($3 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${_prefix}/header-only/include"
    INTERFACE_COMPILE_DEFINITIONS "${5:-}")
endif()
EOF
    write_version_file "$dir/${2%Config}ConfigVersion.cmake" "$4"
    [[ "$2" == *-config ]] && mv "$dir/${2%Config}ConfigVersion.cmake" "$dir/${2%-config}-config-version.cmake"
    return 0
  }
  local boost_version fmt_version
  boost_version=$(upstream_version "${VERSION[boost1.81]}")
  fmt_version=$(upstream_version "${VERSION[fmtlib]}")
  header_package Boost BoostConfig Boost::headers "$boost_version"
  cat >>"$prefix/lib/cmake/Boost/BoostConfig.cmake" <<EOF
if(NOT TARGET Boost::boost)
  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
# Asio on Windows: Winsock and its extensions.
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
set(Boost_VERSION "$boost_version")
set(Boost_INCLUDE_DIRS "\${_prefix}/header-only/include")
EOF
  header_package fmt fmt-config fmt::fmt "$fmt_version" FMT_HEADER_ONLY=1
  header_package tl-expected tl-expected-config tl::expected "$(upstream_version "${VERSION[tl-expected]}")"
  header_package CLI11 CLI11Config CLI11::CLI11 "$(upstream_version "${VERSION[cli11]}")"
}

STEPS=(zlib gmp nettle gnutls28 ngtcp2 openssl curl googletest libzip)

# A library's recipe: its build function, the helpers it calls and the
# settings they read. A stamp holds the hash of the recipe it was built with.
recipe_hash() {
  {
    declare -f "build_$1" unpack step pc_static autoreconf_quiet configure_make
    declare -p autotools_env cmake_cross
    echo "$CFLAGS $CXXFLAGS $CPPFLAGS $LDFLAGS ${VERSION[$1]}"
  } | sha256sum | cut -c1-16
}
# What a finished prefix must have been made with: every stamp, and the
# package files written after them.
complete_mark() {
  local name
  for name in "${STEPS[@]}"; do echo "$name $(recipe_hash "$name")"; done
  echo "packages $({ declare -f write_packages write_static_package write_version_file pc_link_items; } | sha256sum | cut -c1-16)"
}
expected_complete=$(complete_mark)

exec 9>"$cache/.lock"
flock 9  # one build at a time on this machine

if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$expected_complete" ]; then
  link_into_checkout
  if [ "$check" -eq 1 ]; then
    say "smoke test (wine64, fresh WINEPREFIX)"
    smoke_test
  fi
  say "prefix ready (cached, $(($(date +%s) - started)) s): $prefix"
  echo "$prefix"
  exit 0
fi

# ---------------------------------------------------------------------------
# The build. A library whose stamp matches its recipe is kept (an interrupted
# run goes on where it stopped); from the first one that does not, it and
# every library after it are built again, since they may build on it. The
# prefix counts only once .complete is written.
rm -f "$prefix/.complete"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/lib/cmake" "$prefix/.stamps" "$work"
printf '%s\n' "$manifest" >"$prefix/versions.txt"
say "building the prefix $prefix (logs in $work)"
stale=0
for name in "${STEPS[@]}"; do
  hash=$(recipe_hash "$name")
  if [ "$stale" -eq 0 ] && [ -f "$prefix/.stamps/$name" ] && [ "$(cat "$prefix/.stamps/$name")" = "$hash" ]; then
    continue
  fi
  stale=1
  t0=$(date +%s)
  say "building $name ${VERSION[$name]}"
  : >"$work/$name.log"
  "build_$name"
  echo "$hash" >"$prefix/.stamps/$name"
  say "  $name done in $(($(date +%s) - t0)) s"
done
write_packages
rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix/share/info"
find "$prefix/lib" -name '*.la' -delete

link_into_checkout
say "smoke test (wine64, fresh WINEPREFIX)"
smoke_test
printf '%s\n' "$expected_complete" >"$prefix/.complete"
rm -rf "$work"
say "prefix ready ($(($(date +%s) - started)) s, $(du -sh "$prefix" | cut -f1)): $prefix"
echo "$prefix"
