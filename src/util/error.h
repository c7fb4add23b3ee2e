#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vorn::util {

// An error value: a text, an optional cause, and an identity or a typed payload that
// survive wrapping. Sentinels are compared by identity (`Is`), typed errors are found
// by type (`As`).
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel: every copy keeps the identity, so `Is` finds it after wrapping.
  static Error Sentinel(std::string text) {
    Error e(std::move(text));
    e.identity_ = std::make_shared<const char>('\0');
    return e;
  }

  // A typed error whose text comes from the value's `Text()`.
  template <class T>
  static Error Of(T value) {
    Error e(value.Text());
    e.type_ = &typeid(T);
    e.payload_ = std::make_shared<const T>(std::move(value));
    return e;
  }

  // "context: cause".
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.text_;
    return WithCause(std::move(text), std::move(cause));
  }

  // A free-form text that still keeps `cause` reachable for `Is` and `As`.
  static Error WithCause(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  bool SameIdentity(const Error& other) const {
    return identity_ != nullptr && identity_ == other.identity_;
  }

  template <class T>
  const T* Payload() const {
    if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(payload_.get());
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> identity_;
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const void> payload_;
};

// True when `err` or any error it wraps is the sentinel `target`.
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

// The first error of type T in the chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}
inline Status Ok() {
  return {};
}

}  // namespace vorn::util
