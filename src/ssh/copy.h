#pragma once

// Copying between a channel and a byte stream (a TCP or Unix socket) on the
// connection's executor.
//
// Channel to stream writes straight from the channel's receive queue (no copy).
// Stream to channel reads only when the socket is readable, into a buffer taken
// from a per-thread pool and given back before the next wait, so idle connections
// hold no buffer at all.

#include <asio/awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ssh/async.h"
#include "ssh/channel.h"

namespace vorn::ssh {

// Called with the number of bytes after each successful write.
using ByteCounter = std::function<void(std::size_t)>;

namespace detail {

inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

class PooledBuffer {
 public:
  PooledBuffer() {
    auto& pool = Pool();
    if (!pool.empty()) {
      data_ = std::move(pool.back());
      pool.pop_back();
    } else {
      data_.reset(new std::uint8_t[kCopyBufferSize]);
    }
  }
  ~PooledBuffer() {
    auto& pool = Pool();
    if (pool.size() < 64) pool.push_back(std::move(data_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::uint8_t* Data() { return data_.get(); }

 private:
  static std::vector<std::unique_ptr<std::uint8_t[]>>& Pool() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> pool;
    return pool;
  }
  std::unique_ptr<std::uint8_t[]> data_;
};

inline util::Error StreamError(const char* what, const asio::error_code& ec) {
  return util::Error(std::string(what) + ": " + ec.message());
}

}  // namespace detail

// Copies until the channel reaches end of stream; returns the bytes copied.
template <class Stream>
asio::awaitable<util::Result<std::uint64_t>> CopyChannelToStream(Channel& channel, Stream& stream,
                                                                 ByteCounter counter = {}) {
  std::uint64_t total = 0;
  while (true) {
    auto view = co_await channel.Peek();
    if (!view) co_return util::Fail(view.error());
    if (view->empty()) co_return total;
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(view->data(), view->size()), kNoThrow);
    if (n > 0) {
      channel.Consume(n);
      total += n;
      if (counter) counter(n);
    }
    if (ec) co_return util::Fail(detail::StreamError("write failed", ec));
  }
}

// Copies until the stream reaches end of stream; returns the bytes copied.
template <class Stream>
asio::awaitable<util::Result<std::uint64_t>> CopyStreamToChannel(Stream& stream, Channel& channel,
                                                                 ByteCounter counter = {}) {
  std::uint64_t total = 0;
  asio::error_code ec;
  stream.non_blocking(true, ec);
  if (ec) co_return util::Fail(detail::StreamError("read failed", ec));
  while (true) {
    {
      detail::PooledBuffer buffer;
      // Read what is there without waiting; wait only when the socket is empty.
      std::size_t n = stream.read_some(asio::buffer(buffer.Data(), detail::kCopyBufferSize), ec);
      if (!ec) {
        auto st = co_await channel.Write(ByteView(buffer.Data(), n));
        if (!st) co_return util::Fail(st.error());
        total += n;
        if (counter) counter(n);
        continue;
      }
    }
    if (ec == asio::error::eof) co_return total;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return util::Fail(detail::StreamError("read failed", ec));
    }
    auto [wec] = co_await stream.async_wait(Stream::wait_read, kNoThrow);
    if (wec) co_return util::Fail(detail::StreamError("read failed", wec));
  }
}

}  // namespace vorn::ssh
