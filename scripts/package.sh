#!/usr/bin/env bash
# Builds the Debian package build/kestrune_<version>_<arch>.deb from a Release build in
# build-package/ (Debian's hardening flags, programs stripped, dependencies worked out from the
# programs by dpkg-shlibdeps), then checks it with lintian when lintian is there.
#   bash scripts/package.sh            # needs the build packages of scripts/install-deps.sh
# (no tests or benchmarks are built, so GoogleTest, Google Benchmark and Qt Test are not used)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-package}
jobs=${JOBS:-$(nproc)}

# Debian's compiler and linker flags for packages (stack protector, fortify, relro, now).
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF -DKESTRUNE_WERROR=ON
cmake --build "$build" -j"$jobs"
(cd "$build" && cpack -G DEB -B "$root/$build/cpack")

mkdir -p build
deb=$(ls -t "$build"/cpack/kestrune_*.deb | head -1)
cp "$deb" build/
deb=build/$(basename "$deb")
echo "Package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
if command -v lintian >/dev/null; then
  # Errors fail the build; warnings are shown.
  lintian --fail-on error --tag-display-limit 0 "$deb"
fi
