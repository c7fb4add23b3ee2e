/*
 * Starts a private sshd for a test and tears it down with the object. Start checks the machine,
 * settles the shared test account, then fills a fresh temporary directory with host keys and a
 * config, forks sshd on a free loopback port and polls until it speaks SSH. The account and its
 * password live outside that directory and are shared between processes, while keys, config and
 * log belong to one server. A failed start leaves its reason in error_ and no running child, so
 * callers check Started() before using the port.
 */
#include "sshd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::ssh::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kStateDir = "/var/lib/vorn-ssh-test";

// Returns the raw wait status from system(), so callers compare it with zero only. The shell
// parses the string, which is what makes the pipes and redirections work.
int Run(const std::string& command) {
  return std::system(command.c_str());
}

// A file that is missing or unreadable gives an empty string, not an error; LoadOrCreatePassword
// takes that as "no password yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test user's password: random once per machine, kept root-only, shared by
// every test process (they run in parallel and must agree on it).
std::string LoadOrCreatePassword() {
  fs::create_directories(kStateDir);
  chmod(kStateDir, 0700);
  const std::string path = std::string(kStateDir) + "/password";
  int lock = open((std::string(kStateDir) + "/lock").c_str(), O_CREAT | O_RDWR, 0600);
  // Held until the account is updated, so a parallel process can neither generate a second
  // password nor race on useradd.
  flock(lock, LOCK_EX);
  std::string password = ReadFile(path);
  if (password.empty()) {
    unsigned char raw[18];
    RAND_bytes(raw, sizeof raw);
    static const char* hex = "0123456789abcdef";
    // Two hex digits per byte, high half first: 0xAF adds "af", and 18 bytes give 36 characters.
    // Hex also keeps quotes and colons out of the chpasswd line below.
    for (unsigned char b : raw) {
      password += hex[b >> 4];
      password += hex[b & 15];
    }
    std::ofstream(path) << password;
    chmod(path.c_str(), 0600);
  }
  // Create the user, or reset its password, under the same lock.
  const std::string user = SshdServer::User();
  if (Run("id -u " + user + " >/dev/null 2>&1") != 0) {
    Run("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
        user + " >/dev/null 2>&1");
  }
  // Runs even when the account already exists, so its password matches the file again if the two
  // had drifted apart.
  Run("echo '" + user + ":" + password + "' | chpasswd");
  flock(lock, LOCK_UN);
  close(lock);
  return password;
}

}  // namespace

unsigned short FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks the port and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string SshdServer::Unavailable() {
  if (geteuid() != 0) return "needs root to create the test user";
  if (access(kSshd, X_OK) != 0) return "sshd is not installed";
  if (access("/usr/bin/ssh-keygen", X_OK) != 0) return "ssh-keygen is not installed";
  return {};
}

const std::string& SshdServer::User() {
  static const std::string user = "vorn-ssh-test";
  return user;
}

const std::string& SshdServer::Password() {
  // The static initialiser runs once per process, so the lock and the account commands are not
  // repeated for later servers.
  static const std::string password = LoadOrCreatePassword();
  return password;
}

SshdServer::SshdServer(Options options) {
  // Most failures happen with no child or one already reaped, where pid_ is -1. A startup timeout
  // leaves it running, so it is stopped here and Started() turns false.
  if (!Start(options) && pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

SshdServer::~SshdServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must. The child
    // has been reaped by now, so it no longer writes its log there.
    fs::remove_all(dir_, ec);
  }
}

bool SshdServer::Start(const Options& options) {
  if (auto why = Unavailable(); !why.empty()) {
    error_ = why;
    return false;
  }
  (void)Password();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vorn-sshd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  fs::create_directories("/run/sshd");
  chmod("/run/sshd", 0755);

  // These strings must outlive specs, which keeps only pointers into them. With 384 bits they
  // become "ecdsa-sha2-nistp384" and "-t ecdsa -b 384".
  const std::string ecdsaBits = std::to_string(options.ecdsaBits);
  const std::string ecdsaType = "ecdsa-sha2-nistp" + ecdsaBits;
  const std::string ecdsaKeygen = "-t ecdsa -b " + ecdsaBits;
  struct KeySpec {
    const char* type;
    const char* keygen;
  } specs[] = {{"ssh-ed25519", "-t ed25519"},
               {ecdsaType.c_str(), ecdsaKeygen.c_str()},
               {"ssh-rsa", "-t rsa -b 2048"}};
  std::string allKeys;
  std::string hostKeyLines;
  int index = 0;
  for (const auto& spec : specs) {
    std::string path = dir_ + "/host_key_" + std::to_string(index++);
    if (Run("ssh-keygen -q -N '' " + std::string(spec.keygen) + " -f " + path +
            " >/dev/null 2>&1") != 0) {
      error_ = "ssh-keygen failed";
      return false;
    }
    std::string pub = ReadFile(path + ".pub");
    auto key = ParseAuthorizedKey(pub);
    if (!key) {
      error_ = "cannot parse generated host key: " + key.error().Text();
      return false;
    }
    hostKeys_[spec.type] = *key;
    allKeys += pub;
    hostKeyLines += "HostKey " + path + "\n";
  }
  std::ofstream(HostKeysFile()) << allKeys;

  port_ = FreeLoopbackPort();
  std::ofstream cfg(dir_ + "/sshd_config");
  cfg << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << hostKeyLines << "PidFile " << dir_ << "/sshd.pid\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication no\n"
      << "UsePAM no\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << User() << "\n"
      << "AllowTcpForwarding yes\n"
      << "GatewayPorts no\n"
      << "StrictModes no\n"
      << "MaxStartups 200\n"
      << "MaxSessions 100\n"
      << "LogLevel ERROR\n"
      << "Ciphers "
         "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
         "aes256-ctr\n"
      << "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-256\n"
      << "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256\n"
      << "HostKeyAlgorithms ssh-ed25519," << ecdsaType << ",rsa-sha2-512,rsa-sha2-256\n";
  if (!options.rekeyLimit.empty()) cfg << "RekeyLimit " << options.rekeyLimit << "\n";
  // sshd keeps the first value it reads for most keywords, so these lines can add settings but
  // rarely override those above.
  for (const auto& line : options.extraConfig) cfg << line << "\n";
  // Flushes the config to disk before the child reads it.
  cfg.close();

  pid_ = fork();
  if (pid_ == 0) {
    std::string log = dir_ + "/sshd.log";
    int fd = open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    dup2(fd, 2);
    dup2(fd, 1);
    std::string cfgPath = dir_ + "/sshd_config";
    // -D keeps sshd in the foreground, so pid_ stays the daemon's own pid for kill and waitpid; -e
    // sends its log to stderr, redirected to sshd.log above.
    execl(kSshd, kSshd, "-D", "-e", "-f", cfgPath.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and stream flushing inherited from
    // the test process.
    _exit(127);
  }
  // Ready once the port answers with an identification line.
  for (int attempt = 0; attempt < 500; ++attempt) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its pid may be reused; clearing it stops the constructor and
      // destructor from signalling another process.
      pid_ = -1;
      error_ = "sshd exited: " + ReadFile(dir_ + "/sshd.log");
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    char banner[8] = {};
    // An accepted connection is not enough: the first four bytes must be "SSH-", as in
    // "SSH-2.0-...".
    if (up) up = recv(fd, banner, 4, MSG_WAITALL) == 4 && std::string(banner, 4) == "SSH-";
    close(fd);
    if (up) return true;
    // 500 attempts with 20 ms pauses allow about 10 seconds, plus the time spent connecting and
    // reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "sshd did not start: " + ReadFile(dir_ + "/sshd.log");
  return false;
}

}  // namespace vorn::ssh::testing
