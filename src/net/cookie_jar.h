#pragma once

#include <array>
#include <mutex>

namespace vorn::net {

// Cookies that live as long as the jar and go back with later requests of every
// transfer that uses it. Cookies for public suffixes are refused. Thread-safe.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // The curl share handle that holds the cookies.
  void* Handle() const { return share_; }

 private:
  static void Lock(void* handle, int data, int access, void* self);
  static void Unlock(void* handle, int data, void* self);

  void* share_ = nullptr;
  std::array<std::mutex, 16> locks_;
};

}  // namespace vorn::net
