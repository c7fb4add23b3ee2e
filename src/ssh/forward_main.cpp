// vorn-ssh-forward: asks an SSH server for remote forwarding and copies every
// forwarded connection to a local address. Used for benchmarks and debugging.
//
//   SSH_PASSWORD=... vorn-ssh-forward --host HOST --port PORT --user USER
//       --host-keys FILE [--cipher NAME] [--remote-port N] --local HOST:PORT

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ssh/client.h"
#include "ssh/splice.h"

namespace {

using namespace vorn;
using asio::ip::tcp;

// Command line settings filled in by ParseArgs. A remotePort of 0 asks the server to pick a free
// port; Run prints the one actually bound.
struct Options {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string hostKeysFile;
  std::string cipher;
  std::uint32_t remotePort = 0;
  std::string localHost;
  std::string localPort;
};

constexpr const char* kUsage =
    "usage: SSH_PASSWORD=... vorn-ssh-forward --host HOST --port PORT --user USER --host-keys FILE "
    "[--cipher NAME] [--remote-port N] --local HOST:PORT\n";

// Accepts a decimal number from 0 to max that fills the whole text. "80x" fails because parsing
// stops at the x, and a number too large for long is clamped to LONG_MAX, which the range check
// then rejects.
util::Result<long> ParseNumber(const std::string& text, long max) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > max)
    return util::Fail("invalid number: " + text);
  return v;
}

// Reads flags strictly in pairs, so each flag consumes the next argument even if that looks like a
// flag itself. A repeated flag overwrites the earlier value.
util::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return util::Fail("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      auto n = ParseNumber(value, 65535);
      // Zero is refused here because it cannot be dialled, while --remote-port accepts it.
      if (!n || *n == 0) return util::Fail("invalid --port: " + value);
      o.port = static_cast<std::uint16_t>(*n);
    } else if (flag == "--user") {
      o.user = value;
    } else if (flag == "--host-keys") {
      o.hostKeysFile = value;
    } else if (flag == "--cipher") {
      o.cipher = value;
    } else if (flag == "--remote-port") {
      auto n = ParseNumber(value, 65535);
      if (!n) return util::Fail("invalid --remote-port: " + value);
      o.remotePort = static_cast<std::uint32_t>(*n);
    } else if (flag == "--local") {
      // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and "8080",
      // and the brackets are then stripped to leave "::1" for the resolver. ":80" and "host:" are
      // refused.
      auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return util::Fail("--local must be HOST:PORT");
      }
      o.localHost = value.substr(0, colon);
      o.localPort = value.substr(colon + 1);
      if (o.localHost.size() > 2 && o.localHost.front() == '[' && o.localHost.back() == ']') {
        o.localHost = o.localHost.substr(1, o.localHost.size() - 2);
      }
    } else {
      return util::Fail("unknown flag " + flag);
    }
  }
  // The local port needs no check of its own, since it is set together with localHost.
  if (o.host.empty() || o.user.empty() || o.hostKeysFile.empty() || o.localHost.empty()) {
    return util::Fail("--host, --user, --host-keys and --local are required");
  }
  return o;
}

// One forwarded connection: copies both ways, passing end of stream on in each
// direction, until both directions are done or one fails.
asio::awaitable<void> Serve(ssh::ChannelPtr channel, tcp::endpoint local) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  auto [ec] = co_await socket->async_connect(local, ssh::kNoThrow);
  if (ec) {
    // A refused local connection ends only this channel; the accept loop in Run carries on.
    channel->Close();
    co_return;
  }
  asio::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // Channel and socket are handed over to the splice, and this coroutine returns without waiting
  // for the copying to finish.
  ssh::StartSplice(std::move(channel), std::move(socket), {});
}

// Runs the whole session and returns the process exit code. The key file and the local address are
// checked before dialling, so mistakes in them show up without contacting the SSH server.
asio::awaitable<int> Run(Options o, std::string password) {
  auto ex = co_await asio::this_coro::executor;
  std::ifstream in(o.hostKeysFile);
  if (!in) {
    std::cerr << "vorn-ssh-forward: cannot read " << o.hostKeysFile << "\n";
    co_return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto keys = ssh::ParseAuthorizedKeys(text.str());
  if (!keys) {
    std::cerr << "vorn-ssh-forward: " << o.hostKeysFile << ": " << keys.error().Text() << "\n";
    co_return 1;
  }
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(o.localHost, o.localPort, ssh::kNoThrow);
  if (rec || results.empty()) {
    std::cerr << "vorn-ssh-forward: cannot resolve " << o.localHost << ": " << rec.message()
              << "\n";
    co_return 1;
  }
  // Only the first address is used, and it is resolved once; later changes in name resolution are
  // not noticed.
  tcp::endpoint local = results.begin()->endpoint();

  ssh::ClientConfig config;
  config.user = o.user;
  config.password = std::move(password);
  // The blobs are moved out, so the parsed keys must not be used after this loop.
  for (auto& k : *keys) config.hostKeys.push_back(std::move(k.blob));
  config.hostName = o.host + ":" + std::to_string(o.port);
  config.handshakeTimeout = std::chrono::seconds(15);
  // The named cipher replaces the whole default list, leaving the negotiation no fallback.
  if (!o.cipher.empty()) config.algorithms.ciphers = {o.cipher};
  auto client = co_await ssh::Client::Dial(o.host, o.port, std::move(config));
  if (!client) {
    std::cerr << "vorn-ssh-forward: " << client.error().Text() << "\n";
    co_return 1;
  }
  (*client)->StartIncoming();  // nothing is handled: requests are refused, opens rejected
  auto listener = co_await (*client)->ListenTCP("127.0.0.1", o.remotePort);
  if (!listener) {
    std::cerr << "vorn-ssh-forward: " << listener.error().Text() << "\n";
    co_return 1;
  }
  std::printf("forwarding 127.0.0.1:%u\n", (*listener)->Port());
  // Stdout is buffered when it is a pipe, so without the flush a script waiting for the port would
  // not see it yet.
  std::fflush(stdout);

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // A signal closes the client, which makes Accept fail and ends the loop below. A cancelled wait
  // arrives with an error set and must not close anything.
  signals.async_wait([c = *client](const asio::error_code& e, int) {
    if (!e) c->Close();
  });
  while (true) {
    auto fc = co_await (*listener)->Accept();
    if (!fc) break;
    asio::co_spawn(ex, Serve(std::move(fc->channel), local), asio::detached);
  }
  signals.cancel();
  auto why = co_await (*client)->Wait();
  // Is also matches errors that wrap ErrClosed, so the text is compared too: only the bare
  // sentinel counts as a requested stop, and a close with a further reason exits with 1.
  if (util::Is(why, ssh::ErrClosed()) && (*client)->Closed() &&
      why.Text() == ssh::ErrClosed().Text()) {
    co_return 0;  // stopped by a signal
  }
  std::cerr << "vorn-ssh-forward: " << why.Text() << "\n";
  co_return 1;
}

}  // namespace

// Exits with 2 for bad arguments or a missing password, otherwise with the code from Run, or 1 if
// Run throws.
int main(int argc, char** argv) {
  // A visitor or the local application closing its end mid-write is that connection's
  // error, not the end of every forward.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = ParseArgs(argc, argv);
  if (!options) {
    std::cerr << "vorn-ssh-forward: " << options.error().Text() << "\n" << kUsage;
    return 2;
  }
  const char* password = std::getenv("SSH_PASSWORD");
  if (password == nullptr) {
    std::cerr << "vorn-ssh-forward: SSH_PASSWORD is not set\n" << kUsage;
    return 2;
  }
  // The copy must come before unsetenv, which can invalidate the pointer getenv returned. Removing
  // the variable keeps the password from being inherited by child processes.
  std::string secret = password;
  unsetenv("SSH_PASSWORD");
  asio::io_context io(1);
  int code = 1;
  // The completion handler writes to code by reference, which works because io.run() returns
  // before main leaves this scope.
  asio::co_spawn(io, Run(std::move(*options), std::move(secret)),
                 [&](std::exception_ptr e, int rc) { code = e ? 1 : rc; });
  io.run();
  return code;
}
