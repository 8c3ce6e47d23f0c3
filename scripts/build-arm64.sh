#!/bin/sh
# Builds kerv-agent for arm64 on a Debian 12 amd64 machine (as root), runs its unit tests and fuzz
# replays under emulation and makes build-arm64/kerv-agent_<version>_arm64.deb.
#   1. Installs what is missing: Debian's cross toolchain, qemu-user-static, mmdebstrap.
#   2. Extracts an arm64 sysroot of the agent's -dev packages into build-arm64/sysroot with
#      mmdebstrap (no arm64 program runs, nothing arm64 is installed into the host: the arm64 -dev
#      packages of simdjson, yaml-cpp and prometheus-cpp cannot stand beside the amd64 ones, and
#      apt would remove those). A second run reuses it while the package list is the same.
#   3. The "release-arm64" preset (cmake/arm64-toolchain.cmake): the agent, the unit tests and the
#      fuzz replays; ctest runs them through qemu-aarch64-static with the sysroot as their root.
#      The end-to-end tests, the demo and the benchmarks are amd64-only.
#   4. The package, with its library dependencies read from the arm64 packages' shlibs files
#      (dpkg-shlibdeps only knows the host's packages).
# Environment: JOBS sets parallel build and test jobs (default nproc).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
out="$root/build-arm64"
sysroot="$out/sysroot"

# The arm64 packages the build links or includes, and the C++ runtime of the cross compiler's
# version; their dependencies come along.
SYSROOT_PACKAGES="libsqlite3-dev libcurl4-openssl-dev libsimdjson-dev libyaml-cpp-dev \
libcpp-httplib-dev libsodium-dev libre2-dev libfmt-dev libsystemd-dev libboost1.81-dev libssl-dev \
prometheus-cpp-dev libgtest-dev libgmock-dev libstdc++-12-dev"

elapsed() {  # start time in seconds since the epoch
  echo "$(($(date +%s) - $1)) s"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "build-arm64: run as root (it installs packages and extracts a sysroot)" >&2
  exit 1
fi
"$root/scripts/install-deps.sh" test g++-aarch64-linux-gnu binutils-aarch64-linux-gnu \
  qemu-user-static mmdebstrap dpkg-dev

started=$(date +%s)
wanted="$(echo "$SYSROOT_PACKAGES" | tr -s ' ' '\n' | sort | tr '\n' ' ')"
if [ -f "$sysroot/.kerv-packages" ] && [ "$(cat "$sysroot/.kerv-packages")" = "$wanted" ]; then
  echo "build-arm64: reusing the sysroot in $sysroot" >&2
else
  rm -rf "$sysroot" "$sysroot.new"
  mkdir -p "$out"
  # The downloaded packages are kept: their shlibs files give the package's dependencies.
  mmdebstrap --variant=extract --arch=arm64 --skip=cleanup/apt/cache \
    --include="$(echo "$SYSROOT_PACKAGES" | tr -s ' ' ',')" bookworm "$sysroot.new"
  # Some -dev links point at absolute paths (libm.so -> /lib/aarch64-linux-gnu/libm.so.6), which
  # would name the host's amd64 files: make them relative, inside the sysroot.
  find "$sysroot.new/usr" "$sysroot.new/lib" -type l -lname '/*' | while read -r link; do
    target="$(readlink "$link")"
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.new$target")" "$link"
  done
  echo "$wanted" >"$sysroot.new/.kerv-packages"
  mv "$sysroot.new" "$sysroot"
  echo "build-arm64: sysroot extracted in $(elapsed "$started")" >&2
fi

started=$(date +%s)
cmake --preset release-arm64 -S "$root" >/dev/null
cmake --build "$out" -j "$jobs"
echo "build-arm64: build took $(elapsed "$started")" >&2

started=$(date +%s)
(cd "$root" && ctest --preset release-arm64 -j "$jobs")
echo "build-arm64: tests under qemu took $(elapsed "$started")" >&2

# Depends: each shared library the binary names (NEEDED) is looked up in the shlibs files of the
# arm64 packages the sysroot came from ("<name> <version> <dependency>", the soname being
# <name>.so.<version> or <name>-<version>.so), as dpkg-shlibdeps does with the host's database.
shlibs="$out/arm64.shlibs"
: >"$shlibs"
for deb in "$sysroot"/var/cache/apt/archives/*.deb; do
  dpkg-deb -I "$deb" shlibs 2>/dev/null | grep -v '^udeb:' >>"$shlibs" || true
done
libs=""
for soname in $(aarch64-linux-gnu-objdump -p "$out/kerv-agent" | awk '$1 == "NEEDED" { print $2 }'); do
  dep="$(awk -v so="$soname" '{
      name = $1; ver = $2
      if (so == name ".so." ver || so == name "-" ver ".so") {
        $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit
      }
    }' "$shlibs")"
  if [ -z "$dep" ]; then
    echo "build-arm64: no arm64 package found for $soname" >&2
    exit 1
  fi
  libs="$libs$dep
"
done
libs="$(printf '%s' "$libs" | sort -u | paste -sd, - | sed 's/,/, /g')"
# The hand-written part (the programs the agent runs) is the one CMakeLists.txt sets.
own="$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$out/CPackConfig.cmake")"
depends="$libs${own:+, $own}"

(cd "$out" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
  -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends" >/dev/null)
deb="$(ls "$out"/kerv-agent_*_arm64.deb)"
echo "build-arm64: Depends: $(dpkg-deb -f "$deb" Depends)" >&2
echo "build-arm64: package: $deb"
