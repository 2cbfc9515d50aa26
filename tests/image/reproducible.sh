#!/usr/bin/env bash
# Builds the launcher twice from copies of the sources in two different
# folders, with different build folders, and requires byte-identical
# images: no timestamp, no build path and no other varying input.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

build_copy() {
  copy_sources "$1"
  build_launcher "$1" "$2"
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
