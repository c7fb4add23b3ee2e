#pragma once

// A D-Bus daemon of the test's own (session configuration, a socket in a temporary
// folder), standing in for the system bus, that a test can kill and start again; and a stand-in for
// logind on it that owns logind's name and announces sleep and resume.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace vorn::testing {

class PrivateBus {
 public:
  PrivateBus() {
    char dir[] = "/tmp/vorn-bus-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    if (Start()) address_ = "unix:path=" + dir_ + "/bus";
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      ::unlink((dir_ + "/bus").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start at first; it stays the same after `Kill`.
  const std::string& Address() const { return address_; }

  // Ends the daemon at once, as a crash would: its clients' connections close, and the
  // address refuses connections until `Start`.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A new daemon on the same address; true once it accepts clients.
  bool Start() {
    if (pid_ > 0 || dir_.empty()) return false;
    std::string address = "--address=unix:path=" + dir_ + "/bus";
    const char* argv[] = {"dbus-daemon",       "--session",     "--nofork",
                          "--print-address=1", address.c_str(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return line.find('\n') != std::string::npos;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A client of the bus that, unless told otherwise, owns "org.freedesktop.login1" and
// sends logind's PrepareForSleep signal from its object.
class Login1StandIn {
 public:
  explicit Login1StandIn(const std::string& address, bool ownName = true) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "cannot reach the private bus: " << error->message;
      g_error_free(error);
      return;
    }
    if (!ownName) return;
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "cannot own logind's name: " << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u) << "logind's name is taken";
  }
  ~Login1StandIn() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  Login1StandIn(const Login1StandIn&) = delete;
  Login1StandIn& operator=(const Login1StandIn&) = delete;

  // Returns once the bus has handled everything this client sent before.
  void Sync() {
    ASSERT_NE(conn_, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  void PrepareForSleep(bool sleeping) {
    ASSERT_NE(conn_, nullptr);
    GError* error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(
        conn_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep", g_variant_new("(b)", sleeping ? TRUE : FALSE), &error);
    if (!sent) {
      ADD_FAILURE() << "cannot send PrepareForSleep: " << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

}  // namespace vorn::testing
