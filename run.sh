#!/usr/bin/env bash
# Installs what is missing, builds the converter, and converts MODEL in the
# current directory: ./run.sh MODEL [options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S "$here" -B "$here/build/run" -DCMAKE_BUILD_TYPE=Release -DVEXALOOM_TESTS=OFF >/dev/null
cmake --build "$here/build/run" -j"$(nproc)" --target vexaloom >/dev/null
exec "$here/build/run/converter/vexaloom" "$@"
