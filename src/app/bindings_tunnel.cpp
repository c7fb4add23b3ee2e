/*
 * Carries out the page's tunnel calls on the stored records and on the tunnels the Helper runs.
 * Calls that name a tunnel pass through Lookup first, so an unknown id ends in kNotFound before
 * anything is changed. Records are read and written through models, starting and stopping goes
 * through the Helper, and View joins a record with its status for the answer.
 */
#include <expected>

#include "app/bindings.h"
#include "app/bound_method.h"
#include "app/events.h"
#include "app/local_check.h"
#include "validator/local_addr.h"

namespace vorn::app {
namespace {

using nlohmann::json;

// The tunnel the request names, or the envelope that says why there is none.
std::expected<models::Tunnel, Envelope> Lookup(std::int64_t id) {
  auto record = models::GetTunnelByID(id);
  if (record) return std::move(*record);
  if (models::IsErrTunnelNotExist(record.error()))
    return std::unexpected(Error(kNotFound, record.error()));
  return std::unexpected(Error(kInternalServerError, record.error()));
}

json View(Helper& helper, const models::Tunnel& record) {
  return ToPlainJson(helper.tunnelWithStatus(record).ToJson());
}

// Fields a protocol does not keep are dropped before validation, so a domain typed
// before switching the form to TCP cannot block a TCP tunnel.
helperapi::TunnelCreateOptions KeptFields(helperapi::TunnelCreateOptions options) {
  // For "tcp" with a domain and a port typed in, only the port stays; for "http" with both a
  // domain and a subdomain, the domain wins. A protocol that is neither loses all three fields.
  if (options.protocol != "http") {
    options.domain.clear();
    options.subdomain.clear();
  } else if (!options.domain.empty()) {
    options.subdomain.clear();
  }
  if (options.protocol != "tcp") options.portOrAlias.clear();
  return options;
}

// The new tunnel is stored, not started; the page hears of it from the answer alone.
Envelope AddTunnel(Helper& h, helperapi::TunnelCreateOptions options) {
  auto local = validator::ParseLocalAddr(options.protocol, options.localAddr);
  if (!local) return Error(kBadRequest, local.error());
  // The parsed form replaces what was typed, so the stored record holds the host and port as the
  // validator gives them.
  options.localAddr = local->hostPort;
  std::int64_t teamID = 0;
  std::int64_t userID = 0;
  // Both ids are set together or not at all: a user without a team leaves the two at 0, just as
  // having no user does.
  if (auto user = h.getUser(); user && user->Team) {
    teamID = user->Team->ID;
    userID = user->ID;
  }
  auto created = models::CreateTunnel(teamID, userID, options);
  if (!created) return Error(kInternalServerError, created.error());
  // Called only after the record is stored, so a failed creation announces no edit.
  h.tunnelsEdited();
  return Success(View(h, *created));
}

}  // namespace

shell::BoundObject BindingsTunnel::Bind() const {
  using helperapi::LocalAddrCheckOptions;
  using helperapi::TunnelCreateOptions;
  using helperapi::TunnelIDOptions;
  using helperapi::TunnelUpdateOptions;
  std::shared_ptr<Helper> h = helper;
  // The check of a local address waits on that address, up to its time-out.
  shell::BoundObject object{"BindingsTunnel", {}, {"CheckLocalAddress"}};

  object.methods.emplace_back("GetTunnel", MethodWith<TunnelIDOptions>([h](const auto& req) {
                                auto record = Lookup(req.tunnelID);
                                // The error Lookup returns is already a finished envelope and goes
                                // to the page as it is.
                                if (!record) return record.error();
                                return Success(View(*h, *record));
                              }));

  object.methods.emplace_back("DeleteTunnel", MethodWith<TunnelIDOptions>([h](const auto& req) {
                                auto record = Lookup(req.tunnelID);
                                if (!record) return record.error();
                                (void)h->stopTunnel(*record);
                                // The stop comes before the deletion, while the record is still
                                // stored. Its result is dropped, so a tunnel that could not be
                                // stopped, for one because it was not running, is deleted all the
                                // same.
                                if (auto deleted = models::DeleteTunnel(record->ID); !deleted)
                                  return Error(kInternalServerError, deleted.error());
                                // Sent after the deletion, so a page that lists the tunnels again
                                // on this event no longer finds the record.
                                h->emit(events::kRefreshTunnels, EmptyPayload());
                                return Success();
                              }));

  object.methods.emplace_back("StopTunnel", MethodWith<TunnelIDOptions>([h](const auto& req) {
                                auto record = Lookup(req.tunnelID);
                                if (!record) return record.error();
                                auto stopped = h->stopTunnelByUser(*record);
                                // Stopping a tunnel that does not run is the request's mistake and
                                // answers kBadRequest; success and other failures are left to
                                // Outcome.
                                if (!stopped && util::Is(stopped.error(), ErrTunnelNotRunning()))
                                  return Error(kBadRequest, stopped.error());
                                return Outcome(stopped);
                              }));

  object.methods.emplace_back(
      "StartTunnel", MethodWith<TunnelIDOptions>([h](const auto& req) {
        auto record = Lookup(req.tunnelID);
        if (!record) return record.error();
        auto started = h->startTunnel(*record);
        // As with StopTunnel, a wrong state is told apart from a real failure: a tunnel that
        // already runs gives kBadRequest.
        if (!started && util::Is(started.error(), ErrTunnelAlreadyRunning()))
          return Error(kBadRequest, started.error());
        return Outcome(started);
      }));

  object.methods.emplace_back("ListTunnels", Method([h] {
                                auto records = models::SearchTunnels({});
                                if (!records) return Error(kInternalServerError, records.error());
                                // Made an array from the start: a default json value is null, and
                                // the page would get that instead of an empty list when there are
                                // no tunnels.
                                json list = json::array();
                                for (const auto& record : *records)
                                  list.push_back(View(*h, record));
                                return Success(std::move(list));
                              }));

  object.methods.emplace_back("AddTunnel",
                              MethodWith<TunnelCreateOptions>(
                                  [h](const auto& req) { return AddTunnel(*h, req); }, KeptFields));

  object.methods.emplace_back("UpdateTunnel", MethodWith<TunnelUpdateOptions>([h](const auto& req) {
                                auto record = Lookup(req.tunnelID);
                                if (!record) return record.error();
                                // An absent or empty field keeps the stored value, so a name
                                // cannot be blanked: a request with name "" and icon "cat" changes
                                // the icon alone.
                                if (req.name && !req.name->empty()) record->Name = *req.name;
                                if (req.icon && !req.icon->empty()) record->Icon = *req.icon;
                                if (auto stored = models::UpdateTunnel(*record); !stored)
                                  return Error(kInternalServerError, stored.error());
                                // Reached only when the store took the change; the answer is then
                                // built from the same edited record.
                                h->tunnelsEdited();
                                return Success(View(*h, *record));
                              }));
  object.methods.emplace_back("GetTunnelActivity",
                              MethodWith<TunnelIDOptions>([h](const auto& req) {
                                auto record = Lookup(req.tunnelID);
                                if (!record) return record.error();
                                // The id comes from the record found above, so an unknown tunnel
                                // answers kNotFound and not with an activity report.
                                return Success(h->tunnelActivity(record->ID).ToJson());
                              }));

  object.methods.emplace_back("CheckLocalAddress",
                              MethodWith<LocalAddrCheckOptions>([](const auto& req) {
                                // Works from the protocol and address in the request alone, so an
                                // address can be tried before any tunnel is stored for it.
                                auto check = CheckLocalAddress(req.protocol, req.localAddr);
                                if (!check) return Error(kBadRequest, check.error());
                                return Success(check->ToJson());
                              }));
  return object;
}

}  // namespace vorn::app
