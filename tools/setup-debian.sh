#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, only where it is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ python3
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth libgl1-mesa-dri mesa-vulkan-drivers libasound2-plugins
  glslang-tools googletest libxbyak-dev lua5.1 bison flex
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The compatibility shader compiler (runtime/d3d/compat) builds from vkd3d-shader in the Wine 10
# source package of Debian's next release: fetched once through a private apt configuration with
# that suite's deb-src line (the machine's own sources stay as they are), checked by apt against
# the signed index, and unpacked into the build folder. The sources are never committed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="${KV_BUILD_DIR:-$root/build}/_deps"
wine_src="$deps/wine-10.0"
if [ ! -f "$wine_src/.kv-unpacked" ]; then
  apt_dir="$deps/apt-wine-source"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d" \
           "$apt_dir/preferences.d" "$apt_dir/download"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    >"$apt_dir/sources.list"
  cat >"$apt_dir/apt.conf" <<CONF
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$apt_dir";
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/preferences.d";
APT::Sandbox::User "root";
CONF
  echo "setup: fetching the Wine 10 source package for the compatibility shader compiler"
  APT_CONFIG="$apt_dir/apt.conf" apt-get update -qq
  (cd "$apt_dir/download" && APT_CONFIG="$apt_dir/apt.conf" apt-get source -qq --download-only wine)
  rm -rf "$wine_src"
  mkdir -p "$wine_src"
  tar -xJf "$apt_dir"/download/wine_10.0*.orig.tar.xz -C "$wine_src" --strip-components=1 \
      --wildcards 'wine-10.0/libs/vkd3d/*' 'wine-10.0/include/wine/*'
  touch "$wine_src/.kv-unpacked"
  rm -rf "$apt_dir/download"
fi
