// The core's link to its node: one TLS session at a time, opened with the hello, kept alive
// with pings and opened again after a loss. The core keeps one link per loop thread; each
// lives on its loop; `state` may be read from any thread.
#pragma once

#include "../proto/mux.h"
#include "options.h"

#include <asio/ssl.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plenvik::core {

struct NodeConfig {
  std::string address;  // the node's IP address (or a name, resolved here)
  std::uint16_t port = 0;
  std::string
      host;  // the node's host name: the server name and the name its certificate must carry
  unsigned tlsBits = 31;
  net::Hello hello;  // hello.offload: what our TUN device takes
  std::string trustedCaFile;
  std::uint32_t maxWindow = net::kDefaultMaxWindow;
  bool datagrams = true;  // tunnel mode's packets over UDP where the node offers it
};

class NodeLink : public std::enable_shared_from_this<NodeLink> {
 public:
  NodeLink(asio::io_context& io, NodeConfig config);

  // Hooks, set before start and left alone after: tunnel mode's, and one for the first
  // session this link opens.
  std::function<void(net::Slice)> onPacket;
  std::function<void(std::uint32_t, std::vector<std::uint8_t>)> onDnsAnswer;
  std::function<void()> onFirstSession;

  void start();
  void stop();
  asio::any_io_executor executor() { return io_.get_executor(); }
  // What our TUN device takes (the hello's offload bits), before start.
  void setOffload(unsigned bits) { config_.hello.offload = bits; }
  // The open session, waiting for one at most `wait`; null when there is none by then.
  net::Task<std::shared_ptr<net::Mux>> session(std::chrono::milliseconds wait);
  // The open session now, or null.
  std::shared_ptr<net::Mux> current() const;

  // "connecting", "connected", "refused: <reason>", "failed: <reason>" or "stopped".
  std::string state() const;

 private:
  net::Task<void> run();
  net::Task<std::string> connectOnce();
  net::Task<void> keepAlive(std::shared_ptr<net::Mux> mux);
  void setState(std::string s);

  asio::io_context& io_;
  NodeConfig config_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<net::Mux> mux_;
  bool stopped_ = false;
  bool opened_ = false;
  net::Signal changed_;
  asio::steady_timer backoff_;
  SSL_SESSION* resume_ = nullptr;
  mutable std::mutex stateMutex_;
  std::string state_ = "connecting";
};

}  // namespace plenvik::core
