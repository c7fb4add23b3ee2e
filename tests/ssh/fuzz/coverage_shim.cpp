// g++ emits __sanitizer_cov_trace_pc calls but not the inline counters that
// libFuzzer reads (and libFuzzer's own trace_pc only aborts). This shim, linked
// ahead of libFuzzer, hashes every call site into a counter table that libFuzzer
// registers as one module, so the fuzzer still sees new edges. Built without
// coverage itself.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {
constexpr std::size_t kSlots = 1 << 16;
std::uint8_t counters[kSlots];
std::uintptr_t pcTable[2 * kSlots];

__attribute__((constructor)) void RegisterCounters() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    pcTable[2 * i] = i + 1;
    pcTable[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
}
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = counters[(pc ^ (pc >> 15)) & (kSlots - 1)];
  if (c != 255) ++c;
}
