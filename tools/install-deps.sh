#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine.
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev python3 python3-pytest python3-pytest-xdist
      python3-pyftpdlib python3-openssl vsftpd curl lftp libcurl4-openssl-dev libssl-dev
      openssl wget strace tcpdump clang libclang-rt-14-dev dpkg-dev groff-base)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
