#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/algorithms.h"
#include "ssh/async.h"
#include "ssh/byte_buffer.h"
#include "ssh/kex.h"
#include "ssh/packet_cipher.h"
#include "util/error.h"

namespace vorn::ssh {

// Queued bytes beyond which bulk senders wait for the socket.
inline constexpr std::size_t kSendHighWater = 1024 * 1024;

struct TransportConfig {
  std::string clientVersion;    // identification line without CR LF
  Algorithms algorithms;        // resolved preference lists
  std::vector<Bytes> hostKeys;  // accepted host key blobs
  std::string hostName;         // for error texts only
  // Unset: the byte limit that suits each direction's negotiated cipher.
  std::optional<std::uint64_t> rekeyBytes;
  std::chrono::steady_clock::duration rekeyInterval = std::chrono::hours(1);
};

// Receives the messages above the transport layer, on the transport's executor.
class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  // `payload` lives only for the call.
  virtual void OnMessage(ByteView payload) = 0;
  virtual void OnTransportClosed(const util::Error& reason) = 0;
};

// The SSH transport layer (RFC 4253) over one TCP connection: version exchange,
// binary packets, key exchange and rekeying in either direction. One reader
// coroutine decrypts packets in place and hands them to the handler without waiting;
// one writer coroutine flushes sealed packets in batches. Messages sent during a key
// exchange are held and go out, in order, once the new keys are in force.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(asio::ip::tcp::socket socket, TransportConfig config);
  ~Transport();

  void SetHandler(TransportHandler* handler) { handler_ = handler; }

  // Version exchange and the first key exchange; starts the reader and writer.
  asio::awaitable<util::Status> Start();

  // Queues one message (its parts concatenated). Never waits; after Close it does nothing.
  void Send(std::span<const ByteView> parts);
  void Send(ByteView payload) { Send(std::span<const ByteView>(&payload, 1)); }

  // Waits until no key exchange holds messages back and the send queue is below its
  // high-water mark; bulk senders call it before each packet.
  asio::awaitable<util::Status> WaitSendable();
  // The same test without waiting; `wake` runs once when it may have changed.
  bool Sendable() const { return !closed_ && !holdOutgoing_ && out_.Size() < kSendHighWater; }
  template <class F>
  void OnSendable(F wake) {
    sendable_.OnNotify(std::move(wake));
  }

  // Waits until every message queued so far has left this process and the peer's TCP
  // stack has acknowledged it, or the connection ended. Race it against a timer: a
  // peer that stopped reading keeps it waiting.
  asio::awaitable<void> Flush();

  // Ends the connection; `reason` becomes the close reason (first call wins).
  void Close(const util::Error& reason);
  bool Closed() const { return closed_; }
  const util::Error& CloseReason() const { return closeReason_; }
  asio::awaitable<util::Error> WaitClosed();

  // Answers a message this layer or the one above does not know (RFC 4253 11.4).
  void SendUnimplemented();

  const std::string& ServerVersion() const { return serverVersion_; }
  const Bytes& SessionId() const { return sessionId_; }
  const Bytes& ServerHostKey() const { return serverHostKey_; }
  const Negotiated& Algorithms() const { return negotiated_; }
  bool StrictKex() const { return strict_; }
  int KeyExchanges() const { return kexCount_; }
  asio::any_io_executor Executor() { return executor_; }

  // Starts a key exchange now (for tests and callers that rotate keys on demand).
  void Rekey() { StartKex(); }

 private:
  asio::awaitable<util::Status> ExchangeVersions();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  void ProcessInput();
  void HandlePacket(ByteView payload);
  void SendRaw(std::span<const ByteView> parts);
  void SendRaw(ByteView payload) { SendRaw(std::span<const ByteView>(&payload, 1)); }
  void MaybeRekey();
  std::uint64_t RekeyLimit(std::string_view cipher) const;
  void StartKex();
  void OnKexInit(ByteView payload);
  void OnEcdhReply(ByteView payload);
  void OnNewKeys();
  std::vector<std::string> HostKeyPreference() const;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  TransportConfig config_;
  TransportHandler* handler_ = nullptr;

  std::string serverVersion_;
  ByteBuffer in_;
  ByteBuffer out_;
  ByteBuffer writing_;
  bool writerBusy_ = false;
  std::unique_ptr<PacketCipher> readCipher_;
  std::unique_ptr<PacketCipher> writeCipher_;
  std::uint32_t readSeq_ = 0;
  std::uint32_t writeSeq_ = 0;
  bool lengthKnown_ = false;
  std::uint32_t packetLength_ = 0;

  // Key exchange state.
  bool kexActive_ = false;      // our KEXINIT sent, their NEWKEYS not yet received
  bool holdOutgoing_ = false;   // our KEXINIT sent, our NEWKEYS not yet sent
  bool theirInitSeen_ = false;  // their KEXINIT of the running exchange received
  bool firstKexDone_ = false;
  bool strict_ = false;
  bool ignoreGuessedPacket_ = false;
  std::uint64_t packetsBeforeKexInit_ = 0;
  int kexCount_ = 0;
  Bytes ourInit_;
  Bytes theirInit_;
  std::optional<EcdhKey> ecdh_;
  Negotiated negotiated_;
  std::unique_ptr<PacketCipher> pendingReadCipher_;
  std::deque<Bytes> held_;
  Bytes sessionId_;
  Bytes serverHostKey_;
  std::uint64_t bytesSinceKexIn_ = 0;
  std::uint64_t bytesSinceKexOut_ = 0;
  // Byte limits of the keys in force; the first exchange sets them.
  std::uint64_t rekeyLimitIn_ = UINT64_MAX;
  std::uint64_t rekeyLimitOut_ = UINT64_MAX;
  std::chrono::steady_clock::time_point lastKex_;

  bool closed_ = false;
  util::Error closeReason_;
  Notifier writeWake_;
  Notifier sendable_;
  Notifier stateChanged_;
};

}  // namespace vorn::ssh
