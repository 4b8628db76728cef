# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages given as
# arguments that are not installed yet (apt-get, as root or through sudo).
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# zlib1g-dev: Assimp's CMake package links zlib's development library, which
# libassimp-dev does not pull in; the FBX reader inflates arrays with it too.
BUILD_PACKAGES=(cmake make g++ libassimp-dev zlib1g-dev)
