// Interoperability with OpenSSH's sshd on loopback: every cipher, key exchange and
// host key type, rekeying during transfers, remote forwarding, refused credentials.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "ssh/splice.h"
#include "sshd_server.h"
#include "test_support.h"

namespace vorn::ssh::testing {
namespace {

// Gives each test an sshd of its own and helpers that connect to it. A test calls START_SSHD
// first, because Config and Connect both use server_; it then runs its coroutine on io_ through
// RunCo.
class SshdTest : public ::testing::Test {
 protected:
  // The skip and the assertion return only from this function, not from the test that called it.
  // START_SSHD looks at the outcome and leaves the test.
  static void StartServer(SshdServer::Options options = {}) {
    if (auto why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<SshdServer>(std::move(options));
    ASSERT_TRUE(server_->Started()) << server_->Error();
  }
  // server_ is static and would outlive the test, so the process is stopped here, also after a
  // skip or a failure.
  void TearDown() override { server_.reset(); }

  ClientConfig Config() { return Config(std::vector<std::string>(1, "ssh-ed25519")); }
  ClientConfig Config(const std::vector<std::string>& hostKeyTypes) {
    ClientConfig c;
    c.user = SshdServer::User();
    c.password = SshdServer::Password();
    c.hostName = "127.0.0.1:" + std::to_string(server_->Port());
    // Trusts the server's real key for each type named, and no others.
    for (const auto& t : hostKeyTypes) c.hostKeys.push_back(server_->HostKeys().at(t).blob);
    c.handshakeTimeout = std::chrono::seconds(20);
    return c;
  }

  // Takes the config by value: the coroutine may run after the caller's expression has ended and
  // needs a copy of its own.
  asio::awaitable<util::Result<std::shared_ptr<Client>>> Connect(ClientConfig config) {
    auto socket = co_await ConnectLoopback(server_->Port());
    if (!socket) co_return util::Fail(socket.error());
    auto result = co_await Client::Connect(std::move(*socket), std::move(config));
    co_return result;
  }

  // Asks for remote forwarding and pushes `connections` echo round trips of `bytes`
  // each through it at the same time.
  asio::awaitable<util::Status> ForwardEcho(std::shared_ptr<Client> client, int connections,
                                            std::size_t bytes) {
    // The data goes from a local TCP connection to sshd's listening port, through a channel to the
    // client, where EchoForwarded sends it back the same way. Both directions of the transport
    // thus carry the full amount.
    auto ex = co_await asio::this_coro::executor;
    // With port 0 the server picks the port, and Port() reports its choice.
    auto listener = co_await client->ListenTCP("127.0.0.1", 0);
    if (!listener) co_return util::Fail(listener.error());
    asio::co_spawn(ex, EchoForwarded(*listener, connections), asio::detached);
    WaitGroup group(ex);
    auto failure = std::make_shared<std::optional<util::Error>>();
    for (int i = 0; i < connections; ++i) {
      // Counted before the coroutine is spawned, so Wait cannot find the group empty too early.
      group.Add();
      asio::co_spawn(
          ex,
          [&, i, failure]() -> asio::awaitable<void> {
            // The number i goes into the pattern, so bytes delivered to another connection show up
            // as a mismatch.
            auto st = co_await RoundTrip(static_cast<unsigned short>((*listener)->Port()),
                                         Pattern(bytes, static_cast<std::uint32_t>(i)));
            // Keeps the first error. The other connections still run to their end, since they
            // borrow this frame's variables.
            if (!st && !*failure) *failure = st.error();
            group.Done();
          },
          asio::detached);
    }
    co_await group.Wait();
    (*listener)->Close();
    if (*failure) co_return util::Fail(**failure);
    co_return util::Ok();
  }

  // The io_context belongs to one test and serves all the connections that the test makes.
  asio::io_context io_;
  static std::unique_ptr<SshdServer> server_;
};

std::unique_ptr<SshdServer> SshdTest::server_;

// Skips the test when sshd cannot run here, fails it when it does not start.
#define START_SSHD(...)                           \
  do {                                            \
    StartServer(__VA_ARGS__);                     \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

// A cipher and the MAC that goes with it. The GCM and ChaCha20-Poly1305 ciphers authenticate the
// data themselves, so their cases name no MAC.
struct CipherCase {
  const char* cipher;
  const char* mac;
};

class SshdCipherMatrix : public SshdTest, public ::testing::WithParamInterface<CipherCase> {};

// For one cipher: every key exchange with every host key algorithm connects, and
// bytes cross a remote forward both ways.
TEST_P(SshdCipherMatrix, EveryKexAndHostKeyForwardsBytes) {
  START_SSHD();
  const CipherCase c = GetParam();
  // The signature algorithm and the key type differ for RSA: one ssh-rsa key signs with either
  // SHA-512 or SHA-256. `keyType` picks the trusted blob, `algorithm` is what the client offers.
  struct HostKeyCase {
    const char* algorithm;
    const char* keyType;
  } hostKeys[] = {{"ssh-ed25519", "ssh-ed25519"},
                  {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                  {"rsa-sha2-512", "ssh-rsa"},
                  {"rsa-sha2-256", "ssh-rsa"}};
  // Three key exchanges with four host key algorithms make 12 connections for each cipher, all to
  // the same server.
  for (const char* kex :
       {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"}) {
    for (const auto& hk : hostKeys) {
      SCOPED_TRACE(std::string(kex) + " / " + hk.algorithm);
      ClientConfig config = Config({hk.keyType});
      // Lists of one name leave nothing to fall back to: either exactly this combination is
      // negotiated or the connection fails.
      config.algorithms.kex = {kex};
      config.algorithms.hostKeys = {hk.algorithm};
      config.algorithms.ciphers = {c.cipher};
      if (*c.mac) config.algorithms.macs = {c.mac};
      auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
        auto client = co_await Connect(config);
        if (!client) co_return util::Fail(client.error());
        const Negotiated& n = (*client)->Algorithms();
        EXPECT_EQ(n.kex, kex);
        EXPECT_EQ(n.hostKey, hk.algorithm);
        EXPECT_EQ(n.cipherCS, c.cipher);
        EXPECT_EQ(n.cipherSC, c.cipher);
        // Only a cipher with a separate MAC has a MAC result worth comparing.
        if (*c.mac) {
          EXPECT_EQ(n.macSC, c.mac);
        }
        auto st = co_await ForwardEcho(*client, 2, 100 * 1024);
        (*client)->Close();
        co_return st;
      }());
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(*result) << result->error().Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, SshdCipherMatrix,
    ::testing::Values(CipherCase{"aes128-gcm@openssh.com", ""},
                      CipherCase{"aes256-gcm@openssh.com", ""},
                      CipherCase{"chacha20-poly1305@openssh.com", ""},
                      CipherCase{"aes128-ctr", "hmac-sha2-256"},
                      CipherCase{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                      CipherCase{"aes256-ctr", "hmac-sha2-256"},
                      CipherCase{"aes256-ctr", "hmac-sha2-256-etm@openssh.com"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "aes128-ctr" with
      // "hmac-sha2-256" becomes aes128_ctr_hmac_sha2_256.
      std::string name = std::string(info.param.cipher) + "_" + info.param.mac;
      for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char may have, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// sshd serves one ECDSA key at a time, so the larger curves get a server each.
TEST_F(SshdTest, LargerEcdsaHostKeysAreVerified) {
  for (int bits : {384, 521}) {
    SCOPED_TRACE(bits);
    // The macro returns from the whole test, so a skip or a failed start for one curve also ends
    // the loop.
    START_SSHD({.ecdsaBits = bits});
    // For ECDSA the key type and the algorithm have the same name, such as ecdsa-sha2-nistp384, so
    // one string serves both for the trusted key and for the check below.
    const std::string type = "ecdsa-sha2-nistp" + std::to_string(bits);
    ClientConfig config = Config({type});
    auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
      auto client = co_await Connect(config);
      if (!client) co_return util::Fail(client.error());
      EXPECT_EQ((*client)->Algorithms().hostKey, type);
      auto st = co_await ForwardEcho(*client, 1, 1024);
      (*client)->Close();
      co_return st;
    }());
    ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
    // Stops this server before the next starts. The assignment in StartServer alone would build
    // the new server while the old one was still running.
    server_.reset();
  }
}

TEST_F(SshdTest, StrictKexAndDefaultsAgainstOpenSsh) {
  START_SSHD();
  // Trusts all three key types and leaves the algorithm lists at their defaults, so the checks
  // below show the client's own order of preference.
  const ClientConfig config = Config({"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"});
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto client = co_await Connect(config);
    if (!client) co_return util::Fail(client.error());
    EXPECT_TRUE((*client)->ServerVersion().starts_with("SSH-2.0-OpenSSH"));
    EXPECT_TRUE((*client)->StrictKex());
    EXPECT_EQ((*client)->Algorithms().cipherCS, "aes128-gcm@openssh.com");
    EXPECT_EQ((*client)->ServerHostKey(), server_->HostKeys().at("ssh-ed25519").blob);
    (*client)->Close();
    // After the client's own Close the reason must be ErrClosed, which tells a wanted end from a
    // failure.
    auto why = co_await (*client)->Wait();
    EXPECT_TRUE(util::Is(why, ErrClosed())) << why.Text();
    co_return util::Ok();
  }());
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
}

// The server rekeys every 256 KiB while megabytes cross in both directions; the
// client also starts exchanges of its own. No byte may be lost or reordered.
TEST_F(SshdTest, RekeyDuringMultiMegabyteTransferLosesNothing) {
  START_SSHD({.rekeyLimit = "256K"});
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
      ClientConfig config = Config();
      config.algorithms.ciphers = {cipher};
      // Near the server's limit of 256 KiB but not equal to it, so that either side may be the one
      // to start an exchange.
      config.rekeyBytes = 300 * 1024;
      auto client = co_await Connect(config);
      if (!client) co_return util::Fail(client.error());
      // Two connections of 3 MiB carry 6 MiB each way. At 256 KiB for each exchange that is about
      // 24, so the check for more than 10 leaves ample room.
      auto st = co_await ForwardEcho(*client, 2, 3 * 1024 * 1024);
      EXPECT_GT((*client)->KeyExchanges(), 10);
      (*client)->Close();
      co_return st;
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().Text();
  }
}

TEST_F(SshdTest, RemoteForwardingCarriesManyConcurrentConnections) {
  START_SSHD();
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto client = co_await Connect(Config());
    if (!client) co_return util::Fail(client.error());
    // 64 connections of 48 KiB at the same time, 3 MiB each way. The weight is on the number of
    // open channels, not on the size of each.
    auto st = co_await ForwardEcho(*client, 64, 48 * 1024);
    (*client)->Close();
    co_return st;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Text();
}

// Past the channel cap the server's opens are refused; the connections already open keep
// working, and a slot freed by a closed one takes a new connection.
TEST_F(SshdTest, OpensPastTheChannelCapAreRefusedWhileOthersKeepWorking) {
  START_SSHD();
  ClientConfig config = Config();
  // Small enough for two ordinary connections to use up all the slots.
  config.maxChannels = 2;
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto client = co_await Connect(config);
    if (!client) co_return util::Fail(client.error());
    auto listener = co_await (*client)->ListenTCP("127.0.0.1", 0);
    if (!listener) co_return util::Fail(listener.error());
    // Told to expect 100 connections, more than the test needs at first, because the retries below
    // may use up several.
    asio::co_spawn(co_await asio::this_coro::executor, EchoForwarded(*listener, 100),
                   asio::detached);
    const auto port = static_cast<unsigned short>((*listener)->Port());
    // Sends one byte and waits for it to come back. A connection that was closed instead gives
    // false, on the write or on the read.
    auto echoOne = [](asio::ip::tcp::socket& s) -> asio::awaitable<bool> {
      std::uint8_t byte = 42;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&byte, 1), kNoThrow);
      if (wec) co_return false;
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(&byte, 1), kNoThrow);
      co_return !rec && byte == 42;
    };

    auto first = co_await ConnectLoopback(port);
    auto second = co_await ConnectLoopback(port);
    if (!first || !second) co_return util::Fail("cannot connect to the forwarded port");
    // A TCP connect succeeds as soon as sshd takes the connection, before any channel exists. The
    // echoed byte proves that both channels are open and the cap is reached.
    const bool firstEchoes = co_await echoOne(*first);
    const bool secondEchoes = co_await echoOne(*second);
    EXPECT_TRUE(firstEchoes && secondEchoes);

    // This connect works as well. The client's refusal of the channel shows only afterwards, when
    // sshd drops the connection and the echo fails.
    auto third = co_await ConnectLoopback(port);
    if (!third) co_return util::Fail(third.error());
    const bool thirdEchoes = co_await echoOne(*third);
    EXPECT_FALSE(thirdEchoes) << "the connection past the cap was carried";
    // The refusal must leave the open channels alone.
    const bool firstStillEchoes = co_await echoOne(*first);
    EXPECT_TRUE(firstStillEchoes);

    first->close();
    // The slot frees once both sides closed the channel; until then a new connection
    // is refused as well.
    util::Status again = util::Fail("never tried");
    // Up to 100 attempts with 50 ms after each failed one, so at least 5 seconds for the slot to
    // come free. The last failure is what the test returns.
    for (int attempt = 0; attempt < 100 && !again; ++attempt) {
      again = co_await RoundTrip(port, Pattern(1024, 7));
      if (!again) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kNoThrow);
      }
    }
    (*client)->Close();
    co_return again;
  }());
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
}

TEST_F(SshdTest, RefusedCredentialsAndHostKeysGiveClearErrors) {
  START_SSHD();
  // A key the server does not have, and an empty list.
  auto other = ParseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKFoTLtVw8Jq0I0b1QLRBG0pJ1z0Lq8o2qYb3pXw9Gx4 other");
  ASSERT_TRUE(other) << other.error().Text();
  // `change` spoils one part of a config that would otherwise work. `sentinel` is the kind of
  // error expected, and `text` a part of its message.
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const util::Error& sentinel;
    std::string text;
  } cases[] = {
      {"wrong password", [](ClientConfig& c) { c.password = "not-the-password"; }, ErrAuthFailed(),
       "ssh: password refused for user"},
      {"unknown host key", [&](ClientConfig& c) { c.hostKeys = {other->blob}; },
       ErrHostKeyRejected(), "host key verification failed for host 127.0.0.1:"},
      {"no host keys", [](ClientConfig& c) { c.hostKeys.clear(); }, ErrHostKeyRejected(),
       "host key verification failed for host 127.0.0.1:"},
      {"key of another type only",
       [&](ClientConfig& c) {
         c.hostKeys = {server_->HostKeys().at("ssh-rsa").blob};
         // The server has to present its Ed25519 key, while the client trusts only the RSA one.
         // Both keys belong to this server, and it must still be refused.
         c.algorithms.hostKeys = {"ssh-ed25519"};
       },
       ErrHostKeyRejected(), "host key verification failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig config = Config();
    tc.change(config);
    auto result = RunCo(io_, Connect(config));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(util::Is(result->error(), tc.sentinel)) << result->error().Text();
    EXPECT_NE(result->error().Text().find(tc.text), std::string::npos) << result->error().Text();
    // The server's password must not show up in an error text, which may end in a log.
    EXPECT_EQ(result->error().Text().find(SshdServer::Password()), std::string::npos);
  }
}

// Global requests with replies in order, and a refused forwarding request.
TEST_F(SshdTest, GlobalRequestRepliesComeBackInOrder) {
  START_SSHD();
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto client = co_await Connect(Config());
    if (!client) co_return util::Fail(client.error());
    // OpenSSH refuses unknown requests and answers keepalives with failure.
    for (int i = 0; i < 3; ++i) {
      // Each request waits for its reply before the next goes out. A refusal comes back as a
      // reply, so an error here means that the connection itself failed.
      auto reply = co_await (*client)->SendRequest("keepalive@vorn", true);
      if (!reply) co_return util::Fail(reply.error());
      EXPECT_FALSE(reply->accepted);
    }
    // A privileged port is refused for an unprivileged user.
    auto denied = co_await (*client)->ListenTCP("127.0.0.1", 22);
    EXPECT_FALSE(denied);
    // The refused forward must not spoil the next request, and the port sshd picked has to come
    // back in its reply.
    auto granted = co_await (*client)->ListenTCP("127.0.0.1", 0);
    if (!granted) co_return util::Fail(granted.error());
    EXPECT_GT((*granted)->Port(), 0u);
    (*client)->Close();
    // Accept on a closed client must return an error, since no connection can come any more.
    auto accept = co_await (*granted)->Accept();
    EXPECT_FALSE(accept);
    co_return util::Ok();
  }());
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
}

// A channel closed while its data is still being written to a slow socket: the write
// goes on from the bytes it was handed, even when the next channel's data takes the
// buffers the closed channel gave up.
TEST_F(SshdTest, ClosingAChannelKeepsTheBytesAPendingWriteIsReading) {
  START_SSHD();
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await Connect(Config());
    if (!client) co_return util::Fail(client.error());
    auto listener = co_await (*client)->ListenTCP("127.0.0.1", 0);
    if (!listener) co_return util::Fail(listener.error());
    const auto port = static_cast<unsigned short>((*listener)->Port());
    auto pause = [ex]() -> asio::awaitable<void> {
      asio::steady_timer timer(ex, std::chrono::milliseconds(10));
      co_await timer.async_wait(kNoThrow);
    };

    // Fits one receive buffer, so the closed channel gives back exactly the buffer its
    // pending write reads from.
    const Bytes first = Pattern(48 * 1024, 1), second = Pattern(512 * 1024, 2);
    // Visitor A's data is on its way before the channel is accepted, so the copy below finds
    // something to write soon after it starts.
    auto visitorA = co_await ConnectLoopback(port);
    if (!visitorA) co_return util::Fail(visitorA.error());
    co_await asio::async_write(*visitorA, asio::buffer(first), kNoThrow);
    auto forwardedA = co_await (*listener)->Accept();
    if (!forwardedA) co_return util::Fail(forwardedA.error());
    auto channelA = forwardedA->channel;

    using Local = asio::local::stream_protocol::socket;
    // Shared with the copying coroutine, which may still be writing when this one goes on.
    auto app = std::make_shared<Local>(ex);
    Local reader(ex);
    asio::local::connect_pair(*app, reader);
    // Buffers of about 4 KiB cannot take 48 KiB, so the write has to stay pending with its view of
    // the channel's buffer.
    app->set_option(asio::socket_base::send_buffer_size(4096));
    reader.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::co_spawn(
        ex,
        [channelA, app]() -> asio::awaitable<void> {
          // A reader that writes straight from the channel's view, as a socket copy does.
          while (true) {
            // Peek lends the channel's own bytes without a copy, and Consume gives them back.
            // Between the two the write reads straight from channel memory.
            auto view = co_await channelA->Peek();
            if (!view || view->empty()) break;
            auto [ec, n] = co_await asio::async_write(
                *app, asio::buffer(view->data(), view->size()), kNoThrow);
            // Comes before the error check because a failed write may still have sent some of the
            // bytes.
            channelA->Consume(n);
            if (ec) break;
          }
          app->close();
        },
        asio::detached);
    // The copy has started writing and, with nobody reading, waits on a full socket.
    for (int i = 0; i < 1000 && reader.available() == 0; ++i) co_await pause();
    if (reader.available() == 0) co_return util::Fail("the copy never started writing");
    // Closes the channel in the middle of the write; the memory that write reads from must survive
    // this.
    channelA->Close();

    // Visitor B brings other bytes, and more than ten times as many. If the closed channel's
    // buffer were reused too early, they would turn up in what the reader gets.
    auto visitorB = co_await ConnectLoopback(port);
    if (!visitorB) co_return util::Fail(visitorB.error());
    co_await asio::async_write(*visitorB, asio::buffer(second), kNoThrow);
    auto forwardedB = co_await (*listener)->Accept();
    if (!forwardedB) co_return util::Fail(forwardedB.error());
    // Makes sure that B's data has really reached the client's buffers before the reader starts to
    // drain the pending write.
    auto arrived = co_await forwardedB->channel->Peek();
    if (!arrived || arrived->empty()) co_return util::Fail("the second channel got no data");
    for (int i = 0; i < 20; ++i) co_await pause();  // the rest of it, into more buffers

    // One byte larger than all of A's data, so the read cannot fill it and ends only at end of
    // file, after the copy has closed its socket.
    Bytes written(first.size() + 1);
    auto [ec, n] = co_await asio::async_read(reader, asio::buffer(written), kNoThrow);
    if (ec != asio::error::eof) co_return util::Fail("reading the copy: " + ec.message());
    // How much got out before the close depends on timing, so any length from one byte to all of
    // it is accepted, as long as it is a prefix of A's data.
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, first.size());
    written.resize(n);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), first.begin()))
        << "the bytes written after the close are not the channel's";
    (*client)->Close();
    co_return util::Ok();
  }());
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
}

asio::awaitable<void> Pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(kNoThrow);
}

// Reads until end of stream (or a failure); a slow reader pauses now and then.
template <class Stream>
asio::awaitable<Bytes> ReadToEnd(Stream& stream, bool slow = false) {
  // The caller compares the result with what was sent, so a failed read needs no report of its
  // own: it shows as missing bytes.
  Bytes all;
  std::uint8_t buf[16 * 1024];
  for (int i = 1;; ++i) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    all.insert(all.end(), buf, buf + n);
    // One pause after every 16 reads is enough to let the sender run into full buffers.
    if (slow && i % 16 == 0) co_await Pause(std::chrono::milliseconds(1));
  }
  co_return all;
}

// One forwarded connection spliced to one end of a local socket pair.
struct SplicedConnection {
  // Data from `visitor` passes sshd and arrives on `channel`. The splice carries it to `app`, and
  // it comes out at `peer`. The way back is the same in reverse.
  std::shared_ptr<Client> client;
  asio::ip::tcp::socket visitor;
  std::shared_ptr<asio::local::stream_protocol::socket> app;
  std::shared_ptr<asio::local::stream_protocol::socket> peer;  // the local application
  ChannelPtr channel;
};

class SpliceTest : public SshdTest {
 protected:
  // Sets up all the ends but does not start the splice, so each test can choose its own options.
  asio::awaitable<util::Result<SplicedConnection>> Open() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await Connect(Config());
    if (!client) co_return util::Fail(client.error());
    auto listener = co_await (*client)->ListenTCP("127.0.0.1", 0);
    if (!listener) co_return util::Fail(listener.error());
    auto visitor = co_await ConnectLoopback(static_cast<unsigned short>((*listener)->Port()));
    if (!visitor) co_return util::Fail(visitor.error());
    auto forwarded = co_await (*listener)->Accept();
    if (!forwarded) co_return util::Fail(forwarded.error());
    using Local = asio::local::stream_protocol::socket;
    auto app = std::make_shared<Local>(ex), peer = std::make_shared<Local>(ex);
    asio::local::connect_pair(*app, *peer);
    // Small buffers, so that the copy meets a full socket often.
    app->set_option(asio::socket_base::send_buffer_size(4096));
    peer->set_option(asio::socket_base::receive_buffer_size(4096));
    co_return SplicedConnection{*client, std::move(*visitor), app, peer, forwarded->channel};
  }
};

// Counts the calls as well as keeping the last result, so a second report is noticed.
struct SpliceEnd {
  int calls = 0;
  std::optional<util::Status> result;
};

SpliceOptions Watch(SpliceEnd& end, bool halfClose) {
  SpliceOptions options;
  options.halfClose = halfClose;
  // Holds a reference to `end`, which must therefore outlive the splice's last callback.
  options.done = [&end](util::Status result) {
    ++end.calls;
    end.result = std::move(result);
  };
  return options;
}

// Several windows' worth each way through a slow local reader: every byte arrives in
// order, and each direction's end of stream is passed on before the splice ends.
TEST_F(SpliceTest, CarriesBothWaysThroughFullBuffersAndPassesEachEndOn) {
  START_SSHD();
  auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Open();
    if (!conn) co_return util::Fail(conn.error());
    SpliceEnd end;
    std::size_t toStream = 0, toChannel = 0;
    SpliceOptions options = Watch(end, true);
    options.toStream = [&](std::size_t n) { toStream += n; };
    options.toChannel = [&](std::size_t n) { toChannel += n; };
    // The returned handle is not kept: the splice has to go on without it.
    StartSplice(conn->channel, conn->app, std::move(options));

    // Different lengths and patterns each way, so a mix-up of the directions cannot pass.
    const Bytes in = Pattern(5 * 1024 * 1024, 7), out = Pattern(3 * 1024 * 1024, 8);
    // Writes in a coroutine of its own, because 5 MiB do not fit the buffers on the way and the
    // write can finish only while the code below reads. The shutdown then sends the end of stream
    // in this direction alone.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(conn->visitor, asio::buffer(in), kNoThrow);
          asio::error_code ignored;
          conn->visitor.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
    // Returns only once the stream has ended, so getting here also shows that the visitor's end
    // was passed on.
    const Bytes arrived = co_await ReadToEnd(*conn->peer, true);
    if (arrived != in) co_return util::Fail("the local application got other bytes");
    // With halfClose the way back is still usable, so `done` must not have been called yet.
    if (end.calls != 0) co_return util::Fail("the splice ended with one direction still open");

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(*conn->peer, asio::buffer(out), kNoThrow);
          asio::error_code ignored;
          conn->peer->shutdown(asio::socket_base::shutdown_send, ignored);
        },
        asio::detached);
    const Bytes back = co_await ReadToEnd(conn->visitor);
    if (back != out) co_return util::Fail("the visitor got other bytes");
    // `done` may follow the last byte a little later; this allows it about a second.
    for (int i = 0; i < 500 && end.calls == 0; ++i) co_await Pause(std::chrono::milliseconds(2));
    EXPECT_EQ(end.calls, 1);
    EXPECT_TRUE(end.result && *end.result);
    // The callbacks report the size of each piece, and their sum must be exactly what was sent.
    EXPECT_EQ(toStream, in.size());
    EXPECT_EQ(toChannel, out.size());
    conn->client->Close();
    co_return util::Ok();
  }());
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
}

// However a splice ends, both sides see the end, and `done` comes once with the cause.
TEST_F(SpliceTest, EveryWayOfEndingClosesBothSidesAndReportsOnce) {
  START_SSHD();
  struct Case {
    const char* name;
    bool halfClose;
    std::function<void(SplicedConnection&, Splice&)> end;
    const char* failure;  // expected in the reported error, or null for Ok
  };
  const Case cases[] = {
      {"stopped while idle", false, [](SplicedConnection&, Splice& splice) { splice.Stop(); },
       nullptr},
      {"the local application closed", false,
       [](SplicedConnection& c, Splice&) { c.peer->close(); }, nullptr},
      {"the visitor closed", false, [](SplicedConnection& c, Splice&) { c.visitor.close(); },
       nullptr},
      {"the local application stopped reading", true,
       [](SplicedConnection& c, Splice&) {
         // With reading shut down at the peer, the next write to the local socket fails. The
         // visitor's 1 KiB makes the splice attempt that write; without data it would have no
         // reason to notice.
         c.peer->shutdown(asio::socket_base::shutdown_receive);
         const Bytes data = Pattern(1024, 3);
         asio::write(c.visitor, asio::buffer(data));
       },
       "write failed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = RunCo(io_, [&]() -> asio::awaitable<util::Status> {
      auto conn = co_await Open();
      if (!conn) co_return util::Fail(conn.error());
      SpliceEnd end;
      // The handle is kept here because the first case ends the splice through Stop.
      auto splice = StartSplice(conn->channel, conn->app, Watch(end, test.halfClose));
      // Lets the splice settle into waiting in both directions, so it is ended while idle.
      co_await Pause(std::chrono::milliseconds(20));
      test.end(*conn, *splice);
      for (int i = 0; i < 500 && end.calls == 0; ++i) co_await Pause(std::chrono::milliseconds(2));
      // Gives a wrong second call of `done` the time to happen before the calls are counted.
      co_await Pause(std::chrono::milliseconds(20));
      EXPECT_EQ(end.calls, 1);
      if (end.result && test.failure == nullptr) {
        EXPECT_TRUE(*end.result) << end.result->error().Text();
      } else if (end.result && *end.result) {
        ADD_FAILURE() << "ended without the failure";
      } else if (end.result) {
        EXPECT_NE(end.result->error().Text().find(test.failure), std::string::npos)
            << end.result->error().Text();
      }
      // Whichever side ended first, the splice must have closed both the local socket and the
      // channel.
      EXPECT_FALSE(conn->app->is_open());
      EXPECT_TRUE(conn->channel->Closed());
      // One case closes the visitor itself, which leaves nothing to read there. In the others the
      // visitor must see the connection end, as an orderly end of file or as a reset.
      if (conn->visitor.is_open()) {
        std::uint8_t byte;
        auto [ec, n] = co_await conn->visitor.async_read_some(asio::buffer(&byte, 1), kNoThrow);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      }
      conn->client->Close();
      co_return util::Ok();
    }());
    ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
  }
}

}  // namespace
}  // namespace vorn::ssh::testing
