/*
 * Checks and routes the page's calls, and builds the scripts that carry the token and events the
 * other way. Dispatch takes a parsed message through the token check, the shape checks and the
 * lookup by name before it runs the bound method. WaitsOnNetwork looks at the same message
 * beforehand, only to sort it.
 */
#include "shell/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util/log.h"

namespace vorn::shell {

using nlohmann::json;

Bridge::Bridge(std::vector<BoundObject> objects, std::string token)
    : objects_(std::move(objects)), token_(std::move(token)) {
  // A misspelt name would quietly put a slow method among the quick ones.
  for (const auto& bound : objects_) {
    for (const auto& name : bound.waitsOnNetwork) {
      bool known = false;
      for (const auto& method : bound.methods) known = known || method.first == name;
      if (!known)
        log::Warn("bridge: {}.{} waits on the network but is not bound", bound.name, name);
    }
  }
}

const BoundObject* Bridge::FindObject(const std::string& name) const {
  for (const auto& bound : objects_) {
    if (bound.name == name) return &bound;
  }
  return nullptr;
}

bool Bridge::WaitsOnNetwork(const json& message) const {
  // Malformed messages and unknown names count as quick; the error for them comes from Dispatch.
  if (!message.is_object()) return false;
  auto object = message.find("object");
  auto method = message.find("method");
  if (object == message.end() || !object->is_string() || method == message.end() ||
      !method->is_string()) {
    return false;
  }
  const BoundObject* bound = FindObject(object->get_ref<const std::string&>());
  return bound != nullptr && bound->waitsOnNetwork.contains(method->get_ref<const std::string&>());
}

std::string Bridge::NewToken() {
  unsigned char raw[32];
  // Failing here is better than going on with a token that could be guessed. The 32 bytes become
  // 64 hex digits, high half first: 0xaf gives "af".
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no randomness for the bridge");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

util::Result<nlohmann::ordered_json> Bridge::Dispatch(const json& message) const {
  if (!message.is_object()) return util::Fail("bridge: message is not an object");
  auto token = message.find("token");
  // The sizes must match before the comparison, which reads token_.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The check precedes the
  // name lookups, so a refused caller cannot learn which objects exist.
  if (token == message.end() || !token->is_string() ||
      token->get_ref<const std::string&>().size() != token_.size() ||
      CRYPTO_memcmp(token->get_ref<const std::string&>().data(), token_.data(), token_.size()) !=
          0) {
    return util::Fail("bridge: call refused");
  }
  auto object = message.find("object");
  auto method = message.find("method");
  if (object == message.end() || !object->is_string() || method == message.end() ||
      !method->is_string()) {
    return util::Fail("bridge: object and method must be strings");
  }
  json args = json::array();
  // Missing or null args become an empty array, so a bound method always receives an array.
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_array()) return util::Fail("bridge: args must be an array");
    args = *a;
  }
  const auto& objectName = object->get_ref<const std::string&>();
  const auto& methodName = method->get_ref<const std::string&>();
  const BoundObject* bound = FindObject(objectName);
  if (bound == nullptr) return util::Fail("bridge: unknown object " + objectName);
  for (const auto& [name, fn] : bound->methods) {
    if (name == methodName) return fn(args);
  }
  return util::Fail("bridge: unknown method " + objectName + "." + methodName);
}

std::string Bridge::EventScript(const std::string& name, const std::vector<json>& args) {
  // ASCII-only JSON is a valid script literal whatever the payload holds.
  json list = json::array();
  for (const auto& a : args) list.push_back(a);
  return "window.__vornEvents && window.__vornEvents.emit(" +
         json(name).dump(-1, ' ', true, json::error_handler_t::replace) + ", " +
         list.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
}

std::string Bridge::TokenScript() const {
  // The token goes between single quotes unescaped, so it must hold no quote or backslash; the hex
  // from NewToken fits. Page scripts cannot reassign or redefine the property.
  return "Object.defineProperty(window, '__vornBridgeToken', {value: '" + token_ +
         "', writable: false, configurable: false, enumerable: false});";
}

}  // namespace vorn::shell
