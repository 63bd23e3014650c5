#!/usr/bin/env bash
# Proves the installed package on its own: installs a build into a temporary prefix,
# checks what its shared libraries export and what its static archives define globally
# (the public API alone), builds the example app against that prefix
# alone (CMake and pkg-config, each with the shared and the static library), the
# README's app (pkg-config) and an app that does TLS of its own with the system's
# OpenSSL (CMake and pkg-config, shared and static), checks that neither the package nor
# any of them is pointed at BoringSSL, and runs each build against a loopback echo
# server over KCP and over WebSocket, and the README's app and the OpenSSL app over
# WebSocket with TLS too. An app with code of its own under the names the core uses
# inside (rtc::, a KCP engine's ikcp_*) links the static library (CMake and pkg-config)
# and runs over KCP and WebSocket with TLS. An app with JsonCpp of its own configures
# with CMake however it finds JsonCpp's package and zekcore's, and builds. An app whose
# main is C links the static library by gcc (pkg-config) and runs over KCP and WebSocket;
# the static builds need none of zekcore's shared libraries.
# It also checks that the C++ library needs no Objective-C runtime and no TLS library
# but OpenSSL, and, where GNUstep is present, builds and runs an app of the Objective-C
# facade's library in the forms of project the README names.
#   tools/check_install.sh [--build-dir DIR]     (default: build, as tools/test.sh makes it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "check_install: $*"; }
# The apps run without the right to open raw sockets, as most apps do: with it (root) the
# core's MTU probe would look up and ping a public host.
no_raw=()
[ "$(id -u)" -eq 0 ] && no_raw=(setpriv --inh-caps=-net_raw --bounding-set=-net_raw)

targets=(zekcore_static zekcore_shared zekcore_echo_server exported_symbols_test)
# The Objective-C facade's libraries, where the build has GNUstep.
if grep -q "/zekcore_objc_shared.dir$" "$build/CMakeFiles/TargetDirectories.txt"; then
  targets+=(zekcore_objc_static zekcore_objc_shared)
fi
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}" >/dev/null

prefix="$work/prefix"
step "installing into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name libzekcore.so -print -quit)
archive=$(find "$prefix" -name libzekcore.a -print -quit)
pcdir=$(dirname "$(find "$prefix" -name zekcore.pc -print -quit)")

objc_library=$(find "$prefix" -name libzekcore_objc.so -print -quit)
objc_archive=$(find "$prefix" -name libzekcore_objc.a -print -quit)

# nm -D of the shared libraries, nm -g --defined-only of the archives: the public API,
# no rtc::, sigslot::, tavix:: (but the observer's type), ikcp_*, kSSL*, mavel:: or net::.
step "exported symbols of the installed libraries and global symbols of its archives"
ZEKCORE_LIBRARY="$library" ZEKCORE_OBJC_LIBRARY="$objc_library" \
  ZEKCORE_ARCHIVE="$archive" ZEKCORE_OBJC_ARCHIVE="$objc_archive" \
  "$build/tests/exported_symbols_test" --gtest_brief=1

# What the C++ library needs at run time: the C and C++ runtime, JsonCpp and OpenSSL,
# the platform's one TLS library. Neither the Objective-C runtime, GNUstep and what it
# brings (ICU, gnutls), nor a second TLS library: they are the facade's, or would clash
# with an app's own OpenSSL.
step "run-time dependencies of the installed $(basename "$library")"
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
closure=$(ldd "$library")
awk '{$1 = $1; print "    " $0}' <<<"$closure"
echo "    $(grep -c '=>' <<<"$closure") shared libraries"
unwanted='libobjc|gnustep|libicu|libgnutls|libssl|libcrypto|libnss3|libmbedtls|libwolfssl'
openssl3='libssl\.so\.3|libcrypto\.so\.3'
bad=$({
  grep -E "$unwanted" <<<"$needed" | grep -Evx "$openssl3" || true
  awk '{print $1}' <<<"$closure" | grep -E "$unwanted" | grep -Evx "$openssl3" || true
  grep -E 'not found|/android/' <<<"$closure" | awk '{print $1}' || true
} | sort -u)
if [ -n "$bad" ]; then
  echo "$(basename "$library") needs what the C++ library must not: $(tr "\n" " " <<<"$bad")" >&2
  exit 1
fi

# Configures the CMake project in $1 against the prefix alone, in $2, with the further
# arguments, and builds it.
cmake_app() {
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    "$@" >/dev/null
  # The package must come from the prefix, not from the build tree.
  if ! grep -q "^zekcore_DIR:PATH=$prefix/" "$dir/CMakeCache.txt"; then
    echo "zekcore was not found in $prefix:" >&2
    grep "^zekcore_DIR" "$dir/CMakeCache.txt" >&2
    exit 1
  fi
  cmake --build "$dir" >/dev/null
}

# The example, built three ways against the prefix.
examples=()
for linkage in shared static; do
  step "building the example with CMake, $linkage library"
  dir="$work/cmake-$linkage"
  cmake_app "$root/examples/echo_client" "$dir" -DZEKCORE_LINKAGE="$linkage"
  # The app compiles against zekcore's header alone: BoringSSL's headers would shadow
  # the system's OpenSSL for its own code.
  if grep -rq --include=flags.make /usr/include/android "$dir/CMakeFiles"; then
    echo "the CMake package hands the app BoringSSL's headers:" >&2
    grep -r --include=flags.make /usr/include/android "$dir/CMakeFiles" >&2
    exit 1
  fi
  examples+=("$dir/echo_client")
done

# An app that uses JsonCpp itself, as an IM app does, and finds its package before
# zekcore's in one directory and after it in another, zekcore's twice in one directory
# and again in a subdirectory, where the targets of its parent are there already.
step "building an app with JsonCpp of its own with CMake, static library"
src="$work/jsoncpp-app"
mkdir -p "$src/before/nested" "$src/after"
cat >"$src/app.cc" <<'EOF'
#include <json/json.h>
#include <stdio.h>
#include <zekcore/libzekcore.h>
int main(int argc, char**) {
  Json::Value params;
  params["connection_type"] = "kcp";
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), params);
  if (argc > 1)  // linked, not run: the core needs a server
    ConnectImServer(text.c_str());
  printf("%s\n", params["connection_type"].asCString());
}
EOF
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(jsoncpp_app LANGUAGES CXX)' \
  'add_subdirectory(before)' 'add_subdirectory(after)' >"$src/CMakeLists.txt"
# shellcheck disable=SC2016  # the variable is CMake's
link='target_link_libraries(${app} PRIVATE zekcore::zekcore JsonCpp::JsonCpp)'
find_zekcore='find_package(zekcore CONFIG REQUIRED COMPONENTS static)'
find_jsoncpp='find_package(jsoncpp CONFIG REQUIRED)'
# shellcheck disable=SC2016
printf '%s\n' 'set(app before)' "$find_jsoncpp" "$find_zekcore" "$find_zekcore" \
  'add_executable(${app} ../app.cc)' "$link" 'add_subdirectory(nested)' >"$src/before/CMakeLists.txt"
# shellcheck disable=SC2016
printf '%s\n' 'set(app nested)' "$find_zekcore" 'add_executable(${app} ../../app.cc)' "$link" \
  >"$src/before/nested/CMakeLists.txt"
# shellcheck disable=SC2016
printf '%s\n' 'set(app after)' "$find_zekcore" "$find_jsoncpp" 'add_executable(${app} ../app.cc)' \
  "$link" >"$src/after/CMakeLists.txt"
cmake_app "$src" "$work/jsoncpp-app-build"
for app in before before/nested after; do
  echo "    $app: $("$work/jsoncpp-app-build/$app/${app#*/}")"
done

# pkg-config with the installed .pc files alone.
pc() { PKG_CONFIG_PATH="$pcdir" pkg-config "$@"; }
# Fails unless the program $1 needs none of zekcore's shared libraries: it carries the
# archives.
carries_the_archives() {
  if readelf -d "$1" | grep -q 'NEEDED.*\[libzekcore'; then
    echo "$1 needs zekcore's shared libraries:" >&2
    readelf -d "$1" | grep NEEDED >&2
    exit 1
  fi
}
# zekcore.pc is the shared library's, zekcore_static.pc the archive's.
for linkage in shared static; do
  step "building the example with pkg-config, $linkage library"
  package=zekcore
  [ "$linkage" = static ] && package=zekcore_static
  dir="$work/pkg-config-$linkage"
  mkdir -p "$dir"
  # An app that uses the system's OpenSSL itself gets OpenSSL's headers, not BoringSSL's.
  printf '%s\n' '#include <openssl/opensslv.h>' '#include <zekcore/libzekcore.h>' \
    '#ifdef OPENSSL_IS_BORINGSSL' '#error BoringSSL headers in the app' '#endif' \
    'int main() { return 0; }' >"$dir/openssl_app.cc"
  # shellcheck disable=SC2046  # pkg-config's flags are separate words
  c++ -std=c++17 -fsyntax-only "$dir/openssl_app.cc" $(pc --cflags "$package")
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Werror "$root/examples/echo_client/echo_client.cc" \
    $(pc --cflags --libs "$package") -o "$dir/echo_client"
  examples+=("$dir/echo_client")

  # A C main with a small C++ layer, linked by gcc: the .pc files bring the C++ runtime
  # too, which gcc does not add (zekcore.pc in Libs: the app's C++ needs it directly).
  step "building the C app with pkg-config, $linkage library, linked by gcc"
  dir="$work/c-app-$linkage"
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Werror -c "$root/examples/c_app/zek_echo.cc" \
    $(pc --cflags "$package") -o "$dir/zek_echo.o"
  # shellcheck disable=SC2046
  gcc -Wall -Wextra -Werror "$root/examples/c_app/main.c" "$dir/zek_echo.o" \
    $(pc --libs "$package") -o "$dir/c_app"
  examples+=("$dir/c_app")
done

# Nothing of the package points an app at the Android BoringSSL: its headers would
# shadow the system's OpenSSL, its libraries clash with OpenSSL's in one process.
if grep -rl android "$pcdir/zekcore.pc" "$(dirname "$(find "$prefix" -name zekcoreConfig.cmake -print -quit)")"; then
  echo "the installed package names BoringSSL's folders" >&2
  exit 1
fi

# The apps that take the parameter text: the one that does TLS of its own with the
# system's OpenSSL, beside the core, and the one with names of its own that the core
# uses inside, which links the static library alone.
param_apps=()
for linkage in shared static; do
  step "building the OpenSSL app with CMake, $linkage library"
  dir="$work/openssl-cmake-$linkage"
  cmake_app "$root/examples/openssl_app" "$dir" -DZEKCORE_LINKAGE="$linkage"
  param_apps+=("$dir/openssl_app")
done
step "building the app with names of the core's own with CMake, static library"
dir="$work/clashing-cmake-static"
cmake_app "$root/examples/clashing_app" "$dir"
param_apps+=("$dir/clashing_app")
# Built with zekcore.pc's --static where the prefix holds the archive alone, as a
# distribution's package of the static library may.
step "building the app with names of the core's own with pkg-config --static, archive alone"
archive_only="$work/archive-only"
cp -r "$prefix/." "$archive_only/"
find "$archive_only" -name 'libzekcore*.so*' -delete
mkdir -p "$work/clashing-pkg-config-static"
# shellcheck disable=SC2046  # pkg-config's flags are separate words
c++ -std=c++17 -Wall -Wextra -Werror "$root/examples/clashing_app/clashing_app.cc" \
  $(PKG_CONFIG_PATH="${pcdir/#"$prefix"/"$archive_only"}" pkg-config --cflags --libs --static zekcore) \
  -o "$work/clashing-pkg-config-static/clashing_app"
param_apps+=("$work/clashing-pkg-config-static/clashing_app")
for linkage in shared static; do
  step "building the OpenSSL app with pkg-config, $linkage library"
  package=zekcore
  [ "$linkage" = static ] && package=zekcore_static
  mkdir -p "$work/openssl-pkg-config-$linkage"
  # shellcheck disable=SC2046  # pkg-config's flags are separate words
  c++ -std=c++17 -Wall -Wextra -Werror "$root/examples/openssl_app/openssl_app.cc" \
    $(pc --cflags --libs "$package") \
    $(pkg-config --cflags --libs openssl) -pthread \
    -o "$work/openssl-pkg-config-$linkage/openssl_app"
  param_apps+=("$work/openssl-pkg-config-$linkage/openssl_app")
done

# The app shown in the README, as a reader would copy it: its first C++ block.
step "building the README's app with pkg-config"
mkdir -p "$work/readme"
awk '/^```cpp$/ {inside = 1; next} /^```$/ {if (inside) exit} inside' "$root/README.md" \
  >"$work/readme/app.cc"
if [ ! -s "$work/readme/app.cc" ]; then
  echo "README.md shows no C++ app" >&2
  exit 1
fi
# shellcheck disable=SC2046  # pkg-config's flags are separate words
c++ -std=c++17 -Wall -Wextra -Werror "$work/readme/app.cc" $(pc --cflags --libs zekcore) \
  -o "$work/readme/app"

# The shared builds load the installed library; the static builds carry the core and
# need none of zekcore's shared libraries.
for app in "${examples[@]}" "${param_apps[@]}"; do
  case "$app" in
    *-static/*) carries_the_archives "$app" ;;
    *)
      loaded=$(ldd "$app" | awk '$1 ~ /^libzekcore\.so/ {print $3}')
      if [ "$(readlink -f "${loaded:-/nonexistent}")" != "$(readlink -f "$library.0")" ]; then
        echo "$app loads libzekcore from '${loaded}', expected '$library.0'" >&2
        exit 1
      fi
      ;;
  esac
done

# The facade, when it is built: an Objective-C app links its library (with the shared
# and with the static library, by CMake's component objc and by pkg-config) and gets
# Foundation's hooks for the core's threads with the class alone, so that the core's
# first thread object switches Foundation into multithreaded mode. Its CMake project is
# as the README has it: C and OBJC, C first so that CMake takes gcc for Objective-C too,
# or OBJC alone with gcc named; no C++, whose runtime the package brings.
if [ -n "$objc_library" ]; then
  mkdir -p "$work/facade"
  printf '%s\n' '#import <zekcore/zekcoreAdapter.h>' \
    'int main(void) {' \
    '  if ([NSThread isMultiThreaded]) return 2;' \
    '  ZEKCoreAdapter* adapter = [[ZEKCoreAdapter alloc] init];' \
    '  [adapter Initialize];' \
    '  BOOL multithreaded = [NSThread isMultiThreaded];' \
    '  for (int i = 0; i < 1; i++) /* C99 and later, as an app writes it */' \
    '    multithreaded = multithreaded && i == 0;' \
    '  [adapter release];' \
    '  return multithreaded ? 0 : 1;' \
    '}' >"$work/facade/facade_app.m"
  # shellcheck disable=SC2016  # the variables are CMake's
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(facade_app LANGUAGES ${LANGUAGES})' \
    'find_package(zekcore CONFIG REQUIRED COMPONENTS ${ZEKCORE_LINKAGE} objc)' \
    'add_executable(facade_app facade_app.m)' \
    'target_link_libraries(facade_app PRIVATE zekcore::objc)' >"$work/facade/CMakeLists.txt"
  facade_apps=()
  for linkage in shared static; do
    step "building an Objective-C app on the facade with CMake, C and OBJC, $linkage libraries"
    dir="$work/facade/cmake-$linkage"
    cmake_app "$work/facade" "$dir" -DLANGUAGES="C;OBJC" -DZEKCORE_LINKAGE="$linkage"
    facade_apps+=("$dir/facade_app")

    step "building an Objective-C app on the facade with pkg-config, $linkage libraries"
    package=zekcore_objc
    [ "$linkage" = static ] && package=zekcore_objc_static
    # shellcheck disable=SC2046  # pkg-config's flags are separate words
    # As the README has it: gcc's Objective-C is C89 unless a -std says otherwise.
    if ! gcc -std=gnu17 -x objective-c "$work/facade/facade_app.m" $(pc --cflags --libs "$package") \
      -o "$work/facade/pkg-config-$linkage" >"$work/facade/build.out" 2>&1; then
      cat "$work/facade/build.out" >&2
      exit 1
    fi
    facade_apps+=("$work/facade/pkg-config-$linkage")
  done
  step "building an Objective-C app on the facade with CMake, OBJC alone and gcc, static libraries"
  dir="$work/facade/cmake-objc-static"
  cmake_app "$work/facade" "$dir" -DLANGUAGES=OBJC -DCMAKE_OBJC_COMPILER=gcc -DZEKCORE_LINKAGE=static
  facade_apps+=("$dir/facade_app")
  # Left to choose, CMake takes clang for OBJC alone, which GCC's Objective-C runtime that
  # GNUstep uses here does not fit: the package then says what to do.
  step "configuring it with OBJC alone and CMake's choice of compiler"
  dir="$work/facade/cmake-objc-default"
  if ! cmake -S "$work/facade" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DLANGUAGES=OBJC \
    -DZEKCORE_LINKAGE=static >"$dir.out" 2>&1 && ! grep -q "CMAKE_OBJC_COMPILER=gcc" "$dir.out"; then
    echo "the package neither configured nor said which compiler to take:" >&2
    cat "$dir.out" >&2
    exit 1
  fi
  awk 'found && /^(See also|--)/ {exit} found && NF {print "  " $0} /Reason given by package/ {found = 1}' "$dir.out"
  for app in "${facade_apps[@]}"; do
    if [[ "$app" = *-static* ]]; then
      carries_the_archives "$app"
    fi
    step "running ${app#"$work"/}"
    # Without raw sockets the core's MTU probe gives up at once.
    if ! timeout 60 setpriv --inh-caps=-net_raw --bounding-set=-net_raw "$app" \
      >"$work/run.out" 2>&1; then
      echo "$app failed: Foundation was not switched into multithreaded mode, or it crashed" >&2
      cat "$work/run.out" >&2
      exit 1
    fi
  done
fi

step "starting the loopback echo server"
"$build/tools/demo/zekcore_echo_server" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/server.out")" -ge 3 ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the echo server did not start" >&2; exit 1; }
  sleep 0.1
done
kcp_port=$(awk '$1 == "kcp" {print $2}' "$work/server.out")
ws_port=$(awk '$1 == "websocket" {print $2}' "$work/server.out")
wss_port=$(awk '$1 == "wss" {print $2}' "$work/server.out")
if [ -z "$kcp_port" ] || [ -z "$ws_port" ] || [ -z "$wss_port" ]; then
  echo "the echo server printed no ports" >&2
  exit 1
fi

for example in "${examples[@]}"; do
  for transport in kcp websocket; do
    port=$kcp_port
    [ "$transport" = websocket ] && port=$ws_port
    step "running ${example#"$work"/} over $transport"
    if ! timeout 60 "${no_raw[@]}" "$example" "$transport" 127.0.0.1 "$port" >"$work/run.out" 2>&1; then
      cat "$work/run.out" >&2
      exit 1
    fi
    sed 's/^/    /' "$work/run.out"
  done
done
# The parameter text for a transport, "kcp", "websocket" or "wss", and an app's name.
params() {
  local type=$1 tls=""
  [ "$1" = wss ] && type=websocket tls=",\"tls\":\"enable\""
  printf '%s' "{\"connection_type\":\"$type\",\"server_ip\":\"127.0.0.1\"," \
    "\"server_port_kcp\":$kcp_port,\"server_port_ws\":$ws_port,\"server_port_wss\":$wss_port," \
    "\"account_id\":\"$2\",\"app_id\":\"$2\",\"device_type\":\"linux\"," \
    "\"token\":\"token\",\"deviceid\":\"$2-device\"$tls}"
}
# The README's app takes the parameter text; it sends one JSON text once connected and
# shows the echo.
for transport in kcp websocket wss; do
  step "running the README's app over $transport"
  if ! timeout 60 "${no_raw[@]}" "$work/readme/app" "$(params $transport readme)" >"$work/run.out" 2>&1 ||
    ! grep -qx 'message {"text":"hi"}' "$work/run.out"; then
    cat "$work/run.out" >&2
    exit 1
  fi
  sed 's/^/    /' "$work/run.out"
done
# The OpenSSL app takes the parameter text too, and does its own TLS before, during
# and after the session; the app with names of the core's own checks that it calls its
# own.
for app in "${param_apps[@]}"; do
  for transport in kcp websocket wss; do
    step "running ${app#"$work"/} over $transport"
    if ! timeout 60 "${no_raw[@]}" "$app" "$(params $transport "$(basename "$app")")" >"$work/run.out" 2>&1; then
      cat "$work/run.out" >&2
      exit 1
    fi
    grep '^own \|echoed' "$work/run.out" | sed 's/^/    /'
  done
done
step "the installed package works"
