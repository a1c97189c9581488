#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package build/kestrune_<version>_<arch>.deb from a Release build in
# build-package/ (Debian's hardening flags with bindnow, programs stripped as Debian strips
# them, dependencies worked out from the programs by dpkg-shlibdeps), then checks it with
# lintian: an error or warning, or one of the notes Kestrune keeps clear of, fails it.
#   bash scripts/package.sh            # as root on Debian 12 (installs what it uses)
# (no tests or benchmarks are built, so GoogleTest, Google Benchmark and Qt Test are not used)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-package}
jobs=${JOBS:-$(nproc)}

# The build packages, dpkg-dev (dpkg-buildflags, dpkg-shlibdeps), binutils (strip), lintian.
bash scripts/install-deps.sh package
for tool in dpkg-buildflags dpkg-shlibdeps strip lintian; do
  command -v "$tool" >/dev/null || {
    echo "package.sh: $tool is not installed (scripts/install-deps.sh package installs it)" >&2
    exit 1
  }
done

# Debian's compiler and linker flags for packages: stack protector, fortify, format checks,
# relro and now (bindnow is in "+all"), position-independent programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS"
case " $LDFLAGS " in *" -Wl,-z,now "*) ;; *)
  echo "package.sh: dpkg-buildflags gave no -Wl,-z,now" >&2
  exit 1
  ;;
esac
# Given on the command line: CMake reads CXXFLAGS and LDFLAGS only when it first configures.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_C_FLAGS="$CFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF -DKESTRUNE_WERROR=ON
cmake --build "$build" -j"$jobs"
rm -f "$build"/cpack/kestrune_*.deb
(cd "$build" && cpack -G DEB -B "$root/$build/cpack")

mkdir -p build
deb=$(ls -t "$build"/cpack/kestrune_*.deb | head -1)
rm -f build/kestrune_*.deb
cp "$deb" build/
deb=build/$(basename "$deb")
echo "Package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

# lintian: errors and warnings fail; so do the notes on hardening, stripping and spelling.
bash scripts/lint-package.sh "$deb"
