/*
 * Keeps values in a map with an expiry time on each, all guarded by one mutex. Reads treat an
 * expired entry as absent but leave it stored; a thread started by the constructor erases such
 * entries. The destructor sets a flag, wakes that thread and joins it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorn::util {

// An in-memory key/value cache whose entries expire. Expired entries are never
// returned; a background thread removes them every `purgeInterval`.
template <class V>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;

  TtlCache(Clock::duration defaultExpiry, Clock::duration purgeInterval)
      : defaultExpiry_(defaultExpiry), purgeInterval_(purgeInterval) {
    // The loop may start before the constructor returns; janitor_ is declared last, so the members
    // it uses are already built.
    janitor_ = std::thread([this] { PurgeLoop(); });
  }

  ~TtlCache() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the janitor cannot miss the wake-up between testing the flag and
      // going to sleep.
      stopping_ = true;
    }
    cv_.notify_all();
    janitor_.join();
  }

  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  void Set(const std::string& key, V value) { Set(key, std::move(value), defaultExpiry_); }

  void Set(const std::string& key, V value, Clock::duration ttl) {
    std::lock_guard lock(mu_);
    // An existing key gets the new value and a fresh expiry.
    items_.insert_or_assign(key, Item{std::move(value), Clock::now() + ttl});
  }

  std::optional<V> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.value;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }

  // Entries still stored, expired ones not yet purged included.
  std::size_t StoredCount() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void PurgeExpired() {
    std::lock_guard lock(mu_);
    PurgeLocked();
  }

 private:
  struct Item {
    V value;
    Clock::time_point expires;
  };

  void PurgeLocked() {
    auto now = Clock::now();
    for (auto it = items_.begin(); it != items_.end();) {
      it = it->second.expires <= now ? items_.erase(it) : std::next(it);
    }
  }

  void PurgeLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Waiting releases the mutex, so callers can use the cache between purges. True means
      // stopping; a full interval without a stop gives false and leads to a purge.
      if (cv_.wait_for(lock, purgeInterval_, [this] { return stopping_; })) break;
      PurgeLocked();
    }
  }

  Clock::duration defaultExpiry_;
  Clock::duration purgeInterval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Item> items_;
  bool stopping_ = false;
  std::thread janitor_;
};

}  // namespace vorn::util
