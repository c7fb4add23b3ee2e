// vorn-tunnel: publishes one local service through the service from a terminal.
//
//   VORN_API_KEY=... vorn-tunnel --protocol http --local 8080 [--qr]
//
// The API key comes only from the environment, so that it never shows in a process list.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "api/client.h"
#include "client/client.h"
#include "client/follow_network.h"
#include "client/simple_backoff.h"
#include "client/stop_signals.h"
#include "net/network_watcher.h"
#include "util/build.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/env.h"
#include "util/log.h"
#include "util/open_files.h"
#include "validator/local_addr.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: vorn-tunnel --protocol http|tcp --local ADDR [--location CODE] [--subdomain S]\n"
    "                   [--domain D] [--port-or-alias P] [--proxy-protocol N] [--qr]\n"
    "                   [--protocol-handler postgres|redis|mysql|kubernetes]\n"
    "\n"
    "Publishes the local service at ADDR (a port, host:port or unix:///path) through the\n"
    "service at VORN_ADDR, signed in with the API key in VORN_API_KEY. Runs until\n"
    "interrupted (a second Ctrl-C quits at once); reconnects on its own. A tcp tunnel\n"
    "with a protocol handler logs the database sessions and queries the service reports.\n";

// Returns the exit status for bad usage, so callers can hand it straight on.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

struct Flags {
  std::string protocol;
  std::string local;
  std::string location;
  std::string subdomain;
  std::string domain;
  std::string portOrAlias;
  std::string protocolHandler;
  std::int64_t proxyProtocol = 0;
  bool qr = false;
};

// nullopt after printing the problem.
std::optional<Flags> ParseFlags(int argc, char** argv, int& status) {
  Flags f;
  // Maps each text flag to its field in f, so parsing a new one takes just a field in Flags and an
  // entry here; the pointers are good only while this f exists.
  std::map<std::string, std::string*> text = {
      {"--protocol", &f.protocol},
      {"--local", &f.local},
      {"--location", &f.location},
      {"--subdomain", &f.subdomain},
      {"--domain", &f.domain},
      {"--port-or-alias", &f.portOrAlias},
      {"--protocol-handler", &f.protocolHandler},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Handled as soon as it is met, so an error in an earlier argument is reported first and later
    // arguments are not looked at.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      status = 0;
      return std::nullopt;
    }
    if (arg == "--version") {
      std::printf("%s\n", std::string(build::Version()).c_str());
      status = 0;
      return std::nullopt;
    }
    if (arg == "--qr") {
      f.qr = true;
      continue;
    }
    std::string value;
    std::string name = arg;
    // Splits at the first equals sign: --domain=a=b gives the value a=b. Without one, the next
    // argument is the value and the index moves past it, so --local 8080 and --local=8080 mean the
    // same.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      status = UsageError("flag " + arg + " needs a value");
      return std::nullopt;
    }
    if (name == "--proxy-protocol") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), f.proxyProtocol);
      // The end check turns away trailing text such as 1x, and an empty or overflowing value comes
      // back as an error code.
      if (ec != std::errc() || end != value.data() + value.size() || f.proxyProtocol < 0 ||
          f.proxyProtocol > 2) {
        status = UsageError("--proxy-protocol takes 0, 1 or 2");
        return std::nullopt;
      }
      continue;
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    auto it = text.find(name);
    if (it == text.end()) {
      status = UsageError("unknown flag " + name);
      return std::nullopt;
    }
    *it->second = value;
  }
  // Checked after the loop so that flags may come in any order; a missing --protocol is still
  // empty and fails here too.
  if (f.protocol != "http" && f.protocol != "tcp") {
    status = UsageError("--protocol must be http or tcp");
    return std::nullopt;
  }
  if (f.local.empty()) {
    status = UsageError("--local is required");
    return std::nullopt;
  }
  if (!f.protocolHandler.empty()) {
    static const std::set<std::string> handlers = {"postgres", "redis", "mysql", "kubernetes"};
    if (!handlers.contains(f.protocolHandler)) {
      status = UsageError("--protocol-handler must be postgres, redis, mysql or kubernetes");
      return std::nullopt;
    }
    if (f.protocol != "tcp") {
      status = UsageError("--protocol-handler needs --protocol tcp");
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

// Exits with 0 after an interrupt, help or version, 1 when start-up fails or the tunnel meets a
// permanent error, and 2 for bad usage or a missing API key. Other tunnel errors lead to another
// run.
int main(int argc, char** argv) {
  // A peer that goes away in the middle of a write costs that write an error, not the
  // whole program.
  std::signal(SIGPIPE, SIG_IGN);
  log::ConfigureFromEnvironment();
  int status = 2;
  auto flags = ParseFlags(argc, argv, status);
  if (!flags) return status;
  util::RaiseOpenFileLimit();

  const std::string apiKey = env::StringOrDef("VORN_API_KEY", "");
  if (apiKey.empty()) {
    std::fprintf(stderr, "Error: VORN_API_KEY is not set\n");
    return 2;
  }
  const std::string serviceAddr =
      env::StringOrDef("VORN_ADDR", std::string(build::DefaultServiceAddr()));

  client::Options options;
  // A socket path goes in as it is, without ParseLocalAddr, and leaves AnnounceAddress at its
  // default.
  if (flags->local.starts_with("unix://")) {
    options.LocalAddress = flags->local;
  } else {
    auto local = validator::ParseLocalAddr(flags->protocol, flags->local);
    if (!local) return UsageError(local.error().Text());
    options.LocalAddress = local->hostPort;
    options.AnnounceAddress = local->url;
  }
  options.Protocol = flags->protocol;
  options.Location = flags->location;
  options.Subdomain = flags->subdomain;
  options.Domain = flags->domain;
  options.PortOrAlias = flags->portOrAlias;
  options.ProtocolHandler = flags->protocolHandler;
  options.ProxyProtocol = flags->proxyProtocol;
  options.GenerateQRCode = flags->qr;
  options.VornToken = apiKey;

  // Signals are taken by one thread that ends the run; everything else keeps them blocked.
  auto root = util::Context::WithCancel(util::Context::Background());
  // Placed before the API client, the network watcher and the tunnel, so that any thread they
  // start inherits the blocked signals.
  auto signals = client::StopSignals::Start([root] { root->Cancel(); });
  if (!signals) {
    std::fprintf(stderr, "Error: %s\n", signals.error().Text().c_str());
    return 1;
  }

  auto api = api::Client::New(serviceAddr, {api::WithUserToken(apiKey), api::WithRetry()});
  if (!api) {
    std::fprintf(stderr, "Error: %s\n", api.error().Text().c_str());
    return 1;
  }
  options.ServerCli = *api;
  auto tunnel = client::NewClient(std::move(options));
  if (!tunnel) {
    std::fprintf(stderr, "Error: %s\n", tunnel.error().Text().c_str());
    return 1;
  }
  auto cli = *tunnel;

  // Network changes and resume from sleep make the tunnel check itself at once.
  std::shared_ptr<net::NetworkWatcher> watcher;
  // Declared after watcher so that it is destroyed first, while this function still holds the
  // watcher it came from.
  net::NetworkWatcher::Subscription network;
  if (auto started = net::NetworkWatcher::Start()) {
    watcher = *started;
    network = client::FollowNetwork(*watcher, cli);
  } else {
    log::Warn("Network changes are not watched: {}", started.error().Text());
  }
  client::ReconnectGate& gate = *cli->Gate();

  // Delays are 0.5 to 1 s, then 1 to 2, 2 to 4 and 4 to 8 s; the fifth would double to 16 s, so it
  // is capped at 15 and drawn from 7.5 to 15 s.
  client::SimpleBackOff backoff(1s, 15s);
  while (!root->Done()) {
    auto reports = cli->Run(root);
    bool runEnded = false;
    while (!runEnded) {
      auto report = reports->Next(root);
      if (!report) {  // interrupted
        // The run is stopped and waited for before main returns, so it is over by the time the
        // locals are destroyed.
        cli->Stop();
        reports->WaitDone();
        return 0;
      }
      switch (report->kind) {
        case client::RunReports::Kind::Connected:
          // A connection that came up starts the delays over from the shortest.
          backoff.Reset();
          break;
        case client::RunReports::Kind::Done:
          // A run that ends without an error is followed by the next one without a pause, unless
          // root is done.
          runEnded = true;
          break;
        case client::RunReports::Kind::Error: {
          // The failed run has to be over before a new one starts, so that two never share the
          // client at once.
          cli->Stop();
          reports->WaitDone();
          const util::Error& err = *report->error;
          if (client::IsPermanentError(err)) {
            std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
            return 1;
          }
          // Read before the route check, so that news arriving between here and Pause can still
          // cut the pause short.
          const std::uint64_t seen = gate.News();
          if (!gate.HasRoute()) {
            // A run without a way out fails at once; the pause waits for the network.
            log::Warn("Tunnel error: {}, retrying when the network is back", err.Text());
            if (!gate.AwaitRoute(root)) return 0;
            backoff.Reset();
            runEnded = true;
            break;
          }
          const auto delay = backoff.Backoff();
          log::Warn("Tunnel error: {}, retrying in {}", err.Text(), util::FormatDuration(delay));
          const auto waited = gate.Pause(root, delay, seen);
          if (waited == client::ReconnectGate::Outcome::Ended) return 0;
          // After news the next failure waits 0.5 to 1 s again; after a pause that ran its full
          // length the delays go on growing towards the maximum.
          if (waited == client::ReconnectGate::Outcome::News) backoff.Reset();
          runEnded = true;
          break;
        }
      }
    }
  }
  return 0;
}
