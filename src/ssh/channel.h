#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/request.h"
#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh {

namespace detail {
class ChannelCore;
}

// Window and packet sizes this client grants for every channel.
inline constexpr std::uint32_t kChannelWindow = 2 * 1024 * 1024;
inline constexpr std::uint32_t kChannelMaxPacket = 32 * 1024;

// Takes channel data as it arrives, before anything is queued, and returns how much
// it took (a socket copy writes it straight out). It must not call back into the
// channel or the connection.
class ChannelSink {
 public:
  virtual std::size_t TakeData(ByteView data) = 0;

 protected:
  ~ChannelSink() = default;
};

// One open SSH channel (RFC 4254 section 5). Data the server sends is buffered up to
// the window this client granted, and counts as consumed (so the window reopens)
// only once it has been read. Use it on the connection's executor. Dropping the last
// handle closes the channel.
class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Type() const;
  // The type-specific data of the CHANNEL_OPEN message.
  const Bytes& ExtraData() const;

  // Copies up to `out.size()` bytes; 0 means the server sent EOF or closed the channel.
  // Fails with the connection's close reason when the connection broke.
  asio::awaitable<util::Result<std::size_t>> Read(std::span<std::uint8_t> out);

  // Reading without a copy: waits for data and returns a view of the oldest buffered
  // bytes (empty at end of stream). The view stays valid until Consume, also while
  // more data arrives and after Close, so it can be written to a socket directly.
  asio::awaitable<util::Result<ByteView>> Peek();
  void Consume(std::size_t n);

  // Sends all of `data`, waiting for window and for room in the send queue.
  asio::awaitable<util::Status> Write(ByteView data);

  // The same without waiting, for callers driven by completion handlers: an idle
  // connection then parks one small handler instead of a suspended coroutine.
  // Poll answers as Peek would, or nullopt when Peek would wait; OnReadable runs `wake`
  // once when that may have changed. SendRoom is how much SendNow takes at once (0
  // while the window or the send queue is full); OnWritable runs `wake` once when
  // that may have changed. Both wakes also come when the channel or connection ends.
  util::Result<std::optional<ByteView>> Poll();
  void OnReadable(std::function<void()> wake);
  util::Result<std::size_t> SendRoom() const;
  void SendNow(ByteView data);
  void OnWritable(std::function<void()> wake);
  // Data arriving while nothing is queued goes to `sink` first (null: none). The sink
  // must stay valid until it is replaced.
  void SetSink(ChannelSink* sink);

  // Sends a channel request; with `wantReply` waits for success or failure (false).
  asio::awaitable<util::Result<bool>> SendRequest(std::string_view type, bool wantReply,
                                                  ByteView payload = {});

  // The server's channel requests in arrival order; fails with ErrChannelClosed
  // once the channel is closed and no request is left. Requests waiting to be read
  // are capped by size; past the cap new ones are dropped (refused when they want a
  // reply) and counted.
  asio::awaitable<util::Result<RequestPtr>> NextRequest();
  // Waits for the next request like NextRequest, then takes every request already
  // waiting behind it, up to `max`, in arrival order.
  asio::awaitable<util::Result<std::vector<RequestPtr>>> NextRequests(std::size_t max);
  // Requests dropped because too many waited to be read.
  std::uint64_t DroppedRequests() const;

  // Sends EOF: no more data from this side.
  void CloseWrite();
  // Sends CLOSE; reads end and pending writes fail.
  void Close();
  bool Closed() const;
  bool EofReceived() const;

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

using ChannelPtr = std::shared_ptr<Channel>;

// A channel the server asked to open; accept or reject it. Dropping it unanswered
// rejects it.
class NewChannel {
 public:
  explicit NewChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& Type() const;
  const Bytes& ExtraData() const;

  util::Result<ChannelPtr> Accept();
  void Reject(std::uint32_t reason, std::string_view message);

 private:
  std::shared_ptr<detail::ChannelCore> core_;
  bool answered_ = false;
};

using NewChannelPtr = std::shared_ptr<NewChannel>;

}  // namespace vorn::ssh
