#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "ssh/host_key.h"

namespace vorn::ssh::testing {

// A throwaway OpenSSH sshd on 127.0.0.1 with its own config, host keys and test
// user. Only usable as root with sshd installed; Available() says why not.
class SshdServer {
 public:
  struct Options {
    std::string rekeyLimit;                // e.g. "256K"; empty for the default
    std::vector<std::string> extraConfig;  // more sshd_config lines
    int ecdsaBits = 256;                   // sshd serves one ECDSA key: 256, 384 or 521
  };

  // Empty when the server can run here, otherwise the reason it cannot.
  static std::string Unavailable();

  explicit SshdServer(Options options);
  SshdServer() : SshdServer(Options{}) {}
  ~SshdServer();

  bool Started() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  unsigned short Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

  static const std::string& User();
  static const std::string& Password();
  // Host keys by type: "ssh-ed25519", "ecdsa-sha2-nistp<ecdsaBits>", "ssh-rsa".
  const std::map<std::string, PublicKey>& HostKeys() const { return hostKeys_; }
  // Path of the authorized-keys style file with every host key.
  std::string HostKeysFile() const { return dir_ + "/host_keys.pub"; }

 private:
  bool Start(const Options& options);

  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::map<std::string, PublicKey> hostKeys_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
unsigned short FreeLoopbackPort();

}  // namespace vorn::ssh::testing
