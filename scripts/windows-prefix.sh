#!/usr/bin/env bash
# Builds the libraries the Windows program links with (static, for mingw-w64)
# into one prefix, cached outside the clone, and prints the prefix's path.
#
# The cache is keyed on the cross compiler, the versions of the Debian packages
# the libraries come from, this script and the toolchain file, so a machine
# builds each prefix once. A prefix is built in a scratch folder beside the
# cache and moved into place whole: an interrupted build leaves nothing that a
# later run would take for a finished prefix.
#
# Needs the packages that scripts/install-deps.sh installs and a deb-src entry
# for the source packages (scripts/install-deps.sh --windows adds both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=${VEXMORIL_JOBS:-$(nproc)}
cache_root=${VEXMORIL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexmoril}

# Cross-built from Debian's source packages.
source_packages=(fmtlib brotli libzstd openssl curl simdjson howardhinnant-date tzdata)
# Taken as Debian ships them (headers, sources, data, the cross compiler).
binary_packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
                 nlohmann-json3-dev libcli11-dev libtomlplusplus-dev libboost1.81-dev
                 googletest unicode-cldr-core)

log() { echo "windows-prefix: $*" >&2; }

# The version `apt-get source` fetches, from the name of its .dsc file.
source_version() {
  apt-get source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p" | head -n1
}

cache_key() {
  {
    "$triplet-g++-posix" --version | head -n1
    for p in "${source_packages[@]}"; do
      local v
      v=$(source_version "$p")
      if [ -z "$v" ]; then
        log "no source package $p (is there a deb-src entry? run apt-get update)"
        return 1
      fi
      echo "$p $v"
    done
    dpkg-query -W -f='${Package} ${Version}\n' "${binary_packages[@]}"
    cat "$0" "$toolchain"
  } | sha256sum | cut -c1-16
}

key=$(cache_key)
prefix=$cache_root/mingw-prefix-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One build at a time per cache: a second run waits and then takes the first's prefix.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building $prefix (once for this toolchain and these package versions)"
scratch=$(mktemp -d "$cache_root/.build-$key.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
stage=$scratch/prefix
src=$scratch/src
mkdir -p "$stage/include" "$stage/lib" "$src"
started=$SECONDS

fetch() {
  local package=$1
  (cd "$src" && apt-get source -q --only-source "$package" >"$scratch/$package-source.log" 2>&1) || {
    cat "$scratch/$package-source.log" >&2
    return 1
  }
  local dir
  dir=$(find "$src" -maxdepth 1 -mindepth 1 -type d -name "$2*" | head -n1)
  if [ -z "$dir" ]; then
    log "apt-get source $package left no folder $2*"
    return 1
  fi
  echo "$dir"
}

cmake_build() {
  local name=$1 source_dir=$2
  shift 2
  local build=$scratch/build-$name
  if ! {
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DVEXMORIL_WINDOWS_PREFIX="$stage" -DCMAKE_INSTALL_PREFIX="$stage" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib "$@" &&
      cmake --build "$build" -j"$jobs" && cmake --install "$build"
  } >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log" >&2
    log "$name failed"
    return 1
  fi
  log "$name done ($((SECONDS - started)) s)"
}

# zlib as Debian ships it for mingw; the static archive only, so that no
# build takes the import library of the DLL.
cp /usr/$triplet/include/zlib.h /usr/$triplet/include/zconf.h "$stage/include/"
cp /usr/$triplet/lib/libz.a "$stage/lib/"

# Header-only libraries, with the CMake package files they come with (their
# paths are relative to where the files lie). toml++ is used header-only: the
# package file Debian ships names its Linux library, so it is left behind.
cp -r /usr/include/nlohmann /usr/include/CLI /usr/include/toml++ "$stage/include/"
mkdir -p "$stage/share/cmake"
cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$stage/share/cmake/"
# Boost's headers (only headers are used) are large: linked, not copied.
ln -s /usr/include/boost "$stage/include/boost"

openssl_dir=$(fetch openssl openssl-)
# OpenSSL's own build, in the background while the others build.
(
  cd "$openssl_dir"
  # The folders OpenSSL looks in on the user's machine (openssl.cnf, the
  # default certificates): those of OpenSSL's own Windows builds, which only
  # administrators can write to, rather than a path of this machine, which on
  # Windows would name a folder any user may create.
  folders=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
           ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
           MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$triplet- --prefix="$stage" --libdir=lib \
    no-shared no-tests no-module no-legacy no-engine &&
    make -j"$jobs" build_libs "${folders[@]}" && make install_dev "${folders[@]}"
) >"$scratch/openssl.log" 2>&1 &
openssl_pid=$!

fmt_dir=$(fetch fmtlib fmtlib-)
brotli_dir=$(fetch brotli brotli-)
zstd_dir=$(fetch libzstd libzstd-)
simdjson_dir=$(fetch simdjson simdjson-)
date_dir=$(fetch howardhinnant-date howardhinnant-date-)
curl_dir=$(fetch curl curl-)
tz_dir=$(fetch tzdata tzdata-)

cmake_build fmt "$fmt_dir" -DFMT_DOC=OFF -DFMT_TEST=OFF
# brotli builds its DLLs in any case: only the static archives are kept,
# under the libraries' own names.
cmake_build brotli "$brotli_dir" -DBROTLI_DISABLE_TESTS=ON
for lib in brotlicommon brotlidec brotlienc; do
  mv "$stage/lib/lib$lib-static.a" "$stage/lib/lib$lib.a"
done
rm -f "$stage"/lib/libbrotli*.dll.a "$stage"/bin/*.dll "$stage"/bin/*.exe
cmake_build zstd "$zstd_dir/build/cmake" \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF
cmake_build simdjson "$simdjson_dir" -DSIMDJSON_DEVELOPER_MODE=OFF
cmake_build date "$date_dir" \
  -DBUILD_TZ_LIB=ON -DMANUAL_TZ_DB=ON -DUSE_SYSTEM_TZ_DB=OFF -DENABLE_DATE_TESTING=OFF
cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

if ! wait "$openssl_pid"; then
  tail -n 60 "$scratch/openssl.log" >&2
  log "openssl failed"
  exit 1
fi
log "openssl done ($((SECONDS - started)) s)"

# curl on OpenSSL (as Asio's TLS is), with the codings the HTTP agent
# decodes, and without a certificate file of this machine compiled in as its
# default: the program names its trust (the Windows root store) itself.
cmake_build curl "$curl_dir" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a" \
  -DCURL_BROTLI=ON -DCURL_ZSTD=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF

# The time-zone database the program ships in its tzdata folder: IANA's text
# files without their comment lines, and CLDR's Windows zone names.
mkdir -p "$stage/share/tzdata"
for zone in africa antarctica asia australasia backward etcetera europe northamerica southamerica leapseconds; do
  if [ -f "$tz_dir/$zone" ]; then grep -v '^[[:space:]]*#' "$tz_dir/$zone" >"$stage/share/tzdata/$zone"; fi
done
# date reads the database's version from this file.
cp "$tz_dir/version" "$stage/share/tzdata/version" 2>/dev/null ||
  sed -n 's/^VERSION = *//p' "$tz_dir/Makefile" >"$stage/share/tzdata/version"
cp /usr/share/unicode/cldr/common/supplemental/windowsZones.xml "$stage/share/tzdata/"

# The package files record the scratch path: point them at the prefix's own.
grep -rlF "$stage" "$stage" --include='*.cmake' --include='*.pc' --include='*-config' |
  xargs -r sed -i "s|$stage|$prefix|g"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "prefix ready in $((SECONDS - started)) s"
echo "$prefix"
