/*
 * Runs the client end of an SSH connection from the first identification line to the final close.
 * Start() exchanges versions, spawns ReadLoop and WriteLoop, then sends KEXINIT and waits for the
 * first NEWKEYS. Incoming bytes collect in in_, where ProcessInput opens each packet and
 * HandlePacket routes it to the key exchange methods or the handler. Outgoing messages pass
 * through Send, which holds them during an exchange, and SendRaw, which seals them into out_ for
 * WriteLoop. The flags carry no lock, so methods must run on the transport's executor; errors end
 * in Close, which wakes the waiters.
 */
#include "ssh/transport.h"

#include <linux/sockios.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "ssh/errors.h"
#include "ssh/host_key.h"
#include "ssh/messages.h"
#include "ssh/peer_text.h"

namespace vorn::ssh {

namespace {

// Bytes read per system call when no larger packet is pending.
constexpr std::size_t kReadChunk = 128 * 1024;
// Limits for the lines a server may send before its identification.
constexpr std::size_t kMaxVersionLine = 1024;
constexpr std::size_t kMaxPreamble = 64 * 1024;
// Messages held during a key exchange beyond which the peer is misbehaving.
constexpr std::size_t kMaxHeld = 65536;

// End of stream and reset carry ErrClosed() as their cause, so callers can tell a lost peer from
// other socket errors, which keep only their message text.
util::Error NetworkError(std::string_view what, const asio::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return util::Error::WithCause("ssh: connection closed by peer", ErrClosed());
  }
  return util::Error(std::string("ssh: ") + std::string(what) + ": " + ec.message());
}

}  // namespace

// executor_ is declared before socket_, so get_executor() runs before the socket is moved away.
// Both directions begin with plain ciphers, which lets the first key exchange use the same packet
// code as later traffic.
Transport::Transport(asio::ip::tcp::socket socket, TransportConfig config)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      config_(std::move(config)),
      readCipher_(NewPlainCipher()),
      writeCipher_(NewPlainCipher()),
      closeReason_(ErrClosed()),
      writeWake_(executor_),
      sendable_(executor_),
      stateChanged_(executor_) {}

Transport::~Transport() {
  OPENSSL_cleanse(sessionId_.data(), sessionId_.size());
}

// The object must already be owned by a shared_ptr, because the two spawned loops each hold a
// reference that keeps it alive until they end. Cancelling the wait closes the connection as well,
// so no half-started transport remains.
asio::awaitable<util::Status> Transport::Start() {
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto exchanged = co_await ExchangeVersions();
  if (!exchanged) {
    // If Close ran while the versions were being exchanged, its reason stands and is the one
    // returned.
    if (!closed_) Close(exchanged.error());
    co_return util::Fail(closeReason_);
  }
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() { return self->WriteLoop(); }, asio::detached);
  StartKex();
  while (!firstKexDone_ && !closed_) {
    const bool woke = co_await stateChanged_.Wait();
    if (!woke) {
      Close(ErrCanceled());
      co_return util::Fail(ErrCanceled());
    }
  }
  if (closed_) co_return util::Fail(closeReason_);
  co_return util::Ok();
}

asio::awaitable<util::Status> Transport::ExchangeVersions() {
  std::string line = config_.clientVersion + "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(line), kNoThrow);
  if (wec) co_return util::Fail(NetworkError("write failed", wec));

  // scanned is the part of the current line already searched, so each read looks only at new
  // bytes. preamble adds up all skipped lines, which bounds a server that sends many short ones.
  std::size_t scanned = 0;
  std::size_t preamble = 0;
  while (true) {
    // Look for complete lines in what arrived so far.
    const std::uint8_t* data = in_.Data();
    std::size_t size = in_.Size();
    const void* nl = size > scanned ? std::memchr(data + scanned, '\n', size - scanned) : nullptr;
    if (nl != nullptr) {
      std::size_t end = static_cast<const std::uint8_t*>(nl) - data;
      std::string_view text(reinterpret_cast<const char*>(data), end);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() > kMaxVersionLine)
        co_return util::Fail(ProtocolError("ssh: identification line too long"));
      if (text.starts_with("SSH-")) {
        // A server announces 1.99 when it speaks 2.0 and also accepts older clients, so both
        // prefixes are accepted.
        if (!text.starts_with("SSH-2.0-") && !text.starts_with("SSH-1.99-")) {
          co_return util::Fail(
              ProtocolError("ssh: unsupported protocol version: " + PeerText(text, 64)));
        }
        for (char c : text) {
          if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            co_return util::Fail(ProtocolError("ssh: identification line has invalid characters"));
          }
        }
        // Kept without its line ending, the form in which the exchange hash takes it. Bytes after
        // the newline stay in in_ and may already hold the first packet, which is why ReadLoop
        // processes input before its first read.
        serverVersion_ = std::string(text);
        in_.Consume(end + 1);
        co_return util::Ok();
      }
      // A line before the identification (RFC 4253 section 4.2): skip it.
      preamble += end + 1;
      if (preamble > kMaxPreamble)
        co_return util::Fail(ProtocolError("ssh: too much text before the server identification"));
      scanned = 0;
      in_.Consume(end + 1);
      continue;
    }
    scanned = size;
    if (scanned > kMaxVersionLine)
      co_return util::Fail(ProtocolError("ssh: identification line too long"));
    auto spare = in_.Spare(4096);
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(spare.data(), std::min<std::size_t>(spare.size(), 4096)), kNoThrow);
    if (ec) co_return util::Fail(NetworkError("reading server identification failed", ec));
    in_.Commit(n);
  }
}

asio::awaitable<void> Transport::ReadLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    ProcessInput();
    if (closed_) break;
    std::size_t want = kReadChunk;
    if (lengthKnown_) {
      std::size_t total = 4 + packetLength_ + readCipher_->MacBytes();
      // For a packet larger than the usual chunk, ask for all that is missing. With packetLength_
      // 200000, a 16-byte MAC and 50000 bytes buffered, total is 200020 and want becomes 150020
      // instead of 131072.
      if (total > in_.Size()) want = std::max(want, total - in_.Size());
    }
    auto spare = in_.Spare(want);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(spare.data(), spare.size()), kNoThrow);
    if (closed_) break;
    if (ec) {
      Close(NetworkError("read failed", ec));
      break;
    }
    in_.Commit(n);
  }
}

// Handles every complete packet in in_ and returns when more bytes are needed. lengthKnown_ and
// packetLength_ survive that return, so DecryptLength succeeds only once per packet.
void Transport::ProcessInput() {
  while (!closed_) {
    if (!lengthKnown_) {
      if (in_.Size() < readCipher_->LengthBytes()) return;
      auto length = readCipher_->DecryptLength(readSeq_, in_.Data());
      if (!length) {
        Close(length.error());
        return;
      }
      packetLength_ = *length;
      lengthKnown_ = true;
    }
    // Fixed before the packet is handled, because NEWKEYS replaces readCipher_ and the new cipher
    // may have another MAC size; Consume must still remove the old packet's size.
    const std::size_t total = 4 + std::size_t{packetLength_} + readCipher_->MacBytes();
    if (in_.Size() < total) return;
    std::uint8_t* p = in_.Data();
    if (auto st = readCipher_->Open(readSeq_, p, packetLength_); !st) {
      Close(st.error());
      return;
    }
    const std::uint8_t padding = p[4];
    // Leaves at least one payload byte, which HandlePacket reads unchecked as the type. With
    // packetLength_ 12, padding 10 gives a payload of 12 - 1 - 10 = 1 byte, while padding 11 is
    // refused.
    if (padding < 4 || std::uint32_t{padding} + 1 >= packetLength_) {
      Close(ProtocolError("ssh: bad padding length " + std::to_string(padding)));
      return;
    }
    // The counter moves on before the packet is handled, because OnNewKeys may reset it to 0; an
    // increment afterwards would number the first packet under the new keys 1. SendUnimplemented
    // relies on this order too.
    ++readSeq_;
    lengthKnown_ = false;
    bytesSinceKexIn_ += total;
    // The view points into in_, past four length bytes and the padding length byte, so the packet
    // is consumed only after the handler returns.
    HandlePacket(ByteView(p + 5, packetLength_ - 1 - padding));
    in_.Consume(total);
    MaybeRekey();
  }
}

void Transport::HandlePacket(ByteView payload) {
  const std::uint8_t type = payload[0];
  // Drops the one packet that followed a wrong guess by the server. It was still decrypted and
  // counted, so sequence numbers stay aligned.
  if (ignoreGuessedPacket_) {
    ignoreGuessedPacket_ = false;
    return;
  }
  if (!firstKexDone_) {
    // Before the first NEWKEYS only the exchange itself may run; with strict key
    // exchange not even IGNORE or DEBUG are allowed.
    const bool kexMessage =
        type == msg::kKexInit || type == msg::kKexEcdhReply || type == msg::kNewKeys;
    const bool harmless =
        type == msg::kIgnore || type == msg::kDebug || type == msg::kUnimplemented;
    if (type == msg::kDisconnect) {
      // handled below
    } else if (!kexMessage && (strict_ || !harmless)) {
      Close(ProtocolError("ssh: unexpected message " + std::to_string(type) +
                          " during initial key exchange"));
      return;
    }
    // Whether strict mode applies is unknown until the server's KEXINIT arrives, so earlier
    // packets are only counted here and OnKexInit judges them.
    if (!theirInitSeen_ && type != msg::kKexInit) ++packetsBeforeKexInit_;
  }
  switch (type) {
    case msg::kDisconnect: {
      Reader r(payload.subspan(1));
      // A truncated message is not an error here: Reader then yields code 0 or an empty text, and
      // the connection closes either way.
      std::uint32_t code = r.U32();
      std::string_view text = r.Text();
      const std::string description = PeerText(text);
      Close(util::Error::WithCause(
          "ssh: disconnected by server: " + description + " (code " + std::to_string(code) + ")",
          ErrClosed()));
      return;
    }
    case msg::kIgnore:
    case msg::kDebug:
    case msg::kUnimplemented:
    case msg::kExtInfo:
      return;
    case msg::kKexInit:
      OnKexInit(payload);
      return;
    case msg::kKexEcdhReply:
      OnEcdhReply(payload);
      return;
    case msg::kNewKeys:
      OnNewKeys();
      return;
    default:
      break;
  }
  if (type < msg::kServiceRequest || (type > msg::kExtInfo && type < msg::kUserAuthRequest)) {
    // Other transport-layer numbers carry nothing this client uses.
    SendUnimplemented();
    return;
  }
  // Once its KEXINIT has arrived, the server may not send higher-layer messages until its NEWKEYS.
  // When only our KEXINIT is out, such messages may already be on their way and still reach the
  // handler.
  if (theirInitSeen_) {
    Close(
        ProtocolError("ssh: unexpected message " + std::to_string(type) + " during key exchange"));
    return;
  }
  if (handler_ != nullptr) handler_->OnMessage(payload);
}

void Transport::SendUnimplemented() {
  Writer w(msg::kUnimplemented);
  // Names the packet being handled, as readSeq_ has already moved past it, so the call has to come
  // from within the handling of that packet. The subtraction wraps correctly from 0 to 4294967295.
  w.U32(readSeq_ - 1);
  Send(w.View());
}

void Transport::Send(std::span<const ByteView> parts) {
  if (closed_) return;
  if (holdOutgoing_) {
    if (held_.size() >= kMaxHeld) {
      Close(ProtocolError("ssh: too many messages held during key exchange"));
      return;
    }
    // The parts are views whose memory may be gone by the time the exchange ends, so a held
    // message needs its own copy.
    Bytes copy;
    for (auto part : parts) copy.insert(copy.end(), part.begin(), part.end());
    held_.push_back(std::move(copy));
    return;
  }
  SendRaw(parts);
  // Checked after sealing, so the message that crosses the limit still leaves under the old keys,
  // ahead of our KEXINIT.
  MaybeRekey();
}

// Seals at once, ignoring holdOutgoing_; the key exchange messages depend on that, since Send
// would hold them and the exchange would never finish. Packets must go out in the order they are
// sealed, because each uses up a sequence number.
void Transport::SendRaw(std::span<const ByteView> parts) {
  if (closed_) return;
  const std::size_t before = out_.Size();
  writeCipher_->Seal(writeSeq_++, parts, out_);
  bytesSinceKexOut_ += out_.Size() - before;
  // A non-empty out_ needs no wake-up: WriteLoop sleeps only when it finds the buffer empty and
  // looks again after each write.
  if (before == 0) writeWake_.NotifyAll();
}

asio::awaitable<util::Status> Transport::WaitSendable() {
  while (true) {
    if (closed_) co_return util::Fail(closeReason_);
    if (Sendable()) co_return util::Ok();
    // A wake-up is only a hint, as another sender may have filled the queue or a new exchange may
    // have begun, so the loop tests again.
    const bool woke = co_await sendable_.Wait();
    if (!woke) co_return util::Fail(ErrCanceled());
  }
}

asio::awaitable<void> Transport::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.Empty()) {
      co_await writeWake_.Wait();
      continue;
    }
    // The batch moves to writing_ because async_write needs its memory to stay put, while SendRaw
    // may grow out_ in the meantime. writing_ was empty, so out_ is empty after the swap.
    writing_.Swap(out_);
    writerBusy_ = true;
    auto [ec, n] = co_await asio::async_write(
        socket_, asio::buffer(writing_.Data(), writing_.Size()), kNoThrow);
    writerBusy_ = false;
    writing_.Clear();
    if (closed_) break;
    if (ec) {
      Close(NetworkError("write failed", ec));
      break;
    }
    sendable_.NotifyAll();
  }
}

asio::awaitable<void> Transport::Flush() {
  auto self = shared_from_this();
  // Held messages are not in out_ yet and a batch being written no longer is, so all three
  // conditions are needed to know that nothing is left.
  while (!closed_ && (holdOutgoing_ || writerBusy_ || !out_.Empty())) {
    const bool woke = co_await sendable_.Wait();
    if (!woke) co_return;
  }
  // Written is not yet received: wait for the peer's acknowledgement of the last byte,
  // so that closing right after cannot lose what was just said.
  asio::steady_timer poll(executor_);
  while (!closed_ && socket_.is_open()) {
    int unacked = 0;
    // SIOCOUTQ reports the bytes in the socket's send queue that the peer has not acknowledged. If
    // the query fails, the wait simply ends.
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked <= 0) co_return;
    poll.expires_after(std::chrono::milliseconds(2));
    co_await poll.async_wait(kNoThrow);
    // The timer's result is discarded, so cancellation has to be read from the coroutine's state;
    // otherwise the polling would continue after a cancel.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void Transport::Close(const util::Error& reason) {
  if (closed_) return;
  // A polite goodbye when it can leave at once without waiting for the socket.
  if (firstKexDone_ && !holdOutgoing_ && !writerBusy_ && socket_.is_open()) {
    Writer w(msg::kDisconnect);
    w.U32(msg::kByApplication).String(std::string_view("")).String(std::string_view(""));
    SendRaw(w.View());
    asio::error_code ec;
    // Non-blocking mode keeps write_some from stalling on a full socket. Packets already waiting
    // in out_ go ahead of the DISCONNECT, in sequence order, and whatever does not fit is dropped.
    socket_.non_blocking(true, ec);
    if (!ec) socket_.write_some(asio::buffer(out_.Data(), out_.Size()), ec);
  }
  // Set only after SendRaw, which does nothing once closed_ is true, and before the notifications,
  // so that woken coroutines see the final state. The handler is called last, and a Close from
  // inside it returns at once.
  closed_ = true;
  closeReason_ = reason;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  held_.clear();
  writeWake_.NotifyAll();
  sendable_.NotifyAll();
  stateChanged_.NotifyAll();
  if (handler_ != nullptr) handler_->OnTransportClosed(reason);
}

asio::awaitable<util::Error> Transport::WaitClosed() {
  while (!closed_) {
    const bool woke = co_await stateChanged_.Wait();
    if (!woke) co_return ErrCanceled();
  }
  co_return closeReason_;
}

// The configured limit overrides both directions; otherwise the cipher's own applies, or 1 GiB for
// a cipher FindCipher does not know.
std::uint64_t Transport::RekeyLimit(std::string_view cipher) const {
  if (config_.rekeyBytes) return *config_.rekeyBytes;
  const CipherInfo* info = FindCipher(cipher);
  return info != nullptr ? info->rekeyBytes : std::uint64_t{1} << 30;
}

// Runs only when a packet is sent or received, so an idle connection passes rekeyInterval without
// an exchange and starts one with its next packet.
void Transport::MaybeRekey() {
  if (kexActive_ || !firstKexDone_ || closed_) return;
  if (bytesSinceKexIn_ >= rekeyLimitIn_ || bytesSinceKexOut_ >= rekeyLimitOut_ ||
      std::chrono::steady_clock::now() - lastKex_ >= config_.rekeyInterval) {
    StartKex();
  }
}

// With offered algorithms A, B, C and an accepted key that can only sign with B, the result is B,
// A, C. Nothing outside the configured list is added.
std::vector<std::string> Transport::HostKeyPreference() const {
  // Algorithms that can verify one of the accepted keys go first, so that a server
  // with several host keys shows the one the caller knows.
  std::vector<std::string> preferred;
  for (const auto& blob : config_.hostKeys) {
    for (const auto& alg : SignatureAlgorithmsFor(KeyTypeOf(blob))) {
      const auto& offered = config_.algorithms.hostKeys;
      if (std::find(offered.begin(), offered.end(), alg) != offered.end() &&
          std::find(preferred.begin(), preferred.end(), alg) == preferred.end()) {
        preferred.push_back(alg);
      }
    }
  }
  for (const auto& alg : config_.algorithms.hostKeys) {
    if (std::find(preferred.begin(), preferred.end(), alg) == preferred.end())
      preferred.push_back(alg);
  }
  return preferred;
}

// Reached from Start, MaybeRekey, Rekey and OnKexInit. The kexActive_ test makes a second call
// harmless, so both sides may begin an exchange at the same moment.
void Transport::StartKex() {
  if (kexActive_ || closed_) return;
  kexActive_ = true;
  holdOutgoing_ = true;
  KexInit k;
  RAND_bytes(k.cookie.data(), static_cast<int>(k.cookie.size()));
  k.kex = config_.algorithms.kex;
  // These two entries are markers rather than key exchange methods, and they count only in the
  // first exchange.
  if (!firstKexDone_) {
    k.kex.push_back(kExtInfoClient);
    k.kex.push_back(kStrictKexClient);
  }
  k.hostKeys = HostKeyPreference();
  k.ciphersCS = k.ciphersSC = config_.algorithms.ciphers;
  k.macsCS = k.macsSC = config_.algorithms.macs;
  k.compCS = k.compSC = {"none"};
  // The exact encoded bytes are kept, because they go into the exchange hash and OnKexInit parses
  // them again for the negotiation.
  ourInit_ = k.Encode();
  SendRaw(ourInit_);
}

void Transport::OnKexInit(ByteView payload) {
  if (theirInitSeen_) {
    Close(ProtocolError("ssh: unexpected KEXINIT during key exchange"));
    return;
  }
  // Answers with our KEXINIT if the server began the exchange, and does nothing if ours is already
  // out.
  StartKex();
  theirInitSeen_ = true;
  theirInit_.assign(payload.begin(), payload.end());
  auto theirs = KexInit::Parse(payload);
  if (!theirs) {
    Close(theirs.error());
    return;
  }
  auto ours = KexInit::Parse(ourInit_);
  auto negotiated = Negotiate(*ours, *theirs);
  if (!negotiated) {
    Close(util::Error::Wrap("ssh: key exchange failed", negotiated.error()));
    return;
  }
  if (!firstKexDone_) {
    // Decided once and kept for later exchanges. An IGNORE before the server's KEXINIT makes the
    // count 1, which is fatal as soon as the strict marker is seen.
    strict_ =
        std::find(theirs->kex.begin(), theirs->kex.end(), kStrictKexServer) != theirs->kex.end();
    if (strict_ && packetsBeforeKexInit_ > 0) {
      Close(ProtocolError("ssh: strict key exchange violated: KEXINIT was not the first packet"));
      return;
    }
  }
  // The server has sent a key exchange packet based on its own first choices. If its first method
  // or host key algorithm differs from the negotiated one, that packet is useless and HandlePacket
  // must skip it.
  if (theirs->firstKexFollows &&
      (theirs->kex.empty() || theirs->kex[0] != negotiated->kex || theirs->hostKeys.empty() ||
       theirs->hostKeys[0] != negotiated->hostKey)) {
    ignoreGuessedPacket_ = true;
  }
  negotiated_ = *negotiated;
  auto key = EcdhKey::Generate(negotiated_.kex);
  if (!key) {
    Close(key.error());
    return;
  }
  ecdh_ = std::move(*key);
  Writer w(msg::kKexEcdhInit);
  w.String(ecdh_->PublicKey());
  SendRaw(w.View());
}

// New keys are installed only after the reply is well formed, the key fits the negotiated
// algorithm, the caller accepts it and the signature verifies. ecdh_ exists only from OnKexInit
// until success here, so a second reply is refused.
void Transport::OnEcdhReply(ByteView payload) {
  if (!ecdh_) {
    Close(ProtocolError("ssh: unexpected KEX_ECDH_REPLY"));
    return;
  }
  Reader r(payload.subspan(1));
  ByteView hostKey = r.String();
  ByteView serverPublic = r.String();
  ByteView signature = r.String();
  if (!r.Ok() || !r.Empty()) {
    Close(ProtocolError("ssh: malformed KEX_ECDH_REPLY"));
    return;
  }
  const auto acceptable = SignatureAlgorithmsFor(KeyTypeOf(hostKey));
  if (std::find(acceptable.begin(), acceptable.end(), negotiated_.hostKey) == acceptable.end()) {
    Close(ProtocolError("ssh: server host key does not match algorithm " + negotiated_.hostKey));
    return;
  }
  if (!HostKeyAllowed(hostKey, config_.hostKeys)) {
    Close(util::Error::WithCause("host key verification failed for host " + config_.hostName,
                                 ErrHostKeyRejected()));
    return;
  }
  auto secret = ecdh_->Agree(serverPublic);
  if (!secret) {
    Close(secret.error());
    return;
  }
  // The hash covers both identification lines and both KEXINIT messages, so a change to any of
  // them in transit makes the signature check fail.
  Bytes hash = ExchangeHash(config_.clientVersion, serverVersion_, ourInit_, theirInit_, hostKey,
                            ecdh_->PublicKey(), serverPublic, *secret);
  if (auto st = VerifySignature(negotiated_.hostKey, hostKey, signature, hash); !st) {
    OPENSSL_cleanse(secret->data(), secret->size());
    Close(util::Error::WithCause(st.error().Text(), ErrHostKeyRejected()));
    return;
  }
  // The first exchange hash stays the session id for the whole connection, and later exchanges
  // derive their keys with it.
  if (sessionId_.empty()) {
    sessionId_ = hash;
    serverHostKey_.assign(hostKey.begin(), hostKey.end());
  }
  DirectionKeys cs =
      DeriveKeys(*secret, hash, sessionId_, 'A', negotiated_.cipherCS, negotiated_.macCS);
  DirectionKeys sc =
      DeriveKeys(*secret, hash, sessionId_, 'B', negotiated_.cipherSC, negotiated_.macSC);
  OPENSSL_cleanse(secret->data(), secret->size());
  auto writeCipher = NewPacketCipher(negotiated_.cipherCS, negotiated_.macCS, cs, true);
  auto readCipher = NewPacketCipher(negotiated_.cipherSC, negotiated_.macSC, sc, false);
  for (auto* keys : {&cs, &sc}) {
    for (auto* b : {&keys->iv, &keys->key, &keys->macKey}) OPENSSL_cleanse(b->data(), b->size());
  }
  if (!writeCipher || !readCipher) {
    Close(!writeCipher ? writeCipher.error() : readCipher.error());
    return;
  }
  ecdh_.reset();
  const std::uint8_t newKeys = msg::kNewKeys;
  // NEWKEYS is the last packet under the old write cipher, so it must be sealed before the cipher
  // is replaced.
  SendRaw(ByteView(&newKeys, 1));
  writeCipher_ = std::move(*writeCipher);
  // In a first exchange KEXINIT, the ECDH message and NEWKEYS take numbers 0, 1 and 2; the next
  // packet is then 0 in strict mode and 3 otherwise.
  if (strict_) writeSeq_ = 0;
  // Only stored for now, because the server's packets use the old keys up to and including its own
  // NEWKEYS.
  pendingReadCipher_ = std::move(*readCipher);
  holdOutgoing_ = false;
  bytesSinceKexOut_ = 0;
  rekeyLimitOut_ = RekeyLimit(negotiated_.cipherCS);
  // Nothing here suspends, so no newer message can overtake the held ones.
  while (!held_.empty() && !closed_) {
    Bytes message = std::move(held_.front());
    held_.pop_front();
    SendRaw(message);
  }
  sendable_.NotifyAll();
}

void Transport::OnNewKeys() {
  // The pending cipher exists only after a verified reply, so a NEWKEYS that comes too early
  // cannot switch keys.
  if (!pendingReadCipher_) {
    Close(ProtocolError("ssh: unexpected NEWKEYS"));
    return;
  }
  readCipher_ = std::move(pendingReadCipher_);
  if (strict_) readSeq_ = 0;
  kexActive_ = false;
  theirInitSeen_ = false;
  bytesSinceKexIn_ = 0;
  rekeyLimitIn_ = RekeyLimit(negotiated_.cipherSC);
  lastKex_ = std::chrono::steady_clock::now();
  ++kexCount_;
  firstKexDone_ = true;
  stateChanged_.NotifyAll();
  sendable_.NotifyAll();
}

}  // namespace vorn::ssh
