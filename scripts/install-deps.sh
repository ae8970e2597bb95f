#!/bin/sh
# Installs the Debian 12 packages the build and the tests need, when any is
# missing. Runs as root (CI) or through sudo.
set -eu
PKGS="cmake ninja-build g++ gcc clang libclang-rt-14-dev googletest libgtest-dev
libbenchmark-dev libcli11-dev pkg-config binutils python3 file
g++-mipsel-linux-gnu gcc-mipsel-linux-gnu qemu-user
qemu-system-x86 qemu-system-mips linux-image-amd64 linux-headers-amd64
busybox-static cpio kmod dkms linux-kbuild-6.1
dpkg-dev lintian debootstrap
linux-source-6.1 bc flex bison libelf-dev libssl-dev patch xz-utils
tshark clang-format
mosquitto mosquitto-clients libmosquitto-dev
lua5.1 liblua5.1-0-dev python3-dev python3-pytest python3-venv python3-pip
dbus libdbus-1-dev libjson-c-dev
openssl"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether plain users may capture; the answer is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
