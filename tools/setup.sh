#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need that this Debian machine
# lacks, and makes the German locale the tests read JSON in. Quiet and quick when
# everything is there.
set -euo pipefail

packages=(
  g++ cmake pkg-config make
  libjsoncpp-dev
  libssl-dev
  android-libboringssl-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  gobjc++ libgnustep-base-dev
  openssl
  iproute2
  clang libclang-rt-14-dev
  locales
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# An app may set a locale whose numbers read otherwise ("1.234,5"); the tests check that
# nothing the core reads changes with it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "setup: making the locale de_DE.UTF-8"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
