#pragma once

// Constructors of the concrete packet ciphers; internal to the ssh library.

#include <memory>

#include "ssh/packet_cipher.h"

namespace vorn::ssh {

util::Result<std::unique_ptr<PacketCipher>> NewAesGcmCipher(const Bytes& key, const Bytes& iv,
                                                            bool sealing);
util::Result<std::unique_ptr<PacketCipher>> NewChachaPolyCipher(const Bytes& key);
util::Result<std::unique_ptr<PacketCipher>> NewAesCtrHmacCipher(const Bytes& key, const Bytes& iv,
                                                                const Bytes& macKey,
                                                                bool encryptThenMac, bool sealing);

// Appends length, padding length, payload and random padding plus `tagBytes` of room
// for a tag; returns the start of the packet. Nothing is encrypted yet.
std::uint8_t* WritePlaintextPacket(std::span<const ByteView> payload, std::size_t blockSize,
                                   bool lengthCovered, ByteBuffer& out, std::size_t tagBytes = 0);

util::Error MacFailure();

}  // namespace vorn::ssh
