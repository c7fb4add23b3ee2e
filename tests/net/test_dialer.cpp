/*
 * Runs the dialer, its address helpers and the connect race against listeners and DNS responders
 * on loopback. A fake system resolver answers from a table the test fills; LocalConfig puts it and
 * the chosen fallback servers into a DialerConfig for the Dialer under test. Lookup and query
 * counts then show which path a dial took, beyond whether it connected. Two cases need a silent
 * IPv6 address or name server, so they start this same binary again inside Linux namespaces, where
 * tests that are otherwise disabled do the work.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/connect_race.h"
#include "net/dialer.h"
#include "net/loopback_servers.h"
#include "util/log.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using testing::DnsResponder;
using testing::TcpListener;

// A system resolver that knows only what the test tells it.
struct FakeSystemResolver {
  // Host name to address texts, handed out in the order written here. A host without an entry
  // fails its lookup.
  std::map<std::string, std::vector<std::string>> records;
  std::chrono::milliseconds delay{0};
  // Atomic so that the count stays right when a lookup runs on a thread other than the test's.
  std::atomic<int> calls{0};

  // The returned function holds a pointer to this object, so the resolver must outlive the dialer
  // that uses it. The tests declare it before the Dialer for that reason.
  LookupFunc Func() {
    return [this](const util::ContextPtr&, const std::string& host, IpNetwork network) {
      ++calls;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::vector<IpAddress> out;
      auto it = records.find(host);
      if (it != records.end()) {
        for (const auto& text : it->second) {
          // The result is dereferenced unchecked, so each text in the table has to be a valid
          // address.
          auto ip = *IpAddress::Parse(text);
          bool v4 = ip.To4().has_value();
          // V4 makes the left side true and lets IPv4 addresses through; V6 makes it false and
          // lets the others through. Any skips the comparison.
          if (network == IpNetwork::Any || (network == IpNetwork::V4) == v4) {
            out.push_back(ip);
          }
        }
      }
      // A known host whose addresses were all filtered out fails like an unknown one: {"::1"}
      // asked for V4 gives "no such host".
      if (out.empty())
        return util::Result<std::vector<IpAddress>>(
            util::Fail("lookup " + host + ": no such host"));
      return util::Result<std::vector<IpAddress>>(out);
    };
  }
};

// Starts from the plain, unforced dial; tests that need forced IPv4 or other time limits change
// the returned config before building the Dialer. An empty server list leaves the system resolver
// as the one source of addresses.
DialerConfig LocalConfig(FakeSystemResolver& system, std::vector<std::string> servers) {
  DialerConfig config;
  config.forceIPv4 = false;
  config.systemLookup = system.Func();
  config.fallbackDnsServers = std::move(servers);
  config.dnsLookupTimeout = 1500ms;
  return config;
}

std::vector<std::string> Texts(const std::vector<IpAddress>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.ToString());
  return out;
}

// Collects log lines while it lives. Level and sink belong to the whole process, so two captures
// must not overlap: the inner one's destructor would take the sink away from the outer one.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::GetLevel();
    log::SetLevel(log::Level::Debug);
    // Lines may arrive from other threads, hence the lock. The view is copied into a string
    // because its bytes need not outlast the call.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink goes first: it points at this object, and a line logged after the members are gone
    // would write into freed memory.
    log::ResetSink();
    log::SetLevel(previous_);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  log::Level previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both classifiers are given nothing but the message text. Refused connections and time-outs
// belong to neither class, which matters because RefusedConnectionIsNotRetried relies on a refusal
// not starting the fallback.
TEST(ErrorClasses, RecogniseUnreachableNetworksAndNameProblems) {
  struct Case {
    const char* text;
    bool unreachable;
    bool dns;
  };
  const Case cases[] = {
      {"dial tcp [2001:db8::1]:443: connect: network is unreachable", true, false},
      {"dial tcp 192.0.2.1:443: connect: no route to host", true, false},
      {"dial tcp [2001:db8::1]:443: connect: cannot assign requested address", true, false},
      {"dial tcp: lookup api.example: no such host", false, true},
      {"dial tcp: lookup api.example on 127.0.0.53:53: server misbehaving", false, true},
      {"dial tcp 127.0.0.1:1: connect: connection refused", false, false},
      {"dial tcp 192.0.2.1:443: i/o timeout", false, false},
  };
  for (const auto& c : cases) {
    util::Error err(c.text);
    EXPECT_EQ(isNetworkUnreachable(&err), c.unreachable) << c.text;
    EXPECT_EQ(isDNSError(&err), c.dns) << c.text;
  }
  EXPECT_FALSE(isNetworkUnreachable(nullptr));
  EXPECT_FALSE(isDNSError(nullptr));
}

// An IPv6 host needs brackets, since in "2001:db8::1:22" nothing tells the port from the last
// group of the address. An empty host is accepted, a missing port is not.
TEST(SplitHostPort, HandlesNamesBracketsAndMistakes) {
  struct Case {
    const char* in;
    const char* host;  // null: an error is expected
    const char* port;
  };
  const Case cases[] = {
      {"api.example:443", "api.example", "443"},
      {"[2001:db8::1]:22", "2001:db8::1", "22"},
      {":80", "", "80"},
      {"api.example", nullptr, nullptr},
      {"2001:db8::1:22", nullptr, nullptr},
      {"[2001:db8::1]", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string err;
    auto hp = SplitHostPort(c.in, &err);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp) << c.in;
      // The error must quote the input, so that a user can see which address was malformed.
      EXPECT_NE(err.find(c.in), std::string::npos) << err;
    } else {
      ASSERT_TRUE(hp) << c.in << ": " << err;
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(Dialer, ConnectsToALiteralAddress) {
  TcpListener listener;
  FakeSystemResolver system;
  Dialer dialer(LocalConfig(system, {}));
  auto conn = dialer.DialContext(util::Context::Background(), "tcp",
                                 "127.0.0.1:" + std::to_string(listener.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + std::to_string(listener.Port()));
  // A literal address must reach the connect without asking the resolver at all.
  EXPECT_EQ(system.calls, 0);
}

// The plain dial asks the empty system resolver and gets "no such host"; that name error sends the
// dial to the fallback server, which knows 127.0.0.1. The log must show both the switch and the
// error that caused it.
TEST(Dialer, UnresolvableNameFallsBackToTheFallbackServers) {
  TcpListener listener;
  DnsResponder dns({.records = {{"api.vorn.test", {"127.0.0.1"}}}});
  FakeSystemResolver system;  // knows nothing
  Dialer dialer(LocalConfig(system, {dns.Address()}));
  LogCapture logs;

  auto conn = dialer.DialContext(util::Context::Background(), "tcp",
                                 "api.vorn.test:" + std::to_string(listener.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + std::to_string(listener.Port()));
  // A lower bound, because how many questions one name takes is not under test.
  EXPECT_GE(dns.Queries(), 1);
  std::string log = logs.All();
  EXPECT_NE(log.find("Connection failed, falling back to IPv4 with fallback DNS"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("no such host"), std::string::npos) << log;
}

// The system resolver finds the host, but its port is closed. The fallback server knows the name
// too, so a wrongly started second attempt would show up in its query count.
TEST(Dialer, RefusedConnectionIsNotRetried) {
  DnsResponder dns({.records = {{"api.vorn.test", {"127.0.0.1"}}}});
  FakeSystemResolver system;
  system.records["api.vorn.test"] = {"127.0.0.1"};
  Dialer dialer(LocalConfig(system, {dns.Address()}));

  auto conn = dialer.DialContext(util::Context::Background(), "tcp",
                                 "api.vorn.test:" + std::to_string(testing::ClosedPort()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("connection refused"), std::string::npos)
      << conn.error().Text();
  EXPECT_EQ(system.calls, 1);  // only the plain dial's lookup
  EXPECT_EQ(dns.Queries(), 0);
}

// Both networks meet the same "no such host" that starts the fallback for "tcp", yet they must
// return it unchanged. The fallback server could answer the name, so zero queries proves it was
// not asked.
TEST(Dialer, OnlyPlainTcpIsRetried) {
  DnsResponder dns({.records = {{"api.vorn.test", {"127.0.0.1"}}}});
  FakeSystemResolver system;
  Dialer dialer(LocalConfig(system, {dns.Address()}));
  for (const char* network : {"udp", "tcp4"}) {
    auto conn = dialer.DialContext(util::Context::Background(), network, "api.vorn.test:53");
    ASSERT_FALSE(conn) << network;
    EXPECT_NE(conn.error().Text().find("no such host"), std::string::npos) << conn.error().Text();
  }
  EXPECT_EQ(dns.Queries(), 0);
}

// The system resolver has just ::1 for this host and the fallback server has no record, so no
// source yields an IPv4 address. The dial has to fail with the resolver's error and not drop back
// to IPv6.
TEST(Dialer, ForcedIPv4FailsForAHostWithOnlyAnIPv6Address) {
  DnsResponder dns({});
  FakeSystemResolver system;
  system.records["v6only.vorn.test"] = {"::1"};
  auto config = LocalConfig(system, {dns.Address()});
  config.forceIPv4 = true;
  Dialer dialer(config);

  auto conn = dialer.DialContext(util::Context::Background(), "tcp", "v6only.vorn.test:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "all DNS servers failed for v6only.vorn.test");
}

TEST(Dialer, ForcedIPv4DialsTheResolvedIPv4Address) {
  TcpListener listener;
  FakeSystemResolver system;
  // The IPv6 address stands first, so a dial that merely took the first answer would not pass.
  system.records["api.vorn.test"] = {"::1", "127.0.0.1"};
  auto config = LocalConfig(system, {});
  config.forceIPv4 = true;
  Dialer dialer(config);
  auto conn = dialer.DialContext(util::Context::Background(), "tcp",
                                 "api.vorn.test:" + std::to_string(listener.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + std::to_string(listener.Port()));
}

// The delays fix the arrival order: first server at about 0 ms, system resolver at 200 ms, second
// server at 400 ms, all inside the 1500 ms limit. The first gives .2 and .3. The system answer
// adds .5, as .2 is a repeat and ::1 is not IPv4. The second server adds .4, as .3 is a repeat.
TEST(ResolveIPv4WithFallback, MergesAnswersInArrivalOrderWithoutDuplicates) {
  DnsResponder first({.records = {{"api.vorn.test", {"127.0.0.2", "127.0.0.3"}}}});
  DnsResponder second({.records = {{"api.vorn.test", {"127.0.0.3", "127.0.0.4"}}}, .delay = 400ms});
  FakeSystemResolver system;
  system.records["api.vorn.test"] = {"127.0.0.2", "::ffff:127.0.0.5", "::1"};
  system.delay = 200ms;
  Dialer dialer(LocalConfig(system, {first.Address(), second.Address()}));

  auto ips = dialer.resolveIPv4WithFallback(util::Context::Background(), "api.vorn.test");
  ASSERT_TRUE(ips) << ips.error().Text();
  // The system resolver answered after the first server, so its answer comes second.
  EXPECT_EQ(Texts(*ips),
            (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.4"}));
}

TEST(ResolveIPv4WithFallback, LiteralsNeedNoLookup) {
  FakeSystemResolver system;
  Dialer dialer(LocalConfig(system, {}));
  auto v4 = dialer.resolveIPv4WithFallback(util::Context::Background(), "127.0.0.9");
  ASSERT_TRUE(v4);
  EXPECT_EQ(Texts(*v4), std::vector<std::string>{"127.0.0.9"});
  auto mapped = dialer.resolveIPv4WithFallback(util::Context::Background(), "::ffff:127.0.0.9");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(Texts(*mapped), std::vector<std::string>{"127.0.0.9"});
  // An IPv6 literal has no IPv4 form, so it fails at once; the zero call count below shows that it
  // is not looked up as a name either.
  EXPECT_FALSE(dialer.resolveIPv4WithFallback(util::Context::Background(), "::1"));
  EXPECT_EQ(system.calls, 0);
}

// The silent server is listed first and the system resolver knows nothing, so the answer can come
// from the second server alone. It must survive the first one running into its time limit.
TEST(ResolveIPv4WithFallback, ASilentServerCostsOnlyItsOwnBound) {
  DnsResponder silent({.silent = true});
  DnsResponder answering({.records = {{"api.vorn.test", {"127.0.0.7"}}}});
  FakeSystemResolver system;
  auto config = LocalConfig(system, {silent.Address(), answering.Address()});
  config.dnsLookupTimeout = DialerConfig{}.dnsLookupTimeout;  // the real 3 s bound
  Dialer dialer(config);
  auto ips = dialer.resolveIPv4WithFallback(util::Context::Background(), "api.vorn.test");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"127.0.0.7"});
  // Without this the test could pass with the silent server never having been asked.
  EXPECT_GE(silent.Queries(), 1);
}

TEST(ResolveIPv4WithFallback, AllFailedNamesTheHost) {
  DnsResponder dns({});
  FakeSystemResolver system;
  // The same server is listed twice, so together with the system resolver three lookups fail. They
  // are reported as one error that names the host.
  Dialer dialer(LocalConfig(system, {dns.Address(), dns.Address()}));
  auto ips = dialer.resolveIPv4WithFallback(util::Context::Background(), "missing.vorn.test");
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().Text(), "all DNS servers failed for missing.vorn.test");
}

TEST(DialIPv4Only, MovesOnWhenAnAddressDoesNotAnswer) {
  TcpListener answering("127.0.0.3");
  // One port serves all addresses of a host, so the silent listener has to take the port that the
  // answering one was given. Its accept queue is kept full, which makes a connect wait where a
  // closed port would refuse it.
  testing::SilentListener silent("127.0.0.2", answering.Port());
  ASSERT_TRUE(silent.Ready()) << "could not fill the accept queue";
  FakeSystemResolver system;
  system.records["api.vorn.test"] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  auto config = LocalConfig(system, {});
  config.perAddressTimeout = 300ms;
  Dialer dialer(config);

  auto conn = dialer.dialIPv4Only(util::Context::Background(),
                                  "api.vorn.test:" + std::to_string(answering.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.3:" + std::to_string(answering.Port()));
}

// The count includes "." and ".." and the descriptor opendir itself holds, so 5 open descriptors
// give 8. That surplus of 3 is the same in each call, so compare two results and don't read one
// alone.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The first address decides which family begins, order within a family is kept, and once a family
// runs out the rest of the other follows. In the third case .1 is followed by the single IPv6
// address, then by .2 and .3.
TEST(ConnectRace, FamiliesTakeTurnsAfterTheFirstAddresssFamily) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {{"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::3"},
       {"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::3"}},
      {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"},
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"}},
      {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<IpAddress> in;
    for (const auto& text : c.in) in.push_back(*IpAddress::Parse(text));
    EXPECT_EQ(Texts(InterleaveFamilies(in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(ConnectRace, TheNextAddressStartsBesideASilentOneAndTheLoserIsClosed) {
  TcpListener answering("127.0.0.3");
  testing::SilentListener silent("127.0.0.2", answering.Port());
  ASSERT_TRUE(silent.Ready()) << "could not fill the accept queue";
  const std::uint16_t refused = answering.Port();  // nothing listens on 127.0.0.4
  FakeSystemResolver system;
  system.records["silent-first.vorn.test"] = {"127.0.0.2", "127.0.0.3"};
  system.records["refused-first.vorn.test"] = {"127.0.0.4", "127.0.0.3"};
  Dialer dialer(LocalConfig(system, {}));

  for (const std::string host : {"silent-first.vorn.test", "refused-first.vorn.test"}) {
    SCOPED_TRACE(host);
    const int before = OpenDescriptors();
    // Accepted() keeps counting over both passes, so each pass compares with its own starting
    // value.
    const int accepted = answering.Accepted();
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner block closes the client's end of the winner before descriptors are counted.
      auto conn = dialer.DialContext(util::Context::Background(), "tcp",
                                     host + ":" + std::to_string(refused));
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ(conn->RemoteAddress(), "127.0.0.3:" + std::to_string(answering.Port()));
    }
    // Without the race the silent address kept the dial for half of the 30 s budget.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The listener keeps its end of the winner open; the silent attempt was closed.
    for (int i = 0; i < 200 && answering.Accepted() == accepted; ++i)
      std::this_thread::sleep_for(10ms);
    // With 20 descriptors open before and one connection accepted since, 21 must be open now; a
    // losing socket left open would make it 22.
    EXPECT_EQ(OpenDescriptors(), before + answering.Accepted() - accepted);
  }
}

// Runs the tests of this binary that `filter` names (disabled ones, made to run only
// there) in a child under `unshare <namespaces>`; skips where namespaces cannot be made.
// Passes when the child ran exactly one test and it passed.
void RunInNamespaces(const std::string& namespaces, const std::string& filter) {
  // GTEST_SKIP and the ASSERT macros return from this function and not from the test that called
  // it. Callers should therefore make the call their last statement, as both do.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make namespaces (unshare " << namespaces << ")";
  // A trial run with `true` tells a machine that forbids namespaces from a real failure of the
  // child test.
  if (std::system(("unshare " + namespaces + " true >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "namespaces cannot be made here (unshare " << namespaces << " failed)";
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string cmd = "unshare " + namespaces + " " + self +
                          " --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // The output is read to its end before pclose, or a child with more output than the pipe holds
  // would block while the parent waits for it.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // gtest also exits with 0 when the filter matches nothing or the test skips itself, so the exit
  // status alone would hide a renamed test.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// The same with real address families: inside a network namespace of its own, an nft
// rule makes ::1 drop every connection attempt while 127.0.0.1 answers.
TEST(ConnectRace, ASilentIPv6AddressGivesWayToIPv4) {
  if (std::system("command -v nft >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nft is missing (Debian package nftables)";
  RunInNamespaces("-n", "ConnectRaceInNamespace.DISABLED_*");
}

// Runs only inside the namespace made by the test above.
TEST(ConnectRaceInNamespace, DISABLED_SilentIPv6) {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  TcpListener v4("127.0.0.1");
  const std::string port = std::to_string(v4.Port());
  // The packets are dropped and not rejected, so the connect gets no reply and waits. The single
  // quotes keep the shell from ending the command at the semicolon, and && makes a failure of an
  // earlier step show in the exit status.
  const std::string rules =
      "nft add table inet vorn_test && "
      "nft add chain inet vorn_test out '{ type filter hook output "
      "priority 0 ; }' && nft add rule inet vorn_test out ip6 daddr ::1 "
      "tcp dport " +
      port + " drop";
  ASSERT_EQ(std::system(rules.c_str()), 0) << rules;

  FakeSystemResolver system;
  system.records["dual.vorn.test"] = {"::1", "127.0.0.1"};
  Dialer dialer(LocalConfig(system, {}));
  // The IPv6 address is silent indeed.
  auto six = dialer.DialContext(util::Context::WithTimeout(util::Context::Background(), 300ms),
                                "tcp6", "dual.vorn.test:" + port);
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().Text().find("i/o timeout"), std::string::npos) << six.error().Text();

  const auto started = std::chrono::steady_clock::now();
  auto conn = dialer.DialContext(util::Context::Background(), "tcp", "dual.vorn.test:" + port);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + port);
  EXPECT_LT(took, 1s) << "the silent IPv6 address held the dial";
}

// getaddrinfo cannot be interrupted: a lookup whose context ends returns at once and
// leaves the call to finish alone, and the program still exits cleanly while the call
// waits (the child below ends with its lookups still waiting).
TEST(SystemLookupIP, GivesUpAtOnceWhenItsContextEnds) {
  // The mount namespace allows a private /etc/resolv.conf, and the network namespace a private
  // port 53, whatever the host runs there.
  RunInNamespaces("-m -n", "SystemLookupIPInNamespace.DISABLED_*");
}

// Runs only inside the namespaces made by the test above: the name server is a socket
// that takes questions and never answers, so the system resolver waits for its
// time-out of 30 s.
TEST(SystemLookupIPInNamespace, DISABLED_SilentNameServer) {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  // Open until the process ends, so that the lookups left behind still wait.
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // An array and not a string literal, because mkstemp writes the chosen name over the X
  // characters.
  char conf[] = "/tmp/vorn-resolv-XXXXXX";
  const int fd = ::mkstemp(conf);
  ASSERT_GE(fd, 0);
  // A single attempt of 30 s makes the resolver's own wait far longer than the 10 s limit checked
  // below.
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Seen in this mount namespace only.
  ASSERT_EQ(std::system(("mount --bind " + std::string(conf) + " /etc/resolv.conf").c_str()), 0);
  ::unlink(conf);

  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;  // zero: canceled instead
    const util::Error& reason;
    const char* text;
  } cases[] = {
      {"canceled", 0ms, util::ErrCanceled(), "lookup slow.vorn.test: operation was canceled"},
      {"past its deadline", 200ms, util::ErrDeadlineExceeded(),
       "lookup slow.vorn.test: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = c.timeout.count() > 0
                   ? util::Context::WithTimeout(util::Context::Background(), c.timeout)
                   : util::Context::WithCancel(util::Context::Background());
    // The thread is started for both cases so that the join needs no condition; in the deadline
    // case it returns at once.
    std::thread canceler([&] {
      if (c.timeout.count() > 0) return;
      std::this_thread::sleep_for(200ms);
      ctx->Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto found = SystemLookupIP(ctx, "slow.vorn.test", IpNetwork::Any);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined ahead of the ASSERT below, since a failing ASSERT returns and destroying a thread
    // that is still joinable ends the program.
    canceler.join();
    ASSERT_FALSE(found);
    EXPECT_TRUE(util::Is(found.error(), c.reason)) << found.error().Text();
    EXPECT_EQ(found.error().Text(), c.text);
    EXPECT_LT(took, 10s);  // hang detector: the resolver alone waits 30 s
  }
}

// The literal address rules out a lookup, so the cancellation after 100 ms can only meet the
// connect, which waits on the full accept queue.
TEST(Dialer, CancellationEndsAPendingConnect) {
  testing::SilentListener silent;
  ASSERT_TRUE(silent.Ready());
  FakeSystemResolver system;
  Dialer dialer(LocalConfig(system, {}));
  auto ctx = util::Context::WithCancel(util::Context::Background());
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto conn = dialer.DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(silent.Port()));
  canceler.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(util::Is(conn.error(), util::ErrCanceled())) << conn.error().Text();
  EXPECT_NE(conn.error().Text().find("operation was canceled"), std::string::npos);
}

// The three rows are an unknown network name, an IPv4 literal on an IPv6-only network, and a port
// above 65535, the highest TCP allows. The messages are compared whole, so a change of wording
// shows here.
TEST(Dialer, RejectsMalformedRequests) {
  FakeSystemResolver system;
  Dialer dialer(LocalConfig(system, {}));
  struct Case {
    const char* network;
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      {"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"tcp6", "127.0.0.1:1", "dial tcp6: address 127.0.0.1: no suitable address found"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto conn = dialer.DialContext(util::Context::Background(), c.network, c.address);
    ASSERT_FALSE(conn) << c.network << " " << c.address;
    EXPECT_EQ(conn.error().Text(), c.expected);
  }
}

}  // namespace
}  // namespace vorn::net
