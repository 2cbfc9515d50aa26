# Shared by the project's scripts: sourced, never run.

QUENLOW_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

fail() {
  echo "error: $*" >&2
  exit 1
}

# Installs the named Debian packages that are not installed yet. Runs
# apt-get update once per machine first, as a fresh machine's package
# lists may be empty or old.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || fail "missing packages (${missing[*]}); run as root or install them"
  echo "installing: ${missing[*]}"
  if [ ! -e /var/lib/apt/periodic/quenlow-updated ]; then
    apt-get update -qq
    mkdir -p /var/lib/apt/periodic && touch /var/lib/apt/periodic/quenlow-updated
  fi
  # With recommends: libwine only recommends the fonts (fonts-wine) and the
  # X libraries (libxrender1, libxrandr2, ...) that message boxes are drawn
  # with, and the suite is proven with them installed.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# What every build needs: CMake, the native compiler and the cross toolchain.
BUILD_PACKAGES=(cmake make g++ g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 icoutils)

# What the tests add: GoogleTest for the host and, built from its sources,
# for Windows; Wine on an Xvfb display; a PE reader for the image checks.
TEST_PACKAGES=(libgtest-dev googletest wine64 xvfb xauth python3 python3-pefile)

# The fuzz targets: clang with its sanitizer and libFuzzer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev python3)
