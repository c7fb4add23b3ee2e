#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ssh/byte_buffer.h"
#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh {

// Largest packet this layer sends or accepts (length field value), well above the
// 32 KiB channel packets plus headers that either side uses.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

// One direction of the binary packet protocol (RFC 4253 section 6) under one set of
// keys. Opening works in place on the receive buffer so that no byte of a packet is
// copied before it reaches its consumer.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Bytes at the start of a packet needed to learn its length.
  virtual std::size_t LengthBytes() const = 0;
  virtual std::size_t MacBytes() const = 0;

  // Reads the length field from the first LengthBytes() bytes; called once per
  // packet (it may decrypt those bytes in place). The result is checked against
  // kMaxPacketLength and the cipher's block alignment.
  virtual util::Result<std::uint32_t> DecryptLength(std::uint32_t seq, std::uint8_t* head) = 0;

  // Authenticates and decrypts a whole packet in place. `packet` points at the length
  // field; `packetLength` bytes follow it, then MacBytes() of tag.
  virtual util::Status Open(std::uint32_t seq, std::uint8_t* packet,
                            std::uint32_t packetLength) = 0;

  // Appends one packet whose payload is the concatenation of `payload` to `out`.
  virtual void Seal(std::uint32_t seq, std::span<const ByteView> payload, ByteBuffer& out) = 0;
};

// Keys for one direction, cut from the exchange's derived material.
struct DirectionKeys {
  Bytes iv;
  Bytes key;
  Bytes macKey;
};

struct CipherInfo {
  std::size_t keySize;
  std::size_t ivSize;
  bool aead;  // true when the cipher authenticates itself and no MAC is negotiated
  // Bytes one set of keys may carry in one direction before they are renewed.
  std::uint64_t rekeyBytes;
};

struct MacInfo {
  std::size_t keySize;
  bool encryptThenMac;
};

// Null when the name is not one this layer implements.
const CipherInfo* FindCipher(std::string_view name);
const MacInfo* FindMac(std::string_view name);

// The cipher in force before the first key exchange: no encryption, no MAC.
std::unique_ptr<PacketCipher> NewPlainCipher();

// A cipher for `cipherName` (with `macName` unless the cipher is an AEAD) keyed with
// `keys`; `sealing` picks the direction.
util::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipherName,
                                                            std::string_view macName,
                                                            const DirectionKeys& keys,
                                                            bool sealing);

// Padding length for a payload so that the covered bytes fill whole blocks, at least 4.
std::uint8_t PaddingFor(std::size_t payloadLength, std::size_t blockSize, bool lengthCovered);

// Fills padding bytes from a pooled random source.
void FillRandomPadding(std::uint8_t* out, std::size_t n);

}  // namespace vorn::ssh
