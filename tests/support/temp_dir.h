/*
 * Two scope guards for tests: one owns a temporary folder, the other an environment variable's
 * value. Both undo their change in the destructor and cannot be copied, so the undoing happens
 * once.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorn::testing {

// A fresh folder removed when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, so it needs a writable buffer.
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or unsets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer from getenv. hadOld_ tells a variable
    // that was empty from one that was unset.
    if (const char* old = std::getenv(name_.c_str())) old_ = old, hadOld_ = true;
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace vorn::testing
