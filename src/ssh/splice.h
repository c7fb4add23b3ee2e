#pragma once

// Copying both ways between a channel and a byte stream (a TCP or Unix socket) on the
// connection's executor, driven by completion handlers rather than coroutines: an
// idle connection costs one small handler per direction and no buffer.
//
// Channel to stream writes the channel's data straight to the socket while it takes
// it, from the connection's read buffer when nothing is queued, and waits for the
// socket only when it is full. Stream to channel reads only when the socket is
// readable and no more than the channel can send at once, into a buffer taken from a
// per-thread pool and given back at once.

#include <asio/error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh/channel.h"
#include "util/error.h"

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

inline bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace detail

struct SpliceOptions {
  // Each direction passes its end of stream on (EOF to the channel, a write shutdown
  // to the stream) and the splice ends when both have. Otherwise the first end of
  // either direction ends both.
  bool halfClose = true;
  ByteCounter toStream;   // bytes written to the stream
  ByteCounter toChannel;  // bytes sent on the channel
  // Called once, when the splice has ended: Ok, or the first failure of either
  // direction. The stream is closed and the channel closed by then.
  std::function<void(util::Status)> done;
};

// A running copy; Stop ends it early.
class Splice {
 public:
  virtual ~Splice() = default;
  // Closes both ends; `done` is called with Ok unless a failure came first.
  virtual void Stop() = 0;
};

template <class Stream>
class StreamSplice final : public Splice,
                           public ChannelSink,
                           public std::enable_shared_from_this<StreamSplice<Stream>> {
 public:
  StreamSplice(ChannelPtr channel, std::shared_ptr<Stream> stream, SpliceOptions options)
      : channel_(std::move(channel)), stream_(std::move(stream)), options_(std::move(options)) {}
  ~StreamSplice() { channel_->SetSink(nullptr); }

  void Start() {
    asio::error_code ec;
    stream_->non_blocking(true, ec);
    if (ec) return Finish(util::Fail(detail::StreamError("read failed", ec)));
    channel_->SetSink(this);
    PumpToStream();
    PumpToChannel();
  }

  void Stop() override { Finish(util::Ok()); }

  // Data that arrives while nothing is queued goes out from the connection's read
  // buffer, without a copy and without waking the copy. A full socket or a failed
  // write leaves the data queued, and the copy meets the same on its next write.
  std::size_t TakeData(ByteView data) override {
    if (finished_ || toStreamDone_ || writeBlocked_) return 0;
    asio::error_code ec;
    const std::size_t n = stream_->write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec) return 0;
    if (options_.toStream) options_.toStream(n);
    return n;
  }

 private:
  void PumpToStream() {
    while (!finished_) {
      auto polled = channel_->Poll();
      if (!polled) return Ended(util::Fail(polled.error()), toStreamDone_);
      if (!*polled) {
        channel_->OnReadable([self = this->shared_from_this()] { self->PumpToStream(); });
        return;
      }
      const ByteView view = **polled;
      if (view.empty()) {
        channel_->Consume(0);
        asio::error_code ignored;
        if (options_.halfClose) stream_->shutdown(Stream::shutdown_send, ignored);
        return Ended(util::Ok(), toStreamDone_);
      }
      asio::error_code ec;
      const std::size_t n = stream_->write_some(asio::buffer(view.data(), view.size()), ec);
      channel_->Consume(ec ? 0 : n);
      if (detail::WouldBlock(ec)) {
        writeBlocked_ = true;
        stream_->async_wait(Stream::wait_write,
                            [self = this->shared_from_this()](const asio::error_code& wec) {
                              self->OnStreamWritable(wec);
                            });
        return;
      }
      if (ec) return Ended(util::Fail(detail::StreamError("write failed", ec)), toStreamDone_);
      if (options_.toStream) options_.toStream(n);
    }
  }

  void PumpToChannel() {
    while (!finished_) {
      auto room = channel_->SendRoom();
      if (!room) return Ended(util::Fail(room.error()), toChannelDone_);
      if (*room == 0) {
        channel_->OnWritable([self = this->shared_from_this()] { self->PumpToChannel(); });
        return;
      }
      asio::error_code ec;
      std::size_t n = 0;
      {
        detail::PooledBuffer buffer;
        n = stream_->read_some(
            asio::buffer(buffer.Data(), std::min(*room, detail::kCopyBufferSize)), ec);
        if (!ec) channel_->SendNow(ByteView(buffer.Data(), n));
      }
      if (!ec) {
        if (options_.toChannel) options_.toChannel(n);
        continue;
      }
      if (ec == asio::error::eof) {
        if (options_.halfClose) channel_->CloseWrite();
        return Ended(util::Ok(), toChannelDone_);
      }
      if (!detail::WouldBlock(ec)) {
        return Ended(util::Fail(detail::StreamError("read failed", ec)), toChannelDone_);
      }
      stream_->async_wait(Stream::wait_read,
                          [self = this->shared_from_this()](const asio::error_code& wec) {
                            self->OnStreamReadable(wec);
                          });
      return;
    }
  }

  void OnStreamWritable(const asio::error_code& ec) {
    writeBlocked_ = false;
    if (ec && !finished_) {
      return Ended(util::Fail(detail::StreamError("write failed", ec)), toStreamDone_);
    }
    PumpToStream();
  }

  void OnStreamReadable(const asio::error_code& ec) {
    if (ec && !finished_) {
      return Ended(util::Fail(detail::StreamError("read failed", ec)), toChannelDone_);
    }
    PumpToChannel();
  }

  void Ended(util::Status result, bool& direction) {
    direction = true;
    if (!result || !options_.halfClose || (toStreamDone_ && toChannelDone_)) {
      Finish(std::move(result));
    }
  }

  void Finish(util::Status result) {
    if (finished_) return;
    finished_ = true;
    channel_->SetSink(nullptr);
    asio::error_code ignored;
    stream_->close(ignored);
    channel_->Close();
    if (auto done = std::move(options_.done)) done(std::move(result));
    options_ = {};
  }

  ChannelPtr channel_;
  std::shared_ptr<Stream> stream_;
  SpliceOptions options_;
  bool toStreamDone_ = false;
  bool toChannelDone_ = false;
  bool finished_ = false;
  bool writeBlocked_ = false;  // the stream is full; the copy waits until it takes more
};

// Starts copying; the splice lives until it has ended, whether or not the caller keeps
// the returned handle.
template <class Stream>
std::shared_ptr<Splice> StartSplice(ChannelPtr channel, std::shared_ptr<Stream> stream,
                                    SpliceOptions options) {
  auto splice = std::make_shared<StreamSplice<Stream>>(std::move(channel), std::move(stream),
                                                       std::move(options));
  splice->Start();
  return splice;
}

}  // namespace vorn::ssh
