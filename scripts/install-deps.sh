#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what Kestrune needs to build, run and test on Debian 12 (run as root).
# "runtime" installs the build and run packages; "test" adds the fixture makers and peers;
# "package" adds what scripts/package.sh uses to make and check the Debian package;
# "check-package" what scripts/check-package.sh uses to try it in a fresh Debian 12.
set -euo pipefail
what=${1:-runtime}
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

build_pkgs=(cmake g++ make pkg-config git ca-certificates
  libblkid-dev libudev-dev libcli11-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libbenchmark-dev zlib1g-dev libewf-dev libssl-dev
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libqt6opengl6-dev libxkbcommon-dev qt6-svg-dev
  libqt6svg6 qt6-image-formats-plugins libpoppler-qt6-dev libarchive-dev libraw-dev
  dosfstools mtools xz-utils dpkg-dev file bash-completion)
test_pkgs=(libreoffice-writer-nogui ntfs-3g exfatprogs exfat-fuse fdisk sleuthkit testdisk zip unzip p7zip-full gcab
  imagemagick libjpeg-turbo-progs ghostscript ffmpeg sox sqlite3 python3 python3-midiutil
  fonts-dejavu-core fonts-wqy-microhei dbus-daemon e2fsprogs ewf-tools libxml2-utils clang-14 libclang-rt-14-dev clang-format strace xxd time
  xvfb xauth desktop-file-utils appstream shared-mime-info man-db python3-fusepy fuse3 gddrescue)

# dpkg-buildflags and dpkg-shlibdeps come with dpkg-dev, strip with binutils.
package_pkgs=(dpkg-dev binutils lintian)
check_package_pkgs=(debootstrap dosfstools mtools mount util-linux)

case "$what" in
  runtime) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  package) pkgs=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
  check-package) pkgs=("${check_package_pkgs[@]}") ;;
  *)
    echo "usage: install-deps.sh [runtime|test|package|check-package]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
