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

// A packet being sealed: its length field, padding length and random padding are
// written, and room is left for the payload and `tagBytes` of tag. The payload is not
// copied in: the cipher encrypts it from where it lies into that room (ForEachBodyPiece).
struct PacketFrame {
  std::uint8_t* start;  // the length field
  std::uint32_t packetLength;
  std::uint8_t padLength;
};
PacketFrame FramePacket(std::span<const ByteView> payload, std::size_t blockSize,
                        bool lengthCovered, ByteBuffer& out, std::size_t tagBytes = 0);

// Calls `piece(to, from, n)` for the packet's body after the length field, in order:
// the padding length byte (in place), each payload part from where it lies to its
// place in the packet, and the padding (in place). A stream cipher that encrypts each
// piece in turn produces the same bytes as one pass over a copied body.
template <class Piece>
void ForEachBodyPiece(const PacketFrame& frame, std::span<const ByteView> payload, Piece&& piece) {
  std::uint8_t* at = frame.start + 4;
  piece(at, at, 1);
  ++at;
  for (auto part : payload) {
    if (!part.empty()) piece(at, part.data(), part.size());
    at += part.size();
  }
  piece(at, at, frame.padLength);
}

util::Error MacFailure();

}  // namespace vorn::ssh
