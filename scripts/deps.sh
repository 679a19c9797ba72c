#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/deps.sh [build|test]
set -euo pipefail
what=${1:-build}
pkgs=(cmake g++ make libgtest-dev libgmock-dev)
if [ "$what" = test ]; then
  pkgs+=(clang libclang-rt-14-dev gzip)
  # The manual is checked with groff; the Debian package is built with dpkg-dev.
  pkgs+=(groff-base dpkg-dev)
  # The count of disk waits per output is taken with strace.
  pkgs+=(strace)
  # The PC stubs and their tests: assembler, 8086 emulator, DOS, C compiler.
  pkgs+=(nasm libunicorn-dev dosbox bcc)
  # The 68000 stubs and their test programs: binutils for the 68000.
  pkgs+=(binutils-m68k-linux-gnu)
  # The C test programs for the ST and the Amiga: a C compiler for the 68000.
  pkgs+=(gcc-m68k-linux-gnu)
  # The Atari ST programs run on an emulated ST.
  pkgs+=(hatari)
  # The Amiga programs run on an emulated Amiga, headless under Xvfb.
  pkgs+=(fs-uae xvfb xauth libgl1-mesa-dri)
  # The size report's page is opened in a real browser.
  pkgs+=(chromium python3)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
