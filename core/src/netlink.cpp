/*
 * Talks to the kernel over a routing netlink socket to add addresses and to add, delete and look
 * up routes, and opens and raises the TUN interface with ioctls. Each netlink operation builds a
 * Message on the stack, adds its attributes and passes it to request(), which sends it and blocks
 * for the matching answer. Kernel errors come back as negative errno values, which the callers
 * turn into a Result, a bool or an empty optional.
 */
#include "netlink.h"

#include "../proto/tun_io.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plenvik::core {
namespace {

// One request under construction: start() clears the buffer and writes the header, body() gives
// the fixed part, and attr() appends. nlmsg_len is the write position, so start() comes first. The
// whole must fit buf; the largest route here, IPv6 with a gateway, takes 16 + 12 + 20 + 20 + 8 =
// 76 bytes.
struct Message {
  alignas(NLMSG_ALIGNTO) unsigned char buf[1024];
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf); }
  void start(std::uint16_t type, std::uint16_t flags, std::size_t bodyLen) {
    std::memset(buf, 0, sizeof buf);
    header()->nlmsg_len = std::uint32_t(NLMSG_LENGTH(bodyLen));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  template <typename T>
  T* body() {
    return reinterpret_cast<T*>(NLMSG_DATA(header()));
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    auto* h = header();
    // Attributes begin on 4-byte boundaries, so the current length is rounded up before writing.
    // rta_len itself counts only the attribute's header and data, without padding.
    auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = std::uint16_t(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h->nlmsg_len = std::uint32_t(NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len));
  }
  void attrAddress(std::uint16_t type, const asio::ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      attr(type, b.data(), b.size());
    } else {
      const auto b = a.to_v6().to_bytes();
      attr(type, b.data(), b.size());
    }
  }
};

// Adding and deleting share this, so a delete describes the route with the same fields that
// created it.
void fillRoute(Message& m, std::uint16_t type, std::uint16_t flags, const RouteSpec& r) {
  m.start(type, flags, sizeof(rtmsg));
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = std::uint8_t(r.dst.isV6() ? AF_INET6 : AF_INET);
  rt->rtm_dst_len = std::uint8_t(r.dst.prefix);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  // Without a gateway the destination is reached directly on the interface, which is link scope.
  rt->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  m.attrAddress(RTA_DST, r.dst.base);
  if (r.gateway) m.attrAddress(RTA_GATEWAY, *r.gateway);
  const std::uint32_t oif = std::uint32_t(r.ifindex);
  m.attr(RTA_OIF, &oif, sizeof oif);
}

}  // namespace

Netlink::Netlink() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // A lost answer ends recv after two seconds with an error instead of blocking the caller for
  // good.
  timeval tv{2, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Netlink::~Netlink() {
  if (fd_ >= 0) close(fd_);
}

// Sends one request and reads until its acknowledgement (or, for a get, its answer).
// Answers 0 or a negative errno.
int Netlink::request(void* msg, std::size_t len, void* reply, std::size_t replyLen) {
  // A constructor that failed leaves fd_ at -1, so the failure shows up here on the first request.
  if (fd_ < 0) return -EBADF;
  auto* h = static_cast<nlmsghdr*>(msg);
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return -errno;
  alignas(NLMSG_ALIGNTO) unsigned char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int left = int(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
      // An answer to an earlier request that timed out may still be queued; its sequence number
      // tells it apart.
      if (r->nlmsg_seq != h->nlmsg_seq) continue;
      if (r->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
        // An acknowledgement is an error message with code 0, so success and failure both end
        // here.
        return e->error;
      }
      if (reply && r->nlmsg_len <= replyLen) {
        std::memcpy(reply, r, r->nlmsg_len);
        return 0;
      }
      if (r->nlmsg_type == NLMSG_DONE) return 0;
    }
  }
}

Netlink::Result Netlink::addAddress(int ifindex, const asio::ip::address& a, int prefix) {
  Message m;
  m.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = std::uint8_t(a.is_v6() ? AF_INET6 : AF_INET);
  ifa->ifa_prefixlen = std::uint8_t(prefix);
  ifa->ifa_index = std::uint32_t(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  if (a.is_v6()) {
    // Skips duplicate address detection, so an IPv6 address is usable at once and not tentative
    // first.
    const std::uint32_t flags = IFA_F_NODAD;
    m.attr(IFA_FLAGS, &flags, sizeof flags);
  }
  // With local and peer address equal, the interface has no separate peer.
  m.attrAddress(IFA_LOCAL, a);
  m.attrAddress(IFA_ADDRESS, a);
  const int rc = request(m.buf, m.header()->nlmsg_len);
  // NLM_F_EXCL makes the kernel refuse a duplicate with EEXIST, so the caller can tell an address
  // that was there before from one it added.
  return rc == 0 ? Result::Done : rc == -EEXIST ? Result::Exists : Result::Failed;
}

Netlink::Result Netlink::addRoute(const RouteSpec& r) {
  Message m;
  fillRoute(m, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r);
  const int rc = request(m.buf, m.header()->nlmsg_len);
  return rc == 0 ? Result::Done : rc == -EEXIST ? Result::Exists : Result::Failed;
}

bool Netlink::deleteRoute(const RouteSpec& r) {
  Message m;
  fillRoute(m, RTM_DELROUTE, 0, r);
  const int error = request(m.buf, m.header()->nlmsg_len);
  return error == 0 || error == -ESRCH;  // a route that is gone already counts as removed
}

std::optional<RouteInfo> Netlink::routeTo(const asio::ip::address& dst) {
  Message m;
  m.start(RTM_GETROUTE, 0, sizeof(rtmsg));
  // Drops the acknowledgement flag that start() sets: the route itself is the answer, and no
  // second message is left in the socket.
  m.header()->nlmsg_flags = NLM_F_REQUEST;
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = std::uint8_t(dst.is_v6() ? AF_INET6 : AF_INET);
  // A full-length prefix asks for the route of this single address.
  rt->rtm_dst_len = dst.is_v6() ? 128 : 32;
  m.attrAddress(RTA_DST, dst);
  alignas(NLMSG_ALIGNTO) unsigned char reply[4096];
  if (request(m.buf, m.header()->nlmsg_len, reply, sizeof reply) != 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  if (h->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  auto* body = static_cast<rtmsg*>(NLMSG_DATA(h));
  RouteInfo info;
  int len = int(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(body); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_OIF) std::memcpy(&info.ifindex, RTA_DATA(a), sizeof(int));
    if (a->rta_type == RTA_GATEWAY) {
      // The payload size tells the family: 4 bytes are IPv4, 16 are IPv6. A route without this
      // attribute leaves gateway empty, meaning the destination is on the link.
      if (RTA_PAYLOAD(a) == 4) {
        asio::ip::address_v4::bytes_type b{};
        std::memcpy(b.data(), RTA_DATA(a), 4);
        info.gateway = asio::ip::address_v4(b);
      } else if (RTA_PAYLOAD(a) == 16) {
        asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), RTA_DATA(a), 16);
        info.gateway = asio::ip::address_v6(b);
      }
    }
  }
  // Interface indexes start at 1, so 0 means the answer named no interface.
  if (info.ifindex == 0) return std::nullopt;
  return info;
}

int openTun(const std::string& name, bool offload, int& ifindex, bool& vnetHeader,
            unsigned& offloadBits, std::string& error) {
  const int fd = net::openTunDevice(name, offload, vnetHeader, offloadBits, error);
  if (fd < 0) return -1;
  ifreq req{};
  // The kernel is asked for the device's actual name, which may differ from the requested one. The
  // lookup by requested name runs only while ifindex is 0, so it should come in as 0.
  if (ioctl(fd, TUNGETIFF, &req) == 0) ifindex = int(if_nametoindex(req.ifr_name));
  if (ifindex == 0) ifindex = int(if_nametoindex(name.c_str()));
  return fd;
}

bool linkUp(const std::string& name, int mtu, std::string& error) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::strerror(errno);
    return false;
  }
  ifreq req{};
  // At most 15 bytes are copied into a zeroed field, so the name stays terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_mtu = mtu;
  // ifr_mtu and ifr_flags share a union, so the MTU must be set before the flags are read into the
  // same request.
  bool ok = ioctl(s, SIOCSIFMTU, &req) == 0;
  if (ok && ioctl(s, SIOCGIFFLAGS, &req) == 0) {
    // The flags are read first and only added to, so those already set are kept.
    req.ifr_flags = short(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
  } else {
    ok = false;
  }
  // errno is read before close(), which could overwrite it.
  if (!ok) error = std::strerror(errno);
  close(s);
  return ok;
}

}  // namespace plenvik::core
