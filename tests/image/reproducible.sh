#!/usr/bin/env bash
# Builds the launcher twice from copies of the sources in two different
# folders, with different build folders, and requires byte-identical
# images: no timestamp, no build path and no other varying input.
set -euo pipefail
source_root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

build_copy() {
  local sources="$1" build="$2"
  mkdir -p "$sources"
  (cd "$source_root" && tar cf - CMakeLists.txt CMakePresets.json cmake launcher resources tests bench fuzz) |
    tar xf - -C "$sources"
  cmake -S "$sources" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$sources/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
  cmake --build "$build" --target Quenlow >/dev/null
}

build_copy "$work/a/src" "$work/a/build"
build_copy "$work/second copy/with a longer path/src" "$work/b"
first="$work/a/build/launcher/Quenlow.exe"
second="$work/b/launcher/Quenlow.exe"
if cmp "$first" "$second"; then
  echo "identical: $(sha256sum <"$first" | cut -c1-16)… ($(stat -c %s "$first") bytes)"
else
  echo "the two builds differ" >&2
  exit 1
fi
