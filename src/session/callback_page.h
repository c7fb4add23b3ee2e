#pragma once

#include <string>

namespace vorn::session {

// What the browser is shown when it comes back to the sign-in callback.
struct callbackPageData {
  std::string PortalURL;
  std::string Title;
  std::string Text;
  std::string TextEn;
};

callbackPageData ConfirmedPage(std::string portalURL);
callbackPageData CancelledPage(std::string portalURL);

// The result page (Russian, UTF-8): the texts, a link to the portal and a redirect to it
// after 3 s. The portal address is escaped for each place it appears in; one that is not
// an http(s) address gets neither the link nor the redirect.
std::string RenderCallbackPage(const callbackPageData& data);

}  // namespace vorn::session
