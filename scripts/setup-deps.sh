#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Skips everything when all of them are present, so repeated runs are quick.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config bison
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
  libsdl2-dev libx11-dev libxcb1-dev libgles-dev libegl-dev libgl1-mesa-dri libegl-mesa0
  libpng-dev zlib1g-dev libgif-dev libjpeg62-turbo-dev libpixman-1-dev
  libflac-dev libogg-dev libvorbis-dev libmpg123-dev
  libjack-jackd2-dev libasound2-dev
  python3 python3-numpy python3-scipy
  sox flac vorbis-tools mpg123 lame imagemagick libjpeg-turbo-progs jackd2
  cmt ladspa-sdk
  libaubio-dev aubio-tools rubberband-cli
  fluidsynth fluid-soundfont-gm midicsv
  valgrind xvfb xdotool xclip x11-utils x11-xserver-utils x11-xkb-utils openbox xterm curl pngcheck gifsicle wrk lld
  chromium
  clang-format
  lua5.4 luajit
  libopenmpt-dev openmpt123
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
