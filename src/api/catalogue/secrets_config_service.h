#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/catalogue/event_stream.h"
#include "api/catalogue/group_ops.h"

namespace vorn::api {

// How a watch of a config's secrets ended.
struct WatchResult {
  int statusCode = 0;  // the answer's status; 0 when no answer arrived
  util::Status status;
};

class SecretsConfigService : public SecretsConfigServiceOps {
 public:
  using SecretsConfigServiceOps::SecretsConfigServiceOps;
  using EventHandler = std::function<void(std::string_view event)>;

  // GET v1/secrets/configs/config/secrets/download: the file as the service renders it.
  // Sent without a bearer token and without the retry after 401; a failed answer is the
  // service's error as usual.
  CallResult<std::string> DownloadConfigSecrets(
      const util::ContextPtr& ctx, const records::DownloadConfigSecretsOptions& query) const;

  // GET v1/secrets/configs/config/secrets/watch as an event stream, sent without a bearer
  // token. Each event's text goes to `onEvent` in order, on this thread, before the call
  // returns; the stream ends at the end of the answer, on a read error, or when `ctx`
  // ends. Only a 2xx answer is read as a stream; any other status comes back with the
  // service's error.
  WatchResult WatchConfigSecrets(const util::ContextPtr& ctx,
                                 const records::WatchConfigSecretsOptions& query,
                                 const EventHandler& onEvent, EventStreamLimits limits = {}) const;
};

}  // namespace vorn::api
