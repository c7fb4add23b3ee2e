/*
 * Reads the kernel's links, addresses and routes and boils them down to a default-route flag and a
 * text that can be compared with an earlier one. ReadRouteState makes the three dumps over one
 * short-lived netlink socket; the answers go through Dump to a StateBuilder, whose entries Finish
 * joins. OpenRouteEvents and DrainRouteEvents only tell that something changed: the messages are
 * dropped unread, so the new state has to come from another ReadRouteState.
 */
#include "net/route_state.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "net/socket_connect.h"

namespace vorn::net {
namespace {

// A dump that the kernel marks as interrupted (the tables changed while it ran) is
// read again; a table that never holds still long enough is read as it came.
constexpr int kDumpAttempts = 3;
constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr int kEventSocketBuffer = 1 << 20;

// Closes its descriptor on every way out of a function; release() hands it on instead by leaving
// -1 behind, which the destructor skips.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Takes its text from errno, so it has to run before any other call that could change it.
util::Error SystemError(const char* what) {
  return util::Error(std::string("rtnetlink: ") + what + ": " + ErrnoText(errno));
}

// An address whose length does not fit its family (4 bytes for IPv4, 16 for IPv6) becomes "?", so
// its entry still appears in the fingerprint.
std::string AddressText(unsigned char family, const rtattr* rta) {
  const auto len = RTA_PAYLOAD(rta);
  char text[INET6_ADDRSTRLEN] = {};
  if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16)) {
    if (inet_ntop(family, RTA_DATA(rta), text, sizeof text) != nullptr) return text;
  }
  return "?";
}

std::uint32_t U32(const rtattr* rta) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(rta) >= sizeof v) std::memcpy(&v, RTA_DATA(rta), sizeof v);
  return v;
}

// Calls `f` for every attribute in the `len` bytes that follow `first`.
template <class F>
void ForEachAttr(const rtattr* first, int len, F f) {
  for (const rtattr* rta = first; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(rta);
}

// One message body of at least `size` bytes, or nullptr.
template <class T>
const T* Body(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(T))) return nullptr;
  return static_cast<const T*>(NLMSG_DATA(h));
}

template <class T>
int AttrLength(const nlmsghdr* h) {
  return static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
}

// Gathers one reading as lines of text. The set sorts them and folds duplicates, so the order in
// which the kernel lists its tables does not show in the fingerprint.
class StateBuilder {
 public:
  void Link(const nlmsghdr* h) {
    const auto* ifi = Body<ifinfomsg>(h);
    if (ifi == nullptr) return;
    // Only these two flags count: a link that is up and running gives 65 (1 + 64), and one that is
    // up but not running gives 1, which changes the fingerprint.
    const unsigned flags = ifi->ifi_flags & (IFF_UP | IFF_RUNNING);
    entries_.insert("link " + std::to_string(ifi->ifi_index) + " " + std::to_string(flags));
  }

  void Address(const nlmsghdr* h) {
    const auto* ifa = Body<ifaddrmsg>(h);
    if (ifa == nullptr) return;
    std::string local, address;
    // ifa_flags has only 8 bits; IFA_FLAGS, when present, carries the full 32 and replaces them.
    std::uint32_t flags = ifa->ifa_flags;
    ForEachAttr(IFA_RTA(ifa), AttrLength<ifaddrmsg>(h), [&](const rtattr* rta) {
      if (rta->rta_type == IFA_LOCAL) local = AddressText(ifa->ifa_family, rta);
      if (rta->rta_type == IFA_ADDRESS) address = AddressText(ifa->ifa_family, rta);
      if (rta->rta_type == IFA_FLAGS) flags = U32(rta);
    });
    // An address still checking for duplicates, or found to be one, cannot be used yet.
    flags &= IFA_F_TENTATIVE | IFA_F_DADFAILED;
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins when both are given.
    entries_.insert("addr " + std::to_string(ifa->ifa_index) + " " +
                    (local.empty() ? address : local) + "/" + std::to_string(ifa->ifa_prefixlen) +
                    " " + std::to_string(flags));
  }

  void Route(const nlmsghdr* h) {
    const auto* rtm = Body<rtmsg>(h);
    // Cloned entries are cached results of lookups, not configured routes; they would come and go
    // with traffic.
    if (rtm == nullptr || (rtm->rtm_flags & RTM_F_CLONED) != 0) return;
    // rtm_table holds 8 bits; a table number above 255 arrives in RTA_TABLE.
    std::uint32_t table = rtm->rtm_table;
    std::string dst = "default", gateway, oif;
    std::uint32_t priority = 0;
    bool usable = (rtm->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0;
    ForEachAttr(RTM_RTA(rtm), AttrLength<rtmsg>(h), [&](const rtattr* rta) {
      switch (rta->rta_type) {
        case RTA_TABLE:
          table = U32(rta);
          break;
        case RTA_DST:
          dst = AddressText(rtm->rtm_family, rta);
          break;
        case RTA_GATEWAY:
          gateway = AddressText(rtm->rtm_family, rta);
          break;
        case RTA_OIF:
          oif = std::to_string(U32(rta));
          break;
        case RTA_PRIORITY:
          priority = U32(rta);
          break;
        case RTA_MULTIPATH:
          usable = MultipathUsable(rta);
          break;
        default:
          break;
      }
    });
    // Checked after the attributes, since RTA_TABLE may have changed the table. Blackhole,
    // unreachable, broadcast and similar entries drop out through the type.
    if (table == RT_TABLE_LOCAL || rtm->rtm_type != RTN_UNICAST) return;
    // A destination prefix of 0 bits matches every address. A default route that is down does not
    // set the flag but stays in the fingerprint, marked "down".
    if (rtm->rtm_dst_len == 0 && usable) state_.hasDefaultRoute = true;
    entries_.insert("route " + std::to_string(rtm->rtm_family) + " " + std::to_string(table) + " " +
                    dst + "/" + std::to_string(rtm->rtm_dst_len) + " via " + gateway + " dev " +
                    oif + " metric " + std::to_string(priority) + (usable ? "" : " down"));
  }

  RouteState Finish() {
    for (const auto& e : entries_) state_.fingerprint += e + "\n";
    return std::move(state_);
  }

 private:
  // A route over several next hops is usable while one of them is.
  static bool MultipathUsable(const rtattr* rta) {
    int len = static_cast<int>(RTA_PAYLOAD(rta));
    const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(rta));
    // Both the room left and the length the entry claims are checked before its flags are read. A
    // claim below the struct's own size ends the walk, which could otherwise stand still on a
    // length of 0.
    while (len >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
           nh->rtnh_len <= len) {
      if ((nh->rtnh_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0) return true;
      len -= RTNH_ALIGN(nh->rtnh_len);
      nh = RTNH_NEXT(nh);
    }
    return false;
  }

  RouteState state_;
  std::set<std::string> entries_;
};

// Sends one dump request and hands every answer to `onMessage`; true when the kernel
// marked the dump as interrupted.
util::Result<bool> Dump(int fd, std::uint16_t type, std::uint32_t seq,
                        const std::function<void(const nlmsghdr*)>& onMessage) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
      rtmsg route;
    } body;
  } request{};
  // The body has to be the one that belongs to the request: 16 bytes for links, 8 for addresses,
  // 12 for routes. Its fields stay zero, and family 0 (AF_UNSPEC) asks for IPv4 and IPv6 alike.
  std::size_t bodySize = sizeof(rtmsg);
  if (type == RTM_GETLINK) bodySize = sizeof(ifinfomsg);
  if (type == RTM_GETADDR) bodySize = sizeof(ifaddrmsg);
  request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return util::Fail(SystemError("send"));
  }

  std::vector<char> buffer(kReceiveBuffer);
  bool interrupted = false;
  // A dump may span many datagrams with several messages each, so reading goes on until
  // NLMSG_DONE, an error, or the receive timeout set in ReadRouteState.
  while (true) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SystemError("receive"));
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) return util::Fail("rtnetlink: reply truncated");
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // Answers to an earlier request on this socket carry a lower number and are passed over.
      if (h->nlmsg_seq != seq) continue;
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return interrupted;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = Body<nlmsgerr>(h);
        if (err == nullptr) return util::Fail("rtnetlink: short error message");
        if (err->error == 0) continue;
        // The kernel sends the errno value negated; SystemError takes its text from errno.
        errno = -err->error;
        return util::Fail(SystemError("dump"));
      }
      onMessage(h);
    }
  }
}

// Every reading starts with a new builder, so nothing of an interrupted one is carried over, while
// `seq` runs on: 1 to 3 for the first reading, 4 to 6 for the second.
util::Result<RouteState> ReadOnce(int fd, std::uint32_t& seq, bool& interrupted) {
  StateBuilder builder;
  struct Table {
    std::uint16_t request;
    std::uint16_t answer;
    void (StateBuilder::*take)(const nlmsghdr*);
  } const tables[] = {{RTM_GETLINK, RTM_NEWLINK, &StateBuilder::Link},
                      {RTM_GETADDR, RTM_NEWADDR, &StateBuilder::Address},
                      {RTM_GETROUTE, RTM_NEWROUTE, &StateBuilder::Route}};
  interrupted = false;
  for (const auto& t : tables) {
    auto dumped = Dump(fd, t.request, ++seq, [&](const nlmsghdr* h) {
      if (h->nlmsg_type == t.answer) (builder.*t.take)(h);
    });
    if (!dumped) return util::Fail(dumped.error());
    interrupted = interrupted || *dumped;
  }
  return builder.Finish();
}

}  // namespace

util::Result<RouteState> ReadRouteState() {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return util::Fail(SystemError("socket"));
  // The kernel answers at once; a bound keeps a wedged socket from hanging the caller.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Port id 0 lets the kernel choose a free one, so several of these sockets can be open at once.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
    return util::Fail(SystemError("bind"));

  std::uint32_t seq = 0;
  util::Result<RouteState> state = util::Fail("rtnetlink: no dump made");
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    bool interrupted = false;
    state = ReadOnce(fd.get(), seq, interrupted);
    // An error is not tried again, only an interruption; after the last attempt the interrupted
    // reading is returned as a success.
    if (!state || !interrupted) break;
  }
  return state;
}

util::Result<int> OpenRouteEvents() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return util::Fail(SystemError("socket"));
  OwnedFd owned(fd);
  // Bursts (a link going away takes its addresses and routes along) fit without loss.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kEventSocketBuffer, sizeof kEventSocketBuffer);
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0)
    return util::Fail(SystemError("bind"));
  return owned.release();
}

bool DrainRouteEvents(int fd) {
  std::array<char, 8192> buffer;
  bool any = false;
  while (true) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The kernel dropped messages for want of room: something changed all the same.
    if (got < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

}  // namespace vorn::net
