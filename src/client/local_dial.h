#pragma once

// A forwarded connection from the dial of its local application to the end of the
// copy, driven by completion handlers: while it dials, a connection costs this small
// object and the connect operation, and no coroutine frame, so a burst of visitors
// leaves no scattered frames behind in the heap.

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/conn_stats.h"
#include "client/end_signal.h"
#include "ssh/channel.h"
#include "ssh/errors.h"
#include "ssh/splice.h"
#include "util/log.h"

namespace vorn::client {

// What goes to the local application before the visitor's bytes: the PROXY protocol
// header and what the visitor sent behind it in the same read.
struct LocalPrelude {
  ssh::Bytes header;
  ssh::Bytes readAhead;
};

// Endings of a copy that need no log line: this side closed the connection, or the
// SSH connection went away under it.
bool QuietEnd(const util::Error& err);

// The local address could not be reached: logged, and kept for the window.
void ReportLocalDialFailed(const Client& client, const std::string& text);

template <class Socket>
class LocalDial final : public std::enable_shared_from_this<LocalDial<Socket>> {
 public:
  // Made with `new` rather than make_shared: the end signal keeps a weak reference to
  // every dial, and so only the small control block outlives the dial, not the object.
  static std::shared_ptr<LocalDial> New(std::shared_ptr<Client> client, EndSignal& ended,
                                        ssh::ChannelPtr channel, std::shared_ptr<Socket> app,
                                        std::string name, LocalPrelude prelude) {
    return std::shared_ptr<LocalDial>(new LocalDial(std::move(client), ended, std::move(channel),
                                                    std::move(app), std::move(name),
                                                    std::move(prelude)));
  }

  // Tries `endpoints` in order; the end of the session stops the dial.
  template <class Endpoints>
  void Connect(const Endpoints& endpoints) {
    auto self = this->shared_from_this();
    ended_.StopOnRaise(self);
    if (stopped_) return Abandon();
    asio::async_connect(*app_, endpoints,
                        [self](const asio::error_code& ec, const auto&) { self->OnConnected(ec); });
  }

  // Ends the dial: the pending operation completes at once, and the channel is closed.
  // Once the copy has started the socket is the copy's, which the session's end stops
  // by itself.
  void Stop() {
    stopped_ = true;
    asio::error_code ignored;
    if (app_) app_->close(ignored);
  }

 private:
  // `name` starts the dial's failure text ("dial tcp 127.0.0.1:80").
  LocalDial(std::shared_ptr<Client> client, EndSignal& ended, ssh::ChannelPtr channel,
            std::shared_ptr<Socket> app, std::string name, LocalPrelude prelude)
      : client_(std::move(client)),
        ended_(ended),
        channel_(std::move(channel)),
        app_(std::move(app)),
        name_(std::move(name)),
        prelude_(std::move(prelude)) {}

  void OnConnected(const asio::error_code& ec) {
    if (stopped_) return Abandon();
    if (ec) {
      ReportLocalDialFailed(*client_, name_ + ": " + ec.message());
      return Abandon();
    }
    if (prelude_.header.empty()) return Reached();
    auto self = this->shared_from_this();
    asio::async_write(*app_, asio::buffer(prelude_.header),
                      [self](const asio::error_code& wec, std::size_t) {
                        if (self->stopped_) return self->Abandon();
                        if (wec) {
                          log::Error(
                              "Failed to write PROXY protocol header to local app: write "
                              "failed: {}",
                              wec.message());
                          return self->Abandon();
                        }
                        log::Debug("Forwarded PROXY header to local app");
                        self->Reached();
                      });
  }

  // The local application took the connection: it counts, and the copy may start.
  void Reached() {
    if (ConnStats* stats = Stats()) {
      stats->LocalDialSucceeded();
      ConnStats::Add(stats->Active, 1);
      ConnStats::Add(stats->Total, 1);
      if (stats->OnActivity) stats->OnActivity();
    }
    if (prelude_.readAhead.empty()) return StartCopy();
    // What the visitor sent ahead of the PROXY header's end goes first.
    auto self = this->shared_from_this();
    asio::async_write(*app_, asio::buffer(prelude_.readAhead),
                      [self](const asio::error_code& wec, std::size_t n) {
                        ConnStats* stats = self->Stats();
                        if (stats) ConnStats::Add(stats->In, static_cast<std::int64_t>(n));
                        if (wec || self->stopped_) {
                          if (wec && !self->stopped_) {
                            log::Info("{} - data transfer failed: write failed: {}",
                                      self->client_->String(), wec.message());
                          }
                          if (stats) ConnStats::Add(stats->Active, -1);
                          return self->Abandon();
                        }
                        self->StartCopy();
                      });
  }

  void StartCopy() {
    ssh::SpliceOptions options;
    // One direction ending ends both: no half-close.
    options.halfClose = false;
    ConnStats* stats = Stats();
    if (stats) {
      options.toStream = [stats](std::size_t n) {
        ConnStats::Add(stats->In, static_cast<std::int64_t>(n));
      };
      options.toChannel = [stats](std::size_t n) {
        ConnStats::Add(stats->Out, static_cast<std::int64_t>(n));
      };
    }
    // Plain pointers keep the callback small enough to need no allocation of its own:
    // the copy ends, at the latest, when the session ends, and the session holds the
    // client, which holds the counters.
    options.done = [client = client_.get(), stats](const util::Status& result) {
      if (!result && !QuietEnd(result.error())) {
        log::Info("{} - data transfer failed: {}", client->String(), result.error().Text());
      }
      if (stats) ConnStats::Add(stats->Active, -1);
    };
    // The end of the session ends the copy too, also one that waits on a local
    // application which neither reads nor writes.
    ended_.StopOnRaise(ssh::StartSplice(std::move(channel_), std::move(app_), std::move(options)));
  }

  void Abandon() {
    asio::error_code ignored;
    app_->close(ignored);
    channel_->Close();
  }

  ConnStats* Stats() const { return client_->GetOptions().ConnStats.get(); }

  std::shared_ptr<Client> client_;
  EndSignal& ended_;
  ssh::ChannelPtr channel_;
  std::shared_ptr<Socket> app_;
  std::string name_;
  LocalPrelude prelude_;
  bool stopped_ = false;
};

}  // namespace vorn::client
