#!/usr/bin/env bash
# Builds the SSH fuzz targets into OUTDIR (default: build-fuzz-ssh).
#
# The library needs std::expected, which clang 14 cannot compile against libstdc++
# 12, so the targets are built with g++ (ASan + UBSan, trace-pc/trace-cmp coverage,
# linked with LLVM's libFuzzer; coverage_shim.cpp turns the trace-pc calls into
# the counters libFuzzer reads (trace-cmp it understands itself).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
out="${1:-$root/build-fuzz-ssh}"
mkdir -p "$out/obj"
fuzzer="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$fuzzer" ]; then
  echo "libFuzzer not found (install libclang-rt-14-dev)" >&2
  exit 1
fi
common=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
  -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC
  -DVORN_BUILD_VERSION='"v0.5.0"' -DVORN_BUILD_SERVICE_ADDR='"https://vorn.example"'
  -I"$root/src" -Wno-mismatched-new-delete)
cover=(-fsanitize-coverage=trace-pc,trace-cmp)
# A fresh clone compiles every object again; the compiler cache (see scripts/build.sh)
# makes that a copy when the sources are known.
cxx=(g++)
if command -v ccache >/dev/null; then
  cxx=(ccache g++)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

# Objects compile in the background, as many at a time as there are cores.
objects=()
pending=()
build_obj() {  # source, extra flags...
  local src="$1"; shift
  local obj="$out/obj/$(echo "${src#$root/}" | tr '/' '_').o"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src/ssh" "$root/src/util" -name '*.h' -newer "$obj" -print -quit)" ]; then
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n; done
    "${cxx[@]}" "${common[@]}" "$@" -c "$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj" &
    pending+=($!)
  fi
  objects+=("$obj")
}
wait_objects() {
  for pid in "${pending[@]}"; do wait "$pid"; done
  pending=()
}
for src in "$root"/src/ssh/*.cpp; do
  [ "$(basename "$src")" = forward_main.cpp ] && continue
  build_obj "$src" "${cover[@]}"
done
for src in "$root"/src/util/*.cpp; do build_obj "$src"; done
lib=("${objects[@]}")
objects=()
build_obj "$root/tests/ssh/fuzz/coverage_shim.cpp"
shim="${objects[0]}"
targets=(fuzz_packet fuzz_transport fuzz_connection fuzz_host_key)
objects=()
for target in "${targets[@]}"; do build_obj "$root/tests/ssh/fuzz/$target.cpp" "${cover[@]}"; done
mains=("${objects[@]}")
wait_objects
for i in "${!targets[@]}"; do
  g++ "${common[@]}" "${mains[$i]}" "${lib[@]}" "$shim" -Wl,--allow-multiple-definition "$fuzzer" -lssl -lcrypto -lfmt -lpthread -o "$out/${targets[$i]}"
done
echo "$out"
