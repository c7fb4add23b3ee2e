#!/usr/bin/env bash
# Builds the forwarding tool and the Go helpers, then runs the benchmark and
# prints one table. Needs root (it creates a throwaway local user for sshd).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 vorn-ssh-forward >/dev/null
mkdir -p "$build/go"
(cd "$root/bench/gohelper" && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$build/go/cache" \
  go build -o "$build/go/gohelper" .)
exec python3 "$root/bench/bench.py" --tool "$build/src/ssh/vorn-ssh-forward" --gohelper "$build/go/gohelper" "$@"
