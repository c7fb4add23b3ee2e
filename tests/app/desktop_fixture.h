#pragma once

// A desktop core under test: a Helper on a throwaway configuration folder, its bound
// methods called as the page calls them, and every event it sends recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/helper.h"
#include "models/engine.h"
#include "models/tunnel.h"
#include "support/temp_dir.h"

namespace vorn::app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  json payload;
};

// Stands in for the window: records events and the addresses it was asked to open.
class RecordingContext : public shell::ShellContext {
 public:
  void EmitEvent(const std::string& name, const std::vector<json>& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload.empty() ? json() : payload.front()});
    cv_.notify_all();
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  void Notify(const shell::Notice& notice) override {
    std::lock_guard lock(mu_);
    notices_.push_back(notice.title + " / " + notice.body);
  }
  void SetStatusMenu(shell::StatusMenu menu) override {
    std::lock_guard lock(mu_);
    menus_.push_back(std::move(menu));
    cv_.notify_all();
  }
  // The latest menu once it matches, waiting up to `timeout`; nullopt when none did.
  std::optional<shell::StatusMenu> WaitForMenu(
      const std::function<bool(const shell::StatusMenu&)>& match,
      std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !menus_.empty() && match(menus_.back()); }))
      return std::nullopt;
    return menus_.back();
  }
  void SetCloseToTray(bool enabled) override {
    std::lock_guard lock(mu_);
    closeToTray_.push_back(enabled);
  }
  bool HasStatusIcon() const override { return statusIcon.load(); }
  // Every menu the status icon was given, the last one last.
  std::vector<shell::StatusMenu> Menus() const {
    std::lock_guard lock(mu_);
    return menus_;
  }
  // Each choice about closing the window that the window was told.
  std::vector<bool> CloseToTray() const {
    std::lock_guard lock(mu_);
    return closeToTray_;
  }
  std::atomic<bool> statusIcon{false};

  // "title / body" of each desktop notification.
  std::vector<std::string> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // The first event that matches, waiting up to `timeout`; nullopt when none came.
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match,
                               std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& event : events_) {
        if (match(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Event> WaitForEvent(const std::string& name,
                                    std::chrono::milliseconds timeout = 30s) {
    return WaitFor([&](const Event& e) { return e.name == name; }, timeout);
  }
  std::optional<Event> WaitForStatus(std::int64_t tunnelID, const std::string& status,
                                     std::chrono::milliseconds timeout = 30s) {
    return WaitFor(
        [&](const Event& e) {
          return e.name == "TunnelStatus" && e.payload.value("tunnel_id", 0) == tunnelID &&
                 e.payload.value("status", "") == status;
        },
        timeout);
  }
  std::size_t Count(const std::string& name, const std::string& status = "") const {
    std::size_t n = 0;
    for (const auto& e : Events()) {
      if (e.name != name) continue;
      if (!status.empty() && e.payload.value("status", "") != status) continue;
      ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::vector<std::string> notices_;
  std::vector<shell::StatusMenu> menus_;
  std::vector<bool> closeToTray_;
};

// One program run: a Helper over `home`, started with a recording window.
class DesktopRun {
 public:
  DesktopRun(const std::string& serviceAddr) {
    ProcessSettings settings;
    settings.serviceAddr = serviceAddr;
    settings.desktopUserAgent = "Vorn-Desktop/test";
    auto made = Helper::NewHelper(settings);
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    helper = *made;
    objects = BindAll(helper);
    // Events are answered synchronously, and each answer calls back into the core as a
    // front end may: an event sent while the core holds one of its locks hangs the test.
    std::weak_ptr<Helper> weak = helper;
    helper->SetEventEmitter([weak](const shell::ShellContextPtr& window, const std::string& name,
                                   const std::vector<json>& payload) {
      if (auto core = weak.lock()) {
        (void)core->GetCurrentUser();
        const json first = payload.empty() ? json() : payload.front();
        if (first.is_object() && first.contains("tunnel_id") && first["tunnel_id"].is_number()) {
          const auto id = first["tunnel_id"].get<std::int64_t>();
          if (auto record = models::GetTunnelByID(id)) (void)core->tunnelWithStatus(*record);
          (void)core->tunnelActivity(id);
        }
      }
      window->EmitEvent(name, payload);
    });
  }
  ~DesktopRun() { Stop(); }

  void Start() { helper->Start(ctx); }
  void Stop() {
    if (helper) helper->Stop(ctx);
  }

  // Calls a bound method as the bridge does; a refused call yields {"rejected": text}.
  json Call(const std::string& object, const std::string& method, json args = json::array()) {
    return Answer(object, method, std::move(args));
  }
  // The same, its keys in the order the page receives them.
  nlohmann::ordered_json Answer(const std::string& object, const std::string& method,
                                json args = json::array()) {
    if (!args.is_array()) args = json::array({args});
    for (const auto& bound : objects) {
      if (bound.name != object) continue;
      for (const auto& [name, fn] : bound.methods) {
        if (name != method) continue;
        auto result = fn(args);
        if (!result) return {{"rejected", result.error().Text()}};
        return *result;
      }
    }
    ADD_FAILURE() << "no method " << object << "." << method;
    return nullptr;
  }

  std::shared_ptr<Helper> helper;
  std::vector<shell::BoundObject> objects;
  std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
};

// Each test gets its own configuration folder.
class DesktopTest : public ::testing::Test {
 protected:
  vorn::testing::TempDir home_;
  vorn::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.Join("config").c_str()};
};

}  // namespace vorn::app::testing
