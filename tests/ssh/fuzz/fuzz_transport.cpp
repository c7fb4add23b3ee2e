// A hostile server during version exchange and key exchange. The first input byte
// picks raw mode (bytes sent as they are) or framed mode (the rest is a sequence of
// [u16 length][payload] sent as well-formed unencrypted packets, so the fuzzer
// explores KEXINIT and KEX_ECDH_REPLY contents). The client trusts two fixed host
// keys, so a reply that offers one of them reaches the signature check; the seeds in
// corpus/fuzz_transport (make_seeds.py) do.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <vector>

#include "ssh/client.h"
#include "ssh/host_key.h"
#include "ssh/packet_cipher.h"

using namespace vorn::ssh;
using asio::ip::tcp;

namespace {

// Keep in step with TRUSTED in make_seeds.py.
const std::vector<Bytes>& TrustedHostKeys() {
  static const std::vector<Bytes> keys = [] {
    std::vector<Bytes> out;
    for (const char* line :
         {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM8IGWk2Hgbzi7ieZSR4cxmCh9RCZttGDLw4dCv5xnUs",
          "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCYasin4tUCLm5yS"
          "3wVl8BlMbh/daZcOYoBJ3WevQWZvLy0M9T3GMa68Gbegm2fVvgWdYmPEuM17lHbgLOJCn4k="}) {
      auto key = ParseAuthorizedKey(line);
      if (!key) __builtin_trap();
      out.push_back(key->blob);
    }
    return out;
  }();
  return keys;
}

asio::awaitable<void> Serve(tcp::acceptor& acceptor, const Bytes& stream) {
  auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(stream), kNoThrow);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::uint8_t sink[4096];
  while (true) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
  }
}

asio::awaitable<void> Connect(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  auto [ec] = co_await socket.async_connect(acceptor.local_endpoint(), kNoThrow);
  if (!ec) {
    ClientConfig config;
    config.user = "u";
    config.password = "p";
    config.hostKeys = TrustedHostKeys();
    config.handshakeTimeout = std::chrono::seconds(2);
    auto client = co_await Client::Connect(std::move(socket), config);
    if (client) (*client)->Close();
  }
  acceptor.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Bytes stream;
  const std::string version = "SSH-2.0-Fuzz\r\n";
  stream.insert(stream.end(), version.begin(), version.end());
  if (data[0] & 1) {
    stream.insert(stream.end(), data + 1, data + size);
  } else {
    std::size_t pos = 1;
    while (pos + 2 <= size) {
      std::size_t n = (std::size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      if (n > size - pos) n = size - pos;
      std::uint8_t pad = PaddingFor(n, 8, true);
      Writer w;
      w.U32(static_cast<std::uint32_t>(1 + n + pad)).U8(pad).Raw(ByteView(data + pos, n));
      Bytes packet = w.Take();
      packet.resize(packet.size() + pad, 0);
      stream.insert(stream.end(), packet.begin(), packet.end());
      pos += n;
    }
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, Serve(acceptor, stream), asio::detached);
  asio::co_spawn(io, Connect(acceptor), asio::detached);
  io.run();
  return 0;
}
