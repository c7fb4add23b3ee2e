/*
 * Builds the object through which the page reaches sign-in, the current user, the avatar and the
 * connectivity check, all forwarded to one shared Helper.
 */
#include "app/bindings.h"
#include "app/bound_method.h"
#include "app/connectivity_report.h"

namespace vorn::app {

shell::BoundObject BindingsVorn::Bind() const {
  // Each lambda copies this pointer, so a bound method keeps the Helper alive by itself.
  std::shared_ptr<Helper> h = helper;
  shell::BoundObject object{"BindingsVorn", {}, {"Login", "Diagnose", "GetAvatar"}};
  object.methods.emplace_back("Login", Method([h] {
                                // Success means only that the sign-in has begun; its end arrives
                                // later as a UserLogin or LoginFailed event.
                                auto url = h->Login();
                                if (!url) return Error(kInternalServerError, url.error());
                                return Success({{"url", *url}});
                              }));
  object.methods.emplace_back("CancelLogin", Method([h] {
                                h->CancelLogin();
                                return Success();
                              }));
  object.methods.emplace_back("GetCurrentUser",
                              Method([h] { return Success(h->GetCurrentUser().ToJson()); }));
  object.methods.emplace_back("GetAvatar", Method([h] { return h->GetAvatar(); }));
  object.methods.emplace_back("Diagnose", Method([h] {
                                // Made anew for each call, so overlapping calls share no report.
                                diagnose::Diagnose report;
                                report.Remotes = diagnose::DefaultRemotes();
                                return ConnectivityReport(report, h->ServiceAddr());
                              }));
  return object;
}

}  // namespace vorn::app
