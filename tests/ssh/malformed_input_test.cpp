// Broken or hostile servers: every case must end the connection with an error,
// never crash or hang.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "ssh/algorithms.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "sshd_server.h"
#include "test_support.h"

namespace vorn::ssh::testing {
namespace {

using asio::ip::tcp;

// Wraps a payload in an unencrypted packet (the framing before the first NEWKEYS).
Bytes PlainPacket(ByteView payload, std::optional<std::uint8_t> padding = std::nullopt) {
  // The length field counts the padding length byte, the payload and the padding, but not itself.
  // A 5-byte payload with 6 bytes of padding gives a length of 12 and a packet of 4 + 12 = 16
  // bytes, a multiple of 8. Passing `padding` overrides the computed value.
  std::uint8_t pad = padding.value_or(PaddingFor(payload.size(), 8, true));
  Writer w;
  w.U32(static_cast<std::uint32_t>(1 + payload.size() + pad)).U8(pad).Raw(payload);
  Bytes out = w.Take();
  out.resize(out.size() + pad, 0);
  return out;
}

// A block-aligned packet of 12 bytes whose padding length byte says `padding`.
Bytes PacketWithPadding(std::uint8_t padding) {
  // With the 4-byte length field the packet is 16 bytes. One of the 12 counted bytes is the
  // padding length itself, so at most 11 can be padding: 200 runs past the packet, and 2 is under
  // the protocol's minimum of four.
  Bytes out{0, 0, 0, 12, padding};
  out.resize(16, 0);
  return out;
}

// Each list names one algorithm, so what gets negotiated depends only on the `kex` names a case
// passes in.
Bytes ServerKexInit(std::vector<std::string> kex = {"curve25519-sha256"}) {
  KexInit k;
  k.kex = std::move(kex);
  k.hostKeys = {"ssh-ed25519"};
  k.ciphersCS = k.ciphersSC = {"aes128-gcm@openssh.com"};
  k.macsCS = k.macsSC = {"hmac-sha2-256"};
  k.compCS = k.compSC = {"none"};
  return k.Encode();
}

// Copies the bytes out of the views, so the parts may be temporaries that die at the end of the
// calling expression.
Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A server that sends `script` after accepting, keeps reading what the client
// sends, and closes only when told to (or at once when `closeAfter`).
asio::awaitable<void> ScriptedServer(tcp::acceptor& acceptor, Bytes script, bool closeAfter) {
  auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  // The whole script goes out without waiting for the client, so later packets may already be
  // there when the client reads the earlier ones.
  co_await asio::async_write(socket, asio::buffer(script), kNoThrow);
  // Returning destroys the socket and so closes it. The cases that expect "closed by peer" depend
  // on this, as they would otherwise wait for more input.
  if (closeAfter) co_return;
  std::uint8_t sink[4096];
  // Draining the input keeps the client's writes from stalling. The connection stays open until
  // the client leaves, so the client has to find the error by itself.
  while (true) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) co_return;
  }
}

TEST(MalformedInputTest, BrokenServersFailTheHandshakeWithAnError) {
  const Bytes version =
      Bytes(AsBytes("SSH-2.0-Fake\r\n").begin(), AsBytes("SSH-2.0-Fake\r\n").end());
  Bytes hugeNameList = ServerKexInit();
  // Offset 17 skips the message number (1 byte) and the cookie (16 bytes) and lands on the length
  // of the first name-list.
  PutU32(hugeNameList.data() + 17, 0x7fffffff);  // first name-list claims 2 GiB
  Writer badReply(msg::kKexEcdhReply);
  // The second length lies just below 2^32, so a bounds check that added it to an offset in 32
  // bits would wrap round.
  badReply.String(Bytes(3, 1)).U32(0xfffffff0);  // host key then a string past the end
  Bytes longLine(5001, 'x');
  // The newline completes the line, so it is refused for its length and not for a missing end.
  longLine.back() = '\n';
  Bytes manyLines;
  // 20000 lines of 4 bytes make 80000 bytes. Each line is short, so only a limit on the whole
  // preamble can stop them.
  for (int i = 0; i < 20000; ++i) manyLines.insert(manyLines.end(), {'h', 'i', '\r', '\n'});
  Writer ignore(msg::kIgnore);
  ignore.String(std::string_view("x"));
  Writer debug(msg::kDebug);
  debug.U8(0).String(std::string_view("x")).String(std::string_view(""));
  // The strict marker travels as one more name in the key exchange list; it is not an algorithm to
  // choose.
  const Bytes strictKexInit = ServerKexInit({"curve25519-sha256", kStrictKexServer});
  Writer disconnect(msg::kDisconnect);
  // The control character at the end of the text must come out as "?" in the client's error.
  disconnect.U32(2).String(std::string_view("go away\x01")).String(std::string_view(""));

  // `script` is all that the server sends, and `expect` is a part of the error text that Connect
  // must return.
  struct Case {
    const char* name;
    Bytes script;
    bool closeAfter;
    const char* expect;
  } cases[] = {
      {"not ssh",
       Bytes(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n").begin(),
             AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n").end()),
       true, "closed by peer"},
      {"ssh 1", Bytes(AsBytes("SSH-1.5-Old\r\n").begin(), AsBytes("SSH-1.5-Old\r\n").end()), false,
       "unsupported protocol version"},
      {"endless line", longLine, false, "identification line too long"},
      {"endless preamble", manyLines, false, "too much text before"},
      {"length too large", Concat({version, Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}}), false,
       "bad packet length"},
      {"length too small", Concat({version, Bytes{0, 0, 0, 3, 0, 0, 0, 0}}), false,
       "bad packet length"},
      {"padding beyond packet", Concat({version, PacketWithPadding(200)}), false,
       "bad padding length 200"},
      {"padding under four bytes", Concat({version, PacketWithPadding(2)}), false,
       "bad padding length 2"},
      // Strict key exchange: KEXINIT must come first and nothing else may run during
      // the first exchange, not even IGNORE or DEBUG; without it IGNORE is tolerated
      // (the connection then ends only because the server closes it).
      {"ignore before kexinit, strict",
       Concat({version, PlainPacket(ignore.View()), PlainPacket(strictKexInit)}), false,
       "KEXINIT was not the first packet"},
      {"debug during the first exchange, strict",
       Concat({version, PlainPacket(strictKexInit), PlainPacket(debug.View())}), false,
       "unexpected message 4 during initial key exchange"},
      {"ignore before kexinit, not strict",
       Concat({version, PlainPacket(ignore.View()), PlainPacket(ServerKexInit())}), true,
       "closed by peer"},
      {"truncated packet", Concat({version, Bytes{0, 0, 0, 100, 4, 20, 0}}), true,
       "closed by peer"},
      {"oversized name-list", Concat({version, PlainPacket(hugeNameList)}), false,
       "malformed KEXINIT"},
      {"no common kex",
       Concat({version, PlainPacket(ServerKexInit({"diffie-hellman-group1-sha1"}))}), false,
       "no common key exchange"},
      {"malformed ecdh reply",
       Concat({version, PlainPacket(ServerKexInit()), PlainPacket(badReply.View())}), false,
       "malformed KEX_ECDH_REPLY"},
      {"channel data before keys",
       Concat({version, PlainPacket(Bytes{msg::kChannelData, 0, 0, 0, 0})}), false,
       "unexpected message 94"},
      {"disconnect", Concat({version, PlainPacket(disconnect.View())}), false,
       "disconnected by server: go away? (code 2)"},
      {"control characters in algorithm names",
       Concat({version, PlainPacket(ServerKexInit({"evil\x1b[2J\x07"}))}), false,
       "server offered [evil?[2J?]"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then reads from the acceptor.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io, ScriptedServer(acceptor, tc.script, tc.closeAfter), asio::detached);
    auto result = RunCo(io, [&]() -> asio::awaitable<util::Result<std::shared_ptr<Client>>> {
      auto socket = co_await ConnectLoopback(acceptor.local_endpoint().port());
      if (!socket) co_return util::Fail(socket.error());
      ClientConfig config;
      config.user = "u";
      config.password = "p";
      // Bounds a case in which the client fails to notice the problem: it then ends with a
      // timeout, whose text does not match `expect`.
      config.handshakeTimeout = std::chrono::seconds(10);
      auto r = co_await Client::Connect(std::move(*socket), config);
      co_return r;
    }());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().Text().find(tc.expect), std::string::npos) << result->error().Text();
  }
}

TEST(MalformedInputTest, SilentServerHitsTheHandshakeDeadline) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // An empty script: the server accepts, sends nothing and keeps the connection open, so only the
  // deadline can end the handshake.
  asio::co_spawn(io, ScriptedServer(acceptor, {}, false), asio::detached);
  auto result = RunCo(io, [&]() -> asio::awaitable<util::Result<std::shared_ptr<Client>>> {
    auto socket = co_await ConnectLoopback(acceptor.local_endpoint().port());
    if (!socket) co_return util::Fail(socket.error());
    ClientConfig config;
    config.handshakeTimeout = std::chrono::milliseconds(200);
    auto r = co_await Client::Connect(std::move(*socket), config);
    co_return r;
  }());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(util::Is(result->error(), ErrHandshakeTimeout())) << result->error().Text();
}

// A proxy between the client and sshd flips one bit of the encrypted stream from the
// server; the client must notice the bad MAC and end the connection.
asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           std::size_t flipAt) {
  // `offset` is the number of bytes already passed on, which makes `flipAt` a position in the
  // whole stream, whatever sizes the reads have.
  std::vector<std::uint8_t> buf(16384);
  std::size_t offset = 0;
  while (true) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    // With flipAt 40000, offset 32768 and 16384 bytes read, the changed byte is buf[7232].
    // SIZE_MAX is never reached, so that pump passes everything on unchanged.
    if (flipAt >= offset && flipAt < offset + n) buf[flipAt - offset] ^= 0x20;
    offset += n;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) break;
  }
  asio::error_code ignored;
  // Closing both sockets also ends the pump of the other direction, whose next read or write
  // fails.
  to->close(ignored);
  from->close(ignored);
}

TEST(MalformedInputTest, CorruptedEncryptedStreamFailsWithBadMac) {
  if (auto why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshdServer sshd;
  ASSERT_TRUE(sshd.Started()) << sshd.Error();
  // Two ciphers that authenticate the data themselves and one that needs a separate MAC, so both
  // kinds of check meet the changed bit.
  for (const char* cipher :
       {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    // The proxy takes one connection, opens its own to sshd and runs one pump each way. The
    // sockets are shared because both pumps use both of them.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, accepted] = co_await acceptor.async_accept(kNoThrow);
          if (ec) co_return;
          auto client = std::make_shared<tcp::socket>(std::move(accepted));
          auto server = co_await ConnectLoopback(sshd.Port());
          if (!server) co_return;
          auto upstream = std::make_shared<tcp::socket>(std::move(*server));
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, Pump(client, upstream, SIZE_MAX), asio::detached);
          // Byte 40000 has to lie beyond the login and the forwarding request, which must still
          // succeed. The 200000 bytes echoed below make sure that the stream gets that far.
          co_await Pump(upstream, client, 40000);
        },
        asio::detached);
    auto result = RunCo(io, [&]() -> asio::awaitable<util::Status> {
      auto socket = co_await ConnectLoopback(acceptor.local_endpoint().port());
      if (!socket) co_return util::Fail(socket.error());
      ClientConfig config;
      config.user = SshdServer::User();
      config.password = SshdServer::Password();
      config.hostKeys = {sshd.HostKeys().at("ssh-ed25519").blob};
      config.algorithms.ciphers = {cipher};
      auto client = co_await Client::Connect(std::move(*socket), config);
      if (!client) co_return util::Fail(client.error());
      auto listener = co_await (*client)->ListenTCP("127.0.0.1", 0);
      if (!listener) co_return util::Fail(listener.error());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, EchoForwarded(*listener, 1), asio::detached);
      auto st =
          co_await RoundTrip(static_cast<unsigned short>((*listener)->Port()), Pattern(200000, 1));
      // The round trip only shows that the transfer broke. Wait gives the reason why the
      // connection ended, and that must be the failed authentication.
      EXPECT_FALSE(st);
      auto why = co_await (*client)->Wait();
      EXPECT_NE(why.Text().find("message authentication failed"), std::string::npos) << why.Text();
      EXPECT_TRUE(util::Is(why, ErrProtocol()));
      co_return util::Ok();
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().Text();
  }
}

}  // namespace
}  // namespace vorn::ssh::testing
