# Debian packages the project needs, and a function that installs the missing ones.
# Sourced by run.sh and test.sh.

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config ca-certificates libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libcli11-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  openssl clang-format parallel libbenchmark-dev tzdata chromium fonts-dejavu-core sqlite3)
# The asan build and the fuzz targets: clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# ensure_packages <package>...: installs what is missing (as root), or names it and fails.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "perpsweep needs these Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  for p in "${missing[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "package $p did not install" >&2
      return 1
    fi
  done
  local tool
  for tool in cmake ninja g++ pkg-config; do
    command -v "$tool" >/dev/null || { echo "$tool is missing after installing" >&2; return 1; }
  done
}
