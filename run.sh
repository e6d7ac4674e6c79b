#!/usr/bin/env bash
# Builds nexconvert (installing what is missing) and runs it with the given arguments.
# Without arguments it converts the bundled sample cache into out/sample/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/setup.sh" release >&2
bin="$root/build/release"
if [ $# -gt 0 ]; then
  exec "$bin/converter/nexconvert" "$@"
fi
exec "$root/scripts/demo.sh" "$bin"
