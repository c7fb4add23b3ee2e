// PROXY protocol headers (versions 1 and 2) at the start of a forwarded stream. A header
// that parses must be written out (`Format`) as bytes that parse to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxyproto/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::proxyproto;
  const Bytes input(data, data + size);
  auto parsed = ParseHeader(input);
  if (!parsed || !*parsed) return 0;
  if ((*parsed)->length > size) std::abort();
  const Bytes written = (*parsed)->header.Format();
  auto again = ParseHeader(written);
  if (!again || !*again || (*again)->length != written.size()) std::abort();
  if (!((*again)->header == (*parsed)->header)) std::abort();
  return 0;
}
