/*
 * Lets the page read the stored API key and replace it by logging in with another token.
 * UpdateConfig answers with what GetConfig reads back from the store, not with the token it was
 * sent.
 */
#include "app/bindings.h"
#include "app/bound_method.h"

namespace vorn::app {
namespace {

Envelope GetConfig(const Helper& h) {
  auto stored = h.APIKeys().Read();
  if (!stored) return Error(kInternalServerError, stored.error());
  // No stored key is a success with an empty token; only a failed read is an error.
  return Success({{"token", *stored ? (*stored)->key : ""}});
}

}  // namespace

shell::BoundObject BindingsConfig::Bind() const {
  std::shared_ptr<Helper> h = helper;
  shell::BoundObject object{"BindingsConfig", {}, {"UpdateConfig"}};
  object.methods.emplace_back("GetConfig", Method([h] { return GetConfig(*h); }));
  object.methods.emplace_back("UpdateConfig",
                              MethodWith<helperapi::ConfigUpdateRequest>([h](const auto& req) {
                                if (req.token) {
                                  if (auto user = h->loginWithToken(*req.token); !user)
                                    return Error(kInternalServerError, user.error());
                                }
                                return GetConfig(*h);
                              }));
  return object;
}

}  // namespace vorn::app
