// The kernel's routing interface (rtnetlink) and the TUN device, without any outside tool.
#pragma once

#include "../proto/addr.h"

#include <optional>
#include <string>

namespace plenvik::core {

struct RouteInfo {
  int ifindex = 0;
  std::optional<asio::ip::address> gateway;
};

struct RouteSpec {
  net::Cidr dst;
  int ifindex = 0;
  std::optional<asio::ip::address> gateway;
};

class Netlink {
 public:
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  bool ok() const { return fd_ >= 0; }
  enum class Result { Done, Exists, Failed };
  Result addAddress(int ifindex, const asio::ip::address& a, int prefix);
  Result addRoute(const RouteSpec& r);
  // True once the route is gone (also when it was gone already).
  bool deleteRoute(const RouteSpec& r);
  // The route the kernel would take to `dst` now.
  std::optional<RouteInfo> routeTo(const asio::ip::address& dst);

 private:
  int request(void* msg, std::size_t len, void* reply = nullptr, std::size_t replyLen = 0);
  int fd_ = -1;
  unsigned seq_ = 1;
};

// Creates (or attaches to) the TUN device `name` (net::openTunDevice, with offload when
// `offload`) and gives its descriptor and index, or -1 with `error` set.
int openTun(const std::string& name, bool offload, int& ifindex, bool& vnetHeader,
            unsigned& offloadBits, std::string& error);
// Brings the link up with the given MTU.
bool linkUp(const std::string& name, int mtu, std::string& error);

}  // namespace plenvik::core
