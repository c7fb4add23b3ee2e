#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::proxyproto::wire {

// The twelve bytes every version 2 header begins with.
inline constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                              0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
inline constexpr std::size_t kV2FixedLength = 16;
inline constexpr std::size_t kUnixPathLength = 108;

// Size of the address block of each family in a version 2 header.
inline constexpr std::size_t kInetBlock = 12;
inline constexpr std::size_t kInet6Block = 36;
inline constexpr std::size_t kUnixBlock = 2 * kUnixPathLength;

}  // namespace vorn::proxyproto::wire
