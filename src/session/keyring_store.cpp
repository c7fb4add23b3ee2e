#include "session/keyring_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "session/errors.h"

namespace vorn::session {
namespace keyring {
namespace {

// Entries are matched by their attributes only, whatever schema name wrote them, so the
// entry stays shared with other clients that address it by service and account.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

const std::string kService(kKeyringService);

util::Error TakeError(GError* error, std::string_view fallback) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return util::Error(std::move(text));
}

// The cancellable of one libsecret call, cancelled when the caller's context ends.
// libsecret's sync calls wait for D-Bus answers, and an unlock prompt may never be
// answered; this is the only way to let go of them.
class CallCancellable {
 public:
  explicit CallCancellable(util::ContextPtr ctx) : ctx_(std::move(ctx)) {
    if (!ctx_) return;
    cancellable_.reset(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
    // The callback holds its own reference: the context may be running it on another
    // thread while this call returns.
    id_ = ctx_->OnDone([c = cancellable_] { g_cancellable_cancel(c.get()); });
  }
  ~CallCancellable() {
    if (ctx_) ctx_->RemoveOnDone(id_);
  }
  CallCancellable(const CallCancellable&) = delete;
  CallCancellable& operator=(const CallCancellable&) = delete;

  GCancellable* get() const { return cancellable_.get(); }
  // The keyring's error, or the context's when the context ended the call.
  util::Error Failure(GError* error, std::string_view fallback) const {
    util::Error err = TakeError(error, fallback);
    if (ctx_ && ctx_->Done()) return *ctx_->Err();
    return err;
  }

 private:
  util::ContextPtr ctx_;
  std::shared_ptr<GCancellable> cancellable_;
  util::Context::CallbackId id_ = 0;
};

// Whether an entry for `account` exists but is locked. Lookups and deletions ask the
// keyring to unlock; when the user (or a missing prompter) declines, they come back as
// if there were no entry, which must not read as "nothing stored".
util::Result<bool> HasLockedEntry(const std::string& account, const util::ContextPtr& ctx) {
  CallCancellable cancel(ctx);
  GError* error = nullptr;
  GList* items =
      secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, cancel.get(), &error, "service",
                                  kService.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) return util::Fail(cancel.Failure(error, "keyring search failed"));
  bool locked = false;
  for (GList* i = items; i != nullptr; i = i->next) {
    if (SECRET_IS_ITEM(i->data) && secret_item_get_locked(SECRET_ITEM(i->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  return locked;
}

util::Status CheckNotLocked(const std::string& account, const util::ContextPtr& ctx) {
  auto locked = HasLockedEntry(account, ctx);
  if (!locked) return util::Fail(locked.error());
  if (*locked) return util::Fail(ErrLocked());
  return util::Ok();
}

}  // namespace

const util::Error& ErrLocked() {
  static const util::Error err = util::Error::Sentinel("the system keyring is locked");
  return err;
}

const util::Error& ErrNotFound() {
  static const util::Error err = util::Error::Sentinel("secret not found in keyring");
  return err;
}

util::Result<std::string> Get(const std::string& account, const util::ContextPtr& ctx) {
  CallCancellable cancel(ctx);
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&kSchema, cancel.get(), &error, "service", kService.c_str(),
                                  "account", account.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return util::Fail(cancel.Failure(error, "keyring lookup failed"));
  }
  if (secret == nullptr) {
    if (auto st = CheckNotLocked(account, ctx); !st) return util::Fail(st.error());
    return util::Fail(ErrNotFound());
  }
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

util::Status Set(const std::string& account, const std::string& secret,
                 const util::ContextPtr& ctx) {
  CallCancellable cancel(ctx);
  GError* error = nullptr;
  const std::string label = fmt::format("{}:{}", kKeyringService, account);
  gboolean stored = secret_password_store_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel.get(), &error,
      "service", kService.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr || !stored)
    return util::Fail(cancel.Failure(error, "keyring refused the secret"));
  return util::Ok();
}

util::Status Remove(const std::string& account, const util::ContextPtr& ctx) {
  CallCancellable cancel(ctx);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(&kSchema, cancel.get(), &error, "service", kService.c_str(),
                                 "account", account.c_str(), nullptr);
  if (error != nullptr) return util::Fail(cancel.Failure(error, "keyring delete failed"));
  // FALSE means nothing was removed: nothing there, or an entry that stayed locked.
  if (!removed) return CheckNotLocked(account, ctx);
  return util::Ok();
}

}  // namespace keyring

util::Status KeyringStore::Delete(const util::ContextPtr& ctx) {
  return keyring::Remove(account, ctx);
}

util::Result<Credentials> KeyringStore::Load(const util::ContextPtr& ctx) {
  auto secret = keyring::Get(account, ctx);
  if (!secret) {
    if (util::Is(secret.error(), keyring::ErrNotFound())) return util::Fail(ErrNotLoggedIn());
    return util::Fail(secret.error());
  }
  auto creds = Credentials::Decode(*secret);
  if (!creds)
    return util::Fail(util::Error::Wrap("decode credentials from system keyring", creds.error()));
  return creds;
}

std::string KeyringStore::Location() const {
  return fmt::format("system keyring ({}/{})", kKeyringService, account);
}

util::Status KeyringStore::Save(const Credentials& creds, const util::ContextPtr& ctx) {
  return keyring::Set(account, creds.Encode(), ctx);
}

util::Status KeyringStore::Probe() {
  const std::string probe = account + ":probe";
  if (auto st = keyring::Set(probe, "ok"); !st) return st;
  return keyring::Remove(probe);
}

std::shared_ptr<KeyringStore> NewKeyringStore(std::string account) {
  return std::make_shared<KeyringStore>(std::move(account));
}

}  // namespace vorn::session
