#!/usr/bin/env bash
# Builds the fuzz targets of the records and parsers that read outside input (the page's
# requests, the validator and URL parsers, the stored credentials, DNS answers, the API's
# JSON records, PROXY headers) into OUTDIR (default: build-fuzz).
#
# As for the SSH targets (tests/ssh/fuzz/build.sh): clang 14 cannot compile std::expected
# against libstdc++ 12, so g++ builds them with ASan + UBSan and trace-pc/trace-cmp
# coverage, linked with LLVM's libFuzzer through the SSH targets' coverage shim.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj"
fuzzer="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$fuzzer" ]; then
  echo "libFuzzer not found (install libclang-rt-14-dev)" >&2
  exit 1
fi
common=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
  -DVORN_BUILD_VERSION='"v0.5.0"' -DVORN_BUILD_SERVICE_ADDR='"https://vorn.example"'
  -I"$root/src" -Wno-mismatched-new-delete)
# The network watcher in src/net is built on GIO; no target reaches it, but it compiles
# with the rest of the folder.
read -r -a gio_flags <<<"$(pkg-config --cflags gio-2.0)"
common+=("${gio_flags[@]}")
cover=(-fsanitize-coverage=trace-pc,trace-cmp)
cxx=(g++)
if command -v ccache >/dev/null; then
  cxx=(ccache g++)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

objects=()
pending=()
build_obj() {  # source, extra flags...
  local src="$1"; shift
  local obj="$out/obj/$(echo "${src#$root/}" | tr '/' '_').o"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] ||
     [ -n "$(find "$root/src" -name '*.h' -newer "$obj" -print -quit)" ]; then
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

# The code under test carries coverage; the helpers it stands on do not. Everything goes
# into one archive, so each target links only what it reaches.
for dir in api validator helperapi proxyproto net; do
  for src in "$root"/src/$dir/*.cpp; do build_obj "$src" "${cover[@]}"; done
done
build_obj "$root/src/session/credentials.cpp" "${cover[@]}"
for src in "$root"/src/util/*.cpp; do build_obj "$src"; done
lib=("${objects[@]}")
objects=()
build_obj "$root/tests/ssh/fuzz/coverage_shim.cpp"
build_obj "$root/tests/fuzz/float_compare_shim.cpp"
shims=("${objects[@]}")
targets=(fuzz_page_requests fuzz_validator_urls fuzz_credentials fuzz_dns_answer fuzz_api_records
  fuzz_proxy_header)
objects=()
for target in "${targets[@]}"; do build_obj "$root/tests/fuzz/$target.cpp" "${cover[@]}"; done
mains=("${objects[@]}")
wait_objects
rm -f "$out/libvorn_fuzz.a"
ar rcs "$out/libvorn_fuzz.a" "${lib[@]}"
for i in "${!targets[@]}"; do
  g++ "${common[@]}" "${mains[$i]}" "${shims[@]}" "$out/libvorn_fuzz.a" -Wl,--allow-multiple-definition \
    "$fuzzer" -lre2 -lcurl -lcares -lssl -lcrypto -lfmt -lpthread -o "$out/${targets[$i]}"
done
echo "$out"
